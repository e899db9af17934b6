// Appending through the WAV writer against plain write() of the same bytes to the same place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "io/rf64_writer.hpp"

namespace {

using velarion::io::AutoRf64Writer;

// The worker's largest batch: 16,384 samples, 65,536 bytes.
constexpr std::size_t kBatchSamples = 16384;
constexpr std::size_t kBatchBytes = kBatchSamples * sizeof(float);
// Start the file again every 256 MiB so /dev/shm (memory) does not fill up.
constexpr std::int64_t kRestartEvery = 4096;

std::string shm_path(const char* what) {
  return "/dev/shm/velarion_bench_" + std::string(what) + "_" + std::to_string(::getpid()) + ".wav";
}

std::vector<float> test_batch() {
  std::vector<float> batch(kBatchSamples);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  }
  return batch;
}

void BM_WriterAppend(benchmark::State& state) {
  const std::string path = shm_path("writer");
  const std::vector<float> batch = test_batch();
  std::optional<AutoRf64Writer> writer;
  auto restart = [&]() -> bool {
    writer.reset();  // closes the old file before it is truncated
    auto created = AutoRf64Writer::create_f32(path, 2, 48000);
    if (!created) {
      state.SkipWithError(created.error().c_str());
      return false;
    }
    writer.emplace(std::move(*created));
    return true;
  };
  if (!restart()) return;

  std::int64_t appended = 0;
  for (auto _ : state) {
    if (++appended % kRestartEvery == 0) {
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
  writer.reset();
  ::unlink(path.c_str());
}
BENCHMARK(BM_WriterAppend);

void BM_PlainWrite(benchmark::State& state) {
  const std::string path = shm_path("plain");
  const std::vector<float> batch = test_batch();
  std::vector<std::uint8_t> bytes(kBatchBytes);
  std::memcpy(bytes.data(), batch.data(), kBatchBytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError(("cannot create " + path).c_str());
    return;
  }

  std::int64_t written = 0;
  for (auto _ : state) {
    if (++written % kRestartEvery == 0) {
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
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainWrite);

}  // namespace
