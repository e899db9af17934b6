// What `velarion analyze` costs: a 10-minute stereo 48 kHz float file analysed, against reading
// the same file alone with libsndfile, in alternating rounds of the same run.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "io/file_analysis.hpp"

namespace velarion::bench {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kChannels = 2;

// Noise with a low-passed (warm) spectrum and a tone, the length asked for, as 32-bit float.
bool write_programme(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> block(static_cast<std::size_t>(kRate) * kChannels);
  float low[kChannels] = {};
  std::uint64_t n = 0;
  bool ok = true;
  for (double done = 0.0; ok && done < seconds; done += 1.0) {
    for (std::size_t f = 0; f < kRate; ++f, ++n) {
      for (int c = 0; c < kChannels; ++c) {
        low[c] = 0.9f * low[c] + 0.1f * noise(rng);
        const float tone = 0.1f * static_cast<float>(std::sin(0.1309 * static_cast<double>(n)));
        block[f * kChannels + static_cast<std::size_t>(c)] = 3.0f * low[c] + tone;
      }
    }
    ok = sf_writef_float(file, block.data(), kRate) == kRate;
  }
  return sf_close(file) == 0 && ok;
}

// The baseline: every frame read as analyze reads it, 16384 frames at a time.
bool read_alone(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  std::vector<float> buffer(16384 * static_cast<std::size_t>(info.channels));
  sf_count_t total = 0;
  for (sf_count_t got = 0; (got = sf_readf_float(file, buffer.data(), 16384)) > 0;) {
    total += got;
    benchmark::DoNotOptimize(buffer.data());
  }
  sf_close(file);
  return total == info.frames;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds of wall time per whole-file pass, medians of the rounds: analyze_s (the analysis,
// reading included), read_s (reading alone) and their ratio.
void BM_AnalyzeFile(benchmark::State& state) {
  const bool quick = bench_quick();
  const double seconds = quick ? 10.0 : 600.0;
  const int rounds = quick ? 1 : 7;
  auto dir = bench_scratch(state, "analyze");
  if (!dir) return;
  const std::string path = dir->file("programme.wav");
  if (!write_programme(path, seconds)) {
    state.SkipWithError("cannot write the programme file");
    ScratchDir::remove(path);
    close_scratch(state, *dir);
    return;
  }
  std::vector<double> analysed;
  std::vector<double> read;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < rounds && ok; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      ok = read_alone(path);
      auto t1 = std::chrono::steady_clock::now();
      read.push_back(std::chrono::duration<double>(t1 - t0).count());
      t0 = std::chrono::steady_clock::now();
      const auto analysis = io::analyze_file(path);
      t1 = std::chrono::steady_clock::now();
      ok = ok && analysis.has_value() && analysis->frames == kRate * seconds;
      analysed.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  }
  ScratchDir::remove(path);
  close_scratch(state, *dir);
  if (!ok) {
    state.SkipWithError("reading or analysing the file failed");
    return;
  }
  state.counters["file_s"] = seconds;
  state.counters["analyze_s"] = median(analysed);
  state.counters["read_s"] = median(read);
  state.counters["ratio"] = median(analysed) / median(read);
}
BENCHMARK(BM_AnalyzeFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velarion::bench
