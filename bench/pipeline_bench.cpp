// Recording pipeline throughput and cost: ring -> worker -> file (in bench_file_root(): memory
// by default) + analysis.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "bench_files.hpp"
#include "io/worker.hpp"

namespace {

using velarion::backend::make_sample_ring;
using velarion::backend::SampleProducer;
using velarion::bench::bench_quick;
using velarion::bench::bench_scratch;
using velarion::bench::close_scratch;
using velarion::bench::ScratchDir;
using velarion::dsp::WindowKind;
using velarion::io::make_worker_shared;

// A quick run (bench_quick()) does this share of the work.
double work_scale() {
  return bench_quick() ? 0.02 : 1.0;
}

// Removes the take by the name the worker reports once it has ended (the name asked for may
// have been taken by an earlier iteration's take, and the worker then chose a numbered one).
void remove_take(const std::optional<std::string>& used) {
  if (used) ScratchDir::remove(*used);
}

// Why a worker made no file (it then ends at once, and a ring filled for it would never drain).
std::string no_file_error(velarion::io::WorkerHandle handle) {
  auto result = std::move(handle).join();
  return result ? std::string("the worker made no file") : result.error();
}

// A block of a 1 kHz-ish stereo signal so the analysis works on real data.
std::vector<float> signal_block(std::size_t samples) {
  std::vector<float> block(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    block[i] = 0.5F * std::sin(0.13F * static_cast<float>(i / 2));
  }
  return block;
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Current resident set in KiB (the process-wide peak would carry earlier benchmarks).
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages_total = 0;
  long pages_resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return read == 2 ? pages_resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Pushes `total` samples as fast as the ring accepts them.
void fill_ring(SampleProducer& producer, std::uint64_t total, const std::vector<float>& block) {
  std::uint64_t pushed = 0;
  while (pushed < total) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - pushed));
    const std::size_t n = producer.push_some(std::span(block).first(want));
    producer.notify_consumer();
    pushed += n;
    if (n == 0) std::this_thread::yield();
  }
}

// Samples through the whole pipeline per second, FFT size N at 87 % overlap, 48 kHz stereo.
void BM_Pipeline(benchmark::State& state) {
  const auto fft_size = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t hop = fft_size * (100 - 87) / 100;
  const auto samples_per_run = static_cast<std::uint64_t>(8'000'000 * work_scale());
  const auto block = signal_block(4096);
  auto dir = bench_scratch(state, "pipeline");
  if (!dir) return;
  const std::string path = dir->file("pipeline.wav");
  for (auto _ : state) {
    auto [producer, consumer] = make_sample_ring();
    auto shared = make_worker_shared();
    auto handle = velarion::io::spawn_worker(std::move(consumer), shared, path, 48000, 2, fft_size,
                                             hop, WindowKind::Hann);
    const auto used = handle.wait_for_file();
    if (!used) {
      state.SkipWithError(no_file_error(std::move(handle)).c_str());
      break;
    }
    std::thread feeder([&] { fill_ring(producer, samples_per_run, block); });
    feeder.join();
    handle.request_stop();
    auto result = std::move(handle).join();
    remove_take(used);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
  close_scratch(state, *dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_run));
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations() * samples_per_run) / 96000.0,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipeline)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Feeds `rate` × `channels` in real time (10 ms blocks) for `seconds` through the capture
// callbacks' own code (which wakes the worker after each block); returns the worker's share of
// one core (process CPU less the feeder's own, over wall time).
struct RealtimeRun {
  double core_fraction;
  std::uint64_t dropped;  // samples the ring refused
};

// The same, with the channel meters and loudness switched on or off, and the dropped samples.
RealtimeRun realtime_run(std::uint32_t rate, std::uint16_t channels, double seconds,
                         const std::string& path, bool levels);

double realtime_core_fraction(std::uint32_t rate, std::uint16_t channels, double seconds,
                              const std::string& path) {
  return realtime_run(rate, channels, seconds, path, true).core_fraction;
}

RealtimeRun realtime_run(std::uint32_t rate, std::uint16_t channels, double seconds,
                         const std::string& path, bool levels) {
  auto [producer, consumer] = make_sample_ring();
  auto shared = make_worker_shared();
  if (!levels) {
    shared.meters = nullptr;
    shared.loudness = nullptr;
  }
  const std::size_t block_samples = static_cast<std::size_t>(rate / 100) * channels;
  const auto block = signal_block(block_samples);
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto handle = velarion::io::spawn_worker(std::move(consumer), shared, path, rate, channels, 4096,
                                           1024, WindowKind::Hann);
  const auto used = handle.wait_for_file();
  double feeder_cpu = 0.0;
  velarion::backend::AudioStats stats;
  std::thread feeder([&] {
    const double start_cpu = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto blocks = static_cast<int>(seconds * 100.0);
    for (int i = 0; i < blocks; ++i) {
      velarion::backend::process_capture_block<float>(
          block, channels, [](float x) { return x; }, producer, *stats.peak_milli,
          *stats.dropped_samples, *stats.clipped_samples);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
    }
    feeder_cpu = thread_cpu_seconds() - start_cpu;
  });
  feeder.join();
  handle.request_stop();
  (void)std::move(handle).join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before - feeder_cpu;
  remove_take(used);
  return {cpu / wall, stats.dropped_samples->load()};
}

// The worker's CPU while recording 48 kHz stereo for 10 s (FFT 4096, 75 %, spectrogram on).
void BM_RealtimeCpu(benchmark::State& state) {
  auto dir = bench_scratch(state, "realtime");
  if (!dir) return;
  double fraction = 0.0;
  for (auto _ : state) {
    fraction = realtime_core_fraction(48000, 2, 10.0 * work_scale(), dir->file("realtime.wav"));
  }
  close_scratch(state, *dir);
  state.counters["core_fraction"] = fraction;
}
BENCHMARK(BM_RealtimeCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the channel meters and loudness add to the worker: BM_RealtimeCpu's run without them
// (the baseline) and with them, in alternating rounds of 4 s each so that both see the same
// machine. The machine's own noise moves both runs of a round alike, so the cost is taken as
// the median of each round's difference; the ratio is the baseline's median plus that, over the
// baseline's median. Arguments: sample rate, channels.
void BM_LevelAnalysisCost(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  constexpr int kRounds = 9;
  auto dir = bench_scratch(state, "levels");
  if (!dir) return;
  std::vector<double> without;
  std::vector<double> with;
  std::vector<double> added;
  std::uint64_t dropped_without = 0;
  std::uint64_t dropped_with = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto off =
          realtime_run(rate, channels, 4.0 * work_scale(), dir->file("levels-off.wav"), false);
      const auto on =
          realtime_run(rate, channels, 4.0 * work_scale(), dir->file("levels-on.wav"), true);
      without.push_back(off.core_fraction);
      with.push_back(on.core_fraction);
      added.push_back(on.core_fraction - off.core_fraction);
      dropped_without += off.dropped;
      dropped_with += on.dropped;
    }
  }
  close_scratch(state, *dir);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double baseline = median(without);
  state.counters["core_without"] = baseline;
  state.counters["core_with"] = median(with);
  state.counters["core_added"] = median(added);
  state.counters["ratio"] = (baseline + median(added)) / baseline;
  state.counters["dropped_without"] = static_cast<double>(dropped_without);
  state.counters["dropped_with"] = static_cast<double>(dropped_with);
}
BENCHMARK(BM_LevelAnalysisCost)
    ->Args({48000, 2})
    ->Args({192000, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Resident memory while recording 192 kHz × 8 channels: after 10 s and after 60 s of
// audio (fed as fast as the ring takes it). Equal figures mean no growth with length.
void BM_LongRecordingMemory(benchmark::State& state) {
  constexpr std::uint64_t kPerSecond = 192000ULL * 8ULL;
  const auto block = signal_block(16384);
  const auto per_second = static_cast<std::uint64_t>(kPerSecond * work_scale());
  long rss_10s = 0;
  long rss_60s = 0;
  auto dir = bench_scratch(state, "memory");
  if (!dir) return;
  const std::string path = dir->file("memory.wav");
  for (auto _ : state) {
    auto [producer, consumer] = make_sample_ring();
    auto shared = make_worker_shared();
    auto handle = velarion::io::spawn_worker(std::move(consumer), shared, path, 192000, 8, 4096,
                                             1024, WindowKind::Hann);
    const auto used = handle.wait_for_file();
    if (!used) {
      state.SkipWithError(no_file_error(std::move(handle)).c_str());
      break;
    }
    fill_ring(producer, 10 * per_second, block);
    rss_10s = resident_kib();
    fill_ring(producer, 50 * per_second, block);
    rss_60s = resident_kib();
    handle.request_stop();
    auto result = std::move(handle).join();
    remove_take(used);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
  close_scratch(state, *dir);
  state.counters["rss_10s_kib"] = static_cast<double>(rss_10s);
  state.counters["rss_60s_kib"] = static_cast<double>(rss_60s);
}
BENCHMARK(BM_LongRecordingMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
