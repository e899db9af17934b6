// What each part of the worker's level analysis costs per frame, in 10 ms batches as the
// capture callbacks deliver them: the channel meters, the loudness measurement (K-weighting,
// blocks, gating) and the true peak, each alone. Arguments: sample rate, channels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/level_meters.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"

namespace {

// A second of programme-like material: a tone under noise, different in each channel.
std::vector<float> programme(std::uint32_t rate, std::uint16_t channels) {
  // Seed 7 is fixed, so every run and every benchmark gets the same material. Channel ch carries a
  // 440·(ch+1) Hz tone (440 Hz, 880 Hz, …) at 0.4 plus uniform noise within ±0.05, so no sample
  // exceeds 0.45 in magnitude.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.05F, 0.05F);
  std::vector<float> out(static_cast<std::size_t>(rate) * channels);
  for (std::size_t i = 0; i < rate; ++i) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const double f = 440.0 * static_cast<double>(ch + 1);
      out[i * channels + ch] =
          0.4F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * f * static_cast<double>(i) /
                                             static_cast<double>(rate))) +
          noise(gen);
    }
  }
  return out;
}

template <typename Push>
void run_batches(benchmark::State& state, std::uint32_t rate, std::uint16_t channels, Push&& push) {
  const auto second = programme(rate, channels);
  // One batch is 10 ms of interleaved samples: 480 frames × 2 = 960 samples at 48 kHz stereo, 1920
  // frames × 8 = 15360 at 192 kHz with 8 channels.
  const std::size_t batch = static_cast<std::size_t>(rate / 100) * channels;
  std::size_t at = 0;
  for (auto _ : state) {
    push(std::span<const float>(second).subspan(at, batch));
    // When the rate is a multiple of 100, as both registered rates are, the second holds exactly
    // 100 batches, so the offset wraps to 0 and subspan never runs past the end.
    at = (at + batch) % second.size();
  }
  // Items are counted as frames, rate/100 per iteration, so the reported rate is frames a second
  // whatever the channel count.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rate / 100));
}

void BM_ChannelMeters(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  velarion::dsp::LevelMeters meters(rate, channels);
  run_batches(state, rate, channels, [&](std::span<const float> b) { meters.push_interleaved(b); });
}

void BM_LoudnessMeter(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const auto names = velarion::dsp::channel_names(channels);
  auto meter = velarion::dsp::LoudnessMeter::create(rate, names);
  // create can refuse the rate or the channel names; the benchmark is then skipped with that
  // reason instead of being timed.
  if (!meter) {
    state.SkipWithError(meter.error().c_str());
    return;
  }
  run_batches(state, rate, channels, [&](std::span<const float> b) { meter->push_interleaved(b); });
}

void BM_TruePeak(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  velarion::dsp::TruePeakMeter meter(rate, channels);
  run_batches(state, rate, channels, [&](std::span<const float> b) { meter.push_interleaved(b); });
}

}  // namespace

// range(0) is the sample rate and range(1) the channel count; all three parts are measured at the
// same two settings.
BENCHMARK(BM_ChannelMeters)->Args({48000, 2})->Args({192000, 8});
BENCHMARK(BM_LoudnessMeter)->Args({48000, 2})->Args({192000, 8});
BENCHMARK(BM_TruePeak)->Args({48000, 2})->Args({192000, 8});
