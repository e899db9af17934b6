// The analyzer's levels in dBFS, its averaging, smoothing and channel traces, measured with
// windows and expectations written out here independently of the analysis code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "app/analysis_choices.hpp"
#include "dsp/fft.hpp"
#include "dsp/windows.hpp"

namespace {

// I0 in double precision by its power series, summed until the terms no longer count (libc++
// has no std::cyl_bessel_i).
double series_i0(double x) {
  const double y = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
    term *= y / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

using velarion::dsp::Averaging;
using velarion::dsp::SpectrumProcessing;
using velarion::dsp::StftEngine;
using velarion::dsp::TraceSource;
using velarion::dsp::WindowKind;

constexpr std::uint32_t kRate = 48000;
constexpr double kPi = std::numbers::pi;

// The textbook windows in double precision (symmetric form, as the analysis uses), with the
// Kaiser window's Bessel function from the standard library: nothing shared with the code
// under test.
std::vector<double> textbook_window(WindowKind kind, std::size_t n) {
  std::vector<double> w(n);
  const double m = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * static_cast<double>(i) / m;
    switch (static_cast<WindowKind::Value>(kind)) {
      case WindowKind::Rectangular:
        w[i] = 1.0;
        break;
      case WindowKind::Hann:
        w[i] = 0.5 - 0.5 * std::cos(t);
        break;
      case WindowKind::Hamming:
        w[i] = 0.54 - 0.46 * std::cos(t);
        break;
      case WindowKind::Blackman:
        w[i] = 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2 * t);
        break;
      case WindowKind::BlackmanHarris:
        w[i] =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        break;
      case WindowKind::Kaiser: {
        const double r = (static_cast<double>(i) - m / 2) / (m / 2);
        w[i] = series_i0(8.6 * std::sqrt(std::max(1.0 - r * r, 0.0))) / series_i0(8.6);
        break;
      }
    }
  }
  return w;
}

// How much lower a sine `offset` bins off a bin reads than one on it: |W(offset)| / |W(0)| of
// the window's transform, in dB (positive).
double window_loss_db(WindowKind kind, std::size_t n, double offset) {
  const std::vector<double> w = textbook_window(kind, n);
  double sum = 0.0;
  std::complex<double> at;
  for (std::size_t i = 0; i < n; ++i) {
    sum += w[i];
    at += w[i] * std::polar(1.0, -2.0 * kPi * offset * static_cast<double>(i) / n);
  }
  return 20.0 * std::log10(sum / std::abs(at));
}

std::vector<float> sine(std::size_t count, double cycles_per_sample, double amplitude,
                        double phase = 0.3) {
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>(
        amplitude * std::sin(2.0 * kPi * cycles_per_sample * static_cast<double>(i) + phase));
  }
  return x;
}

std::vector<float> last_db(StftEngine& engine) {
  auto db = engine.take_latest_db();
  EXPECT_TRUE(db.has_value());
  return db.value_or(std::vector<float>{});
}

double peak_of(const std::vector<float>& db) {
  return db.empty() ? -999.0 : *std::max_element(db.begin(), db.end());
}

TEST(SpectrumLevels, BinCentredSinesReadTheirLevelInDbfsForEveryWindowAndSize) {
  for (const double level : {-6.0, -20.0}) {
    for (const std::uint64_t size : velarion::app::kFftSizes) {
      for (const WindowKind kind : WindowKind::all()) {
        SCOPED_TRACE(testing::Message()
                     << level << " dBFS, " << size << ", " << kind.display_name());
        const auto n = static_cast<std::size_t>(size);
        StftEngine engine(n, n / 4, kRate, 1, kind);
        // Bin 100 of the size: 100 cycles per window.
        engine.push_interleaved(
            sine(2 * n, 100.0 / static_cast<double>(n), std::pow(10.0, level / 20.0)));
        const std::vector<float> db = last_db(engine);
        ASSERT_EQ(db.size(), n / 2 + 1);
        EXPECT_NEAR(db[100], level, 0.1);
        EXPECT_EQ(peak_of(db), db[100]);
      }
    }
  }
}

TEST(SpectrumLevels, SinesBetweenBinsReadWithinTheWindowsScallopingLoss) {
  constexpr double kLevel = -6.0;
  for (const std::uint64_t size : {std::uint64_t{2048}, std::uint64_t{16384}}) {
    for (const WindowKind kind : WindowKind::all()) {
      const auto n = static_cast<std::size_t>(size);
      const double worst = window_loss_db(kind, n, 0.5);
      // The loss the help text states is this very figure.
      EXPECT_NEAR(velarion::dsp::scalloping_loss_db(kind, n), worst, 0.01) << kind.display_name();
      for (const double offset : {0.25, 0.5}) {
        SCOPED_TRACE(testing::Message()
                     << size << ", " << kind.display_name() << ", " << offset << " bin off");
        StftEngine engine(n, n / 4, kRate, 1, kind);
        engine.push_interleaved(
            sine(2 * n, (100.0 + offset) / static_cast<double>(n), std::pow(10.0, kLevel / 20.0)));
        const double peak = peak_of(last_db(engine));
        EXPECT_LE(peak, kLevel + 0.05);
        EXPECT_GE(peak, kLevel - worst - 0.05);
        // And reads what the window's own transform says for that offset.
        EXPECT_NEAR(peak, kLevel - window_loss_db(kind, n, offset), 0.1);
      }
    }
  }
  // The help's figures: Hann loses 1.42 dB, Blackman-Harris 0.83 dB half a bin off.
  EXPECT_NEAR(velarion::dsp::scalloping_loss_db(WindowKind::Hann), 1.42, 0.01);
  EXPECT_NEAR(velarion::dsp::scalloping_loss_db(WindowKind::BlackmanHarris), 0.83, 0.01);
}

// The 1 kHz tone at 48 kHz (a third of a bin off at 2048 points) reads -6 dBFS less at most
// the Hann window's loss, at every size.
TEST(SpectrumLevels, OneKilohertzAtMinusSixReadsMinusSixWithinTheLoss) {
  for (const std::uint64_t size : velarion::app::kFftSizes) {
    const auto n = static_cast<std::size_t>(size);
    StftEngine engine(n, n, kRate, 1, WindowKind::Hann);
    engine.push_interleaved(sine(2 * n, 1000.0 / kRate, 0.5));
    const double peak = peak_of(last_db(engine));
    EXPECT_LE(peak, -6.02 + 0.05) << size;
    EXPECT_GE(peak, -6.02 - 1.43) << size;
  }
}

// Frames of a bin-centred tone whose level steps from -30 to -20 dBFS at a frame boundary.
TEST(SpectrumAveraging, ExponentialReachesSixtyThreePercentOfAStepInPowerAfterOneTimeConstant) {
  constexpr std::size_t kN = 1024;
  constexpr std::size_t kFramesPerTau = 50;
  // Frames do not overlap, so the step reaches the frames cleanly.
  const float tau = static_cast<float>(kFramesPerTau * kN) / static_cast<float>(kRate);
  StftEngine engine(kN, kN, kRate, 1, WindowKind::Hann);
  engine.set_processing({Averaging::Exponential, tau, 0});
  const double cycles = 64.0 / kN;
  const auto frames_of = [&](double db, std::size_t frames) {
    std::vector<float> x = sine(kN * frames, cycles, std::pow(10.0, db / 20.0), 0.0);
    return x;
  };
  // Settled at -30 dBFS: 20 time constants.
  engine.push_interleaved(frames_of(-30.0, 20 * kFramesPerTau));
  auto settled = engine.take_latest_shown_db();
  ASSERT_TRUE(settled.has_value());
  EXPECT_NEAR((*settled)[64], -30.0, 0.05);
  engine.push_interleaved(frames_of(-20.0, kFramesPerTau));
  const auto after = engine.take_latest_shown_db();
  ASSERT_TRUE(after.has_value());
  const double p0 = std::pow(10.0, -3.0);
  const double p1 = std::pow(10.0, -2.0);
  const double reached = (std::pow(10.0, (*after)[64] / 10.0) - p0) / (p1 - p0);
  EXPECT_NEAR(reached, 1.0 - std::exp(-1.0), 0.01);
  // The plain frames are not averaged.
  EXPECT_NEAR(last_db(engine)[64], -20.0, 0.05);
  // A reset starts from the next frame alone.
  engine.reset_average();
  engine.push_interleaved(frames_of(-30.0, 1));
  EXPECT_NEAR(engine.take_latest_shown_db().value()[64], -30.0, 0.05);
}

TEST(SpectrumAveraging, InfiniteAverageOfNoiseConvergesToTheNoisesLevel) {
  constexpr std::size_t kN = 4096;
  for (const WindowKind kind : {WindowKind::Hann, WindowKind::BlackmanHarris}) {
    StftEngine engine(kN, kN / 2, kRate, 1, kind);
    engine.set_processing({Averaging::Infinite, 1.0F, 0});
    std::mt19937 gen(7);
    constexpr double kSigma = 0.1;  // -20 dB RMS white noise
    std::normal_distribution<float> dist(0.0F, static_cast<float>(kSigma));
    std::vector<float> x(kN * 200);
    for (float& v : x) v = dist(gen);
    engine.push_interleaved(x);
    const auto shown = engine.take_latest_shown_db();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(engine.averaged_frames(), 399U);
    // On a scale where a sine of amplitude A reads A^2, noise of variance s^2 reads
    // 4 s^2 sum(w^2) / sum(w)^2 in each bin.
    const std::vector<double> w = textbook_window(kind, kN);
    double sum = 0.0;
    double squares = 0.0;
    for (double v : w) {
      sum += v;
      squares += v * v;
    }
    const double expected = 10.0 * std::log10(4.0 * kSigma * kSigma * squares / (sum * sum));
    double mean_power = 0.0;
    for (std::size_t k = 10; k < kN / 2 - 10; ++k) mean_power += std::pow(10.0, (*shown)[k] / 10.0);
    mean_power /= static_cast<double>(kN / 2 - 20);
    EXPECT_NEAR(10.0 * std::log10(mean_power), expected, 0.05) << kind.display_name();
    // Each bin too, within what 400 frames of noise leave (about 0.2 dB of spread).
    for (std::size_t k = 10; k < kN / 2 - 10; k += 97) EXPECT_NEAR((*shown)[k], expected, 1.0);
  }
}

TEST(SpectrumSmoothing, WhiteNoiseStaysFlatAndPinkNoiseKeepsItsSlope) {
  constexpr std::size_t kBins = 8193;
  std::mt19937 gen(3);
  std::exponential_distribution<double> chi2(1.0);  // the power of one bin of noise
  std::vector<double> white(kBins);
  std::vector<double> pink(kBins);
  for (std::size_t k = 0; k < kBins; ++k) {
    white[k] = 1e-4 * chi2(gen);
    pink[k] = k == 0 ? 1.0 : chi2(gen) / static_cast<double>(k);
  }
  std::vector<double> prefix(kBins + 1);
  std::vector<float> out(kBins);
  for (const unsigned fraction : {24U, 12U, 6U, 3U, 1U}) {
    SCOPED_TRACE(testing::Message() << "1/" << fraction << " octave");
    // The mean of m bins of noise spreads by about 4.34 / sqrt(m) dB; four times that is
    // allowed. A band around bin k holds k (c - 1/c) bins, c = 2^(1 / (2 fraction)).
    const double c = std::exp2(0.5 / fraction);
    const auto tolerance = [&](std::size_t k) {
      return 4.0 * 4.34 / std::sqrt(static_cast<double>(k) * (c - 1.0 / c));
    };
    velarion::dsp::smooth_fractional_octave(white, prefix, out, fraction);
    // High bins average many values: flat at the noise's power.
    for (std::size_t k = 2000; k < kBins - 1000; k += 501) {
      EXPECT_NEAR(10.0 * std::log10(out[k]), -40.0, tolerance(k)) << k;
    }
    velarion::dsp::smooth_fractional_octave(pink, prefix, out, fraction);
    // -3 dB per octave holds: the level an octave up is 3 dB lower.
    for (std::size_t k : {1000U, 2000U, 3000U}) {
      const double drop = 10.0 * std::log10(out[k] / out[2 * k]);
      EXPECT_NEAR(drop, 3.01, std::sqrt(2.0) * tolerance(k)) << k;
    }
  }
  // Off copies.
  velarion::dsp::smooth_fractional_octave(white, prefix, out, 0);
  EXPECT_FLOAT_EQ(out[5], static_cast<float>(white[5]));
}

TEST(SpectrumSmoothing, ATonesPowerSpreadsOverItsBandAndStaysInIt) {
  constexpr std::size_t kN = 4096;
  StftEngine engine(kN, kN, kRate, 1, WindowKind::Hann);
  engine.set_processing({Averaging::Off, 1.0F, 3});
  engine.push_interleaved(sine(kN, 1000.0 / kN, 0.5));
  const auto shown = engine.take_latest_shown_db();
  ASSERT_TRUE(shown.has_value());
  // A third of an octave around bin 1000 spans about 231 bins: the peak falls by about 10
  // log10(231 / 1.5) (Hann spreads a tone's power over 1.5 bins).
  EXPECT_NEAR((*shown)[1000], -6.02 - 10.0 * std::log10(231.0 / 1.5), 0.5);
  // An octave away nothing of it is left.
  EXPECT_LT((*shown)[500], -100.0F);
  EXPECT_LT((*shown)[2000], -100.0F);
}

TEST(SpectrumTraces, MidAndSideOfKnownSignals) {
  constexpr std::size_t kN = 2048;
  const std::vector<float> a = sine(kN, 100.0 / kN, 0.5);
  const std::vector<float> b = sine(kN, 300.0 / kN, 0.25);
  const auto interleave = [](const std::vector<float>& l, const std::vector<float>& r, float sign) {
    std::vector<float> x(2 * l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      x[2 * i] = l[i];
      x[2 * i + 1] = sign * r[i];
    }
    return x;
  };
  const auto level = [&](const std::vector<float>& x, TraceSource source, std::size_t bin) {
    StftEngine engine(kN, kN, kRate, 2, WindowKind::Hann, source);
    engine.push_interleaved(x);
    return last_db(engine)[bin];
  };
  // The same signal on both sides: all mid, no side.
  const std::vector<float> same = interleave(a, a, 1.0F);
  EXPECT_NEAR(level(same, TraceSource::mid(), 100), -6.02, 0.05);
  EXPECT_LT(level(same, TraceSource::side(), 100), -120.0F);
  // Opposite signs: all side.
  const std::vector<float> opposite = interleave(a, a, -1.0F);
  EXPECT_LT(level(opposite, TraceSource::mid(), 100), -120.0F);
  EXPECT_NEAR(level(opposite, TraceSource::side(), 100), -6.02, 0.05);
  // Different tones left and right: each channel has its own, mid and side half of each.
  const std::vector<float> apart = interleave(a, b, 1.0F);
  EXPECT_NEAR(level(apart, TraceSource::of_channel(0), 100), -6.02, 0.05);
  EXPECT_LT(level(apart, TraceSource::of_channel(0), 300), -100.0F);
  EXPECT_NEAR(level(apart, TraceSource::of_channel(1), 300), -12.04, 0.05);
  EXPECT_LT(level(apart, TraceSource::of_channel(1), 100), -100.0F);
  EXPECT_NEAR(level(apart, TraceSource::mid(), 100), -12.04, 0.05);
  EXPECT_NEAR(level(apart, TraceSource::side(), 300), -18.06, 0.05);
  EXPECT_NEAR(level(apart, TraceSource::mix(), 300), -18.06, 0.05);
}

}  // namespace
