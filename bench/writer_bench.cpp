// Appending through the WAV writer against plain write() of the same bytes to the same place
// (a file in bench_file_root(): memory by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "io/rf64_writer.hpp"

namespace {

using velarion::bench::bench_quick;
using velarion::bench::bench_scratch;
using velarion::bench::close_scratch;
using velarion::bench::ScratchDir;
using velarion::io::AutoRf64Writer;

// The worker's largest batch: 16,384 samples, 65,536 bytes.
constexpr std::size_t kBatchSamples = 16384;
constexpr std::size_t kBatchBytes = kBatchSamples * sizeof(float);

// Start the file again every 256 MiB so the folder (memory, by default) does not fill up; in a
// quick run every few batches, so a restart happens at all.
std::int64_t restart_every() {
  return bench_quick() ? 8 : 4096;
}

std::vector<float> test_batch() {
  std::vector<float> batch(kBatchSamples);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  }
  return batch;
}

void BM_WriterAppend(benchmark::State& state) {
  auto dir = bench_scratch(state, "writer");
  if (!dir) return;
  const std::string path = dir->file("writer.wav");
  const std::vector<float> batch = test_batch();
  const std::int64_t every = restart_every();
  std::optional<AutoRf64Writer> writer;
  // Each take goes by the name the writer reports: the one asked for may still be taken.
  auto drop = [&] {
    if (!writer) return;
    const std::string used = writer->path();
    writer.reset();
    ScratchDir::remove(used);
  };
  auto restart = [&]() -> bool {
    drop();
    auto created = AutoRf64Writer::create_f32(path, 2, 48000);
    if (!created) {
      state.SkipWithError(created.error().c_str());
      return false;
    }
    writer.emplace(std::move(*created));
    return true;
  };

  if (restart()) {
    std::int64_t appended = 0;
    for (auto _ : state) {
      if (++appended % every == 0) {
        state.PauseTiming();
        const bool ok = restart();
        state.ResumeTiming();
        if (!ok) break;
      }
      if (auto r = writer->write_interleaved_f32(batch); !r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatchBytes));
  }
  drop();
  close_scratch(state, *dir);
}
BENCHMARK(BM_WriterAppend);

void BM_PlainWrite(benchmark::State& state) {
  auto dir = bench_scratch(state, "plain");
  if (!dir) return;
  const std::string path = dir->file("plain.raw");
  const std::vector<float> batch = test_batch();
  const std::int64_t every = restart_every();
  std::vector<std::uint8_t> bytes(kBatchBytes);
  std::memcpy(bytes.data(), batch.data(), kBatchBytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError(("cannot create " + path).c_str());
    close_scratch(state, *dir);
    return;
  }

  std::int64_t written = 0;
  for (auto _ : state) {
    if (++written % every == 0) {
      state.PauseTiming();
      const bool ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("cannot truncate the benchmark file");
        break;
      }
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("short or failed write");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatchBytes));
  ::close(fd);
  ScratchDir::remove(path);
  close_scratch(state, *dir);
}
BENCHMARK(BM_PlainWrite);

}  // namespace
