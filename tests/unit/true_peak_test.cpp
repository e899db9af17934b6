// The true peak interpolated only around the maxima that can raise it, against libebur128's
// own true peak (which interpolates everywhere) on noise and tones.
#include "dsp/true_peak.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace velarion::dsp {
namespace {

// Reference value: libebur128 in true-peak mode is given every frame in one call (frame count is
// samples.size() / channels), and the highest of its per-channel peaks is turned into dB as
// 20·log10, so a linear peak of 0.5 comes back as about -6.02 dB.
double library_true_peak_db(std::uint32_t rate, std::uint16_t channels,
                            const std::vector<float>& samples) {
  ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_TRUE_PEAK);
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(ebur128_add_frames_float(st, samples.data(), samples.size() / channels),
            EBUR128_SUCCESS);
  double highest = 0.0;
  for (unsigned ch = 0; ch < channels; ++ch) {
    double peak = 0.0;
    EXPECT_EQ(ebur128_true_peak(st, ch, &peak), EBUR128_SUCCESS);
    highest = std::max(highest, peak);
  }
  ebur128_destroy(&st);
  return 20.0 * std::log10(highest);
}

// Our meter is fed in blocks of block_frames frames, with the last block taking whatever remains;
// at 48 kHz the programme is 24000 frames, so blocks of 7 give 3428 full blocks and a final one of
// 4 frames, which puts many maxima right at block boundaries.
double ours_db(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples,
               std::size_t block_frames) {
  TruePeakMeter meter(rate, channels);
  const std::size_t step = block_frames * channels;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    meter.push_interleaved(std::span(samples).subspan(at, std::min(step, samples.size() - at)));
  }
  return 20.0 * std::log10(meter.peak());
}

// Stereo: several tones of random frequency (below 15 kHz), phase and level per channel, faded
// in, plus a little noise.
std::vector<float> programme(std::uint32_t rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> hz(40.0, 15000.0);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  // Half a second of frames. The fade reaches full level after rate/50 frames (20 ms), e.g. after
  // 960 frames at 48 kHz.
  const std::size_t frames = rate / 2;
  std::vector<float> out(frames * 2);
  for (int ch = 0; ch < 2; ++ch) {
    const double f[3] = {hz(rng), hz(rng), hz(rng)};
    const double ph[3] = {phase(rng), phase(rng), phase(rng)};
    for (std::size_t i = 0; i < frames; ++i) {
      double x = 0.0;
      for (int k = 0; k < 3; ++k) {
        // Three tones at 0.3 each sum to at most 0.9, and the noise adds at most 0.01, so the
        // programme stays below full scale.
        x += 0.3 * std::sin(2.0 * std::numbers::pi * f[k] * static_cast<double>(i) / rate + ph[k]);
      }
      const double fade = std::min(1.0, static_cast<double>(i) / (rate / 50.0));
      out[i * 2 + ch] = static_cast<float>(fade * x + noise(rng));
    }
  }
  return out;
}

TEST(TruePeak, AgreesWithTheLibrarysFullInterpolation) {
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      const auto samples = programme(rate, seed);
      const double reference = library_true_peak_db(rate, 2, samples);
      // The same programme in blocks of 7, 480 and 16384 frames must give the same answer within
      // 0.15 dB of the reference.
      for (const std::size_t block : {7u, 480u, 16384u}) {
        EXPECT_NEAR(ours_db(rate, 2, samples, block), reference, 0.15)
            << rate << " Hz, seed " << seed << ", blocks of " << block;
      }
    }
  }
}

TEST(TruePeak, NeverBelowTheSamplePeakAndSilenceIsZero) {
  TruePeakMeter meter(48000, 1);
  meter.push_interleaved(std::vector<float>(1000, 0.0f));
  // Silence must leave the peak at exactly 0. In dB that would be minus infinity, so this check
  // reads the linear value rather than going through ours_db.
  EXPECT_EQ(meter.peak(), 0.0);
  std::vector<float> click(1000, 0.0f);
  click[500] = -0.75f;
  meter.push_interleaved(click);
  // The meter keeps the magnitude, so the negative click counts as 0.75. Interpolation around the
  // lone sample may give more, but never less.
  EXPECT_GE(meter.peak(), 0.75);
  // At 192 kHz and above the samples are the peak.
  TruePeakMeter high(192000, 1);
  EXPECT_EQ(high.factor(), 1);
  high.push_interleaved(click);
  // Here no samples are added between the real ones, so the peak is exactly the click's magnitude.
  EXPECT_DOUBLE_EQ(high.peak(), 0.75);
}

}  // namespace
}  // namespace velarion::dsp
