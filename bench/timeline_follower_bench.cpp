// What following a second source onto the take's clock costs per 10 ms block: the rate
// measurement, the variable-rate resampling and the hand-out, at a clock 150 ppm off the
// take's and at 44.1 kHz converted to 48 kHz. Arguments: source rate, channels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/timeline_follower.hpp"

namespace {

void BM_TimelineFollower(benchmark::State& state) {
  const double source_rate = static_cast<double>(state.range(0));
  const auto channels = static_cast<unsigned>(state.range(1));
  constexpr double kTakeRate = 48000;
  const double true_rate = source_rate * (1 + 150e-6);
  const std::size_t block = static_cast<std::size_t>(source_rate / 100);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> noise(-0.3F, 0.3F);
  std::vector<float> samples(block * channels);
  for (auto& s : samples) s = noise(gen);
  velarion::dsp::TimelineFollower follower(channels, source_rate, kTakeRate);
  std::vector<float> out;
  out.reserve(2 * block * channels);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double at = static_cast<double>(frames) / true_rate;
    follower.push(samples, at);
    frames += block;
    out.clear();
    // The hand-out runs 200 ms behind, as the worker's would.
    const double until = at - 0.2;
    if (until > 0) follower.pull(static_cast<std::uint64_t>(until * kTakeRate), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
  state.counters["filled_frames"] = static_cast<double>(follower.figures().filled_frames);
}

// What the same block costs a source on the take's own clock: one copy of a 10 ms stereo block
// at 48 kHz (a fixed size: GCC 12 at -O3 sees a size from the arguments as possibly negative).
void BM_TimelineFollowerBaselineCopy(benchmark::State& state) {
  constexpr std::size_t kSamples = 480 * 2;
  std::vector<float> samples(kSamples, 0.25F);
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    std::copy(samples.begin(), samples.end(), out.begin());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}

}  // namespace

BENCHMARK(BM_TimelineFollower)->Args({48000, 2})->Args({44100, 2})->Args({48000, 8});
BENCHMARK(BM_TimelineFollowerBaselineCopy);
