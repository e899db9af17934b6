/*
 * Tests the dB conversion (power_to_db for one value, powers_to_db in place over a span) and
 * StftEngine. StftEngine takes interleaved samples, averages each chunk of channels to one mono
 * sample and keeps fft_size of them; every hop it makes a one-sided power spectrum in dB, which
 * take_latest_db hands out once. Spectra are compared with a double-precision direct DFT for
 * closeness, and with an FFTW plan written out step by step for exact float equality. Other tests
 * cover how pushes are split, moves, building engines on several threads, and continue_from, which
 * seeds a new engine with another engine's newest samples.
 */
#include "dsp/fft.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "dsp/windows.hpp"

namespace {

using velarion::dsp::build_window;
using velarion::dsp::FftFrameSink;
using velarion::dsp::power_to_db;
using velarion::dsp::StftEngine;
using velarion::dsp::WindowKind;

// Sample rate given to each engine; the reference spectra below never use it.
constexpr std::uint32_t kRate = 48000;

// Uniform noise in [-1, 1) from a fixed seed, so every run, and every engine fed the same seed,
// sees identical samples.
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  std::vector<float> out(count);
  for (float& v : out) v = dist(gen);
  return out;
}

// One-sided power spectrum in dB of one frame, by a direct DFT in double precision.
std::vector<double> reference_db(const std::vector<float>& frame, WindowKind kind) {
  const std::size_t n = frame.size();
  const std::vector<float> w = build_window(kind, n);
  double window_sum = 0.0;
  for (const float v : w) window_sum += static_cast<double>(v);
  std::vector<double> db(n / 2 + 1);
  for (std::size_t k = 0; k < db.size(); ++k) {
    std::complex<double> acc;
    for (std::size_t i = 0; i < n; ++i) {
      // Reducing k·i modulo n keeps the angle within one turn, so large products lose no precision
      // in the sine and cosine; e.g. n = 4, k = 3, i = 3 gives 9 % 4 = 1, an angle of -π/2.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * i % n) / n;
      acc += static_cast<double>(frame[i]) * w[i] * std::polar(1.0, angle);
    }
    // Scaled so a sine of amplitude A reads A^2 (dBFS): the window's coherent gain divided
    // out, the mirrored bin's amplitude added.
    double p = std::norm(acc) / (window_sum * window_sum);
    // Bins 0 and n / 2 are left undoubled. Every other bin is multiplied by 4, because its
    // amplitude doubles and power goes with the square.
    if (k != 0 && k != n / 2) p *= 4.0;
    // The 1e-20 floor makes silence read -200 dB instead of -infinity.
    db[k] = 10.0 * std::log10(std::max(p, 1e-20));
  }
  return db;
}

void expect_spectrum_near(const std::vector<float>& got, const std::vector<double>& expected) {
  // ASSERT leaves the helper on a size mismatch, so the loop never indexes past either vector.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    // Float rounding of the FFT matters only far below the signal.
    const double tolerance = expected[k] > -100.0 ? 1e-3 : 20.0;
    EXPECT_NEAR(got[k], expected[k], tolerance) << "bin " << k;
  }
}

// The straightforward conversion: floor at 1e-20, NaN included, then the library's log10.
float library_db(float p) {
  // p > 1e-20F is false for NaN, so NaN takes the floor along with zero and negatives.
  return 10.0F * std::log10(p > 1e-20F ? p : 1e-20F);
}

TEST(PowerToDbTest, FloorCatchesZeroNegativeSubnormalAndNan) {
  // 10·log10(1e-20) = -200, the floor every non-positive input must hit.
  const float floor_db = library_db(1e-20F);
  EXPECT_NEAR(floor_db, -200.0F, 1e-4F);
  // Each of these values (zeros, negatives, tiny or subnormal, NaN, -infinity, the floor itself)
  // must give the floor bit for bit.
  for (const float p :
       {0.0F, -0.0F, -1.0F, 1e-30F, std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 1e-20F}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(power_to_db(p), floor_db);
  }
  EXPECT_EQ(power_to_db(1.0F), 0.0F);
  EXPECT_NEAR(power_to_db(0.5F), -3.0103F, 1e-4F);
  // +infinity passes through as +infinity rather than being floored.
  EXPECT_EQ(power_to_db(std::numeric_limits<float>::infinity()),
            std::numeric_limits<float>::infinity());
}

// The error bound the conversion is held to, against 10 * log10(p) computed in double with
// std::log10 (any C library's, not one library's float bits): 3 units in the last place of the
// float nearest the exact value. The conversion's own logarithm is within 2.3 of them here.
constexpr double kDbUlpBound = 3.0;

// The conversion does its own float log10 arithmetic, several values at a time. Every float in
// [0.25, 4) covers all mantissas in both mantissa ranges; a stride over all bit patterns covers
// every exponent and the specials, which (with the floor) must come out exactly.
TEST(PowerToDbTest, WithinThreeUlpsOfLog10) {
  // Every float bit pattern from 0.25 up to just below 4: four binades of 2^23 values each, about
  // 33.5 million inputs.
  std::vector<std::uint32_t> patterns;
  for (std::uint32_t b = std::bit_cast<std::uint32_t>(0.25F);
       b < std::bit_cast<std::uint32_t>(4.0F); ++b) {
    patterns.push_back(b);
  }
  // The counter is 64-bit, so b can pass 0xffffffff and end the loop; a 32-bit one would wrap and
  // never stop. A stride of 997 adds about 4.3 million patterns, including NaNs, negatives and
  // subnormals.
  for (std::uint64_t b = 0; b <= 0xffffffffU; b += 997) {
    patterns.push_back(static_cast<std::uint32_t>(b));
  }
  // Edge values: the floor and both its neighbours, the largest and smallest normal floats,
  // +infinity and 1.
  for (const float p : {1e-20F, std::nextafter(1e-20F, 1.0F), std::nextafter(1e-20F, 0.0F),
                        std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                        std::numeric_limits<float>::infinity(), 1.0F}) {
    patterns.push_back(std::bit_cast<std::uint32_t>(p));
  }

  std::vector<float> values(patterns.size());
  std::transform(patterns.begin(), patterns.end(), values.begin(),
                 [](std::uint32_t b) { return std::bit_cast<float>(b); });
  std::vector<float> converted = values;
  // Uneven pieces, so that lists of every length modulo four are converted.
  for (std::size_t pos = 0, len = 1; pos < converted.size(); pos += len, len = len % 4099 + 1) {
    // The last piece is cut to what remains.
    len = std::min(len, converted.size() - pos);
    velarion::dsp::powers_to_db(std::span<float>(converted).subspan(pos, len));
  }

  const float floor_db = library_db(1e-20F);
  std::size_t outside = 0;
  double worst = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float p = values[i];
    const float one = power_to_db(p);
    // Written as !(p > 1e-20F) so that NaN lands here too, which p <= 1e-20F would miss.
    if (!(p > 1e-20F) || std::isinf(p)) {
      // The floor (NaN and negatives included) and +infinity are exact.
      const float want = std::isinf(p) && p > 0 ? p : floor_db;
      if (std::bit_cast<std::uint32_t>(one) != std::bit_cast<std::uint32_t>(want) ||
          std::bit_cast<std::uint32_t>(converted[i]) != std::bit_cast<std::uint32_t>(want)) {
        // Only the first five misses are printed; the rest are only counted for the final check.
        if (++outside <= 5) ADD_FAILURE() << "p=" << p << " gave " << one << " want " << want;
      }
      continue;
    }
    const double exact = 10.0 * std::log10(static_cast<double>(p));
    const auto nearest = static_cast<float>(exact);
    // ulp is the gap from the nearest float to the next one away from zero (nextafter toward
    // 2·nearest). When the exact dB rounds to 0, at p = 1, the smallest subnormal is used, so 1
    // must convert to exactly 0.
    const double ulp = nearest == 0.0F
                           ? static_cast<double>(std::numeric_limits<float>::denorm_min())
                           : std::fabs(static_cast<double>(std::nextafter(nearest, 2 * nearest)) -
                                       static_cast<double>(nearest));
    // The single-value and the batch conversion are held to the same bound.
    for (const float got : {one, converted[i]}) {
      const double ulps = std::fabs(static_cast<double>(got) - exact) / ulp;
      worst = std::max(worst, ulps);
      if (ulps > kDbUlpBound && ++outside <= 5) {
        ADD_FAILURE() << "p=" << p << " gave " << got << ", exact " << exact << ": " << ulps
                      << " ulps";
      }
    }
  }
  EXPECT_EQ(outside, 0U) << "of " << values.size() << "; worst " << worst << " ulps";
}

// With fft 1024 and hop 512, 1023 samples give nothing and the 1024th completes the first frame;
// 511 more give nothing and sample 1536 completes the second.
TEST(StftEngineTest, FirstFrameWhenHistoryFillsThenEveryHop) {
  StftEngine engine(1024, 512, kRate, 1, WindowKind::Hann);
  const std::vector<float> x = noise(1024 + 512, 1);
  const std::span<const float> all(x);

  engine.push_interleaved(all.first(1023));
  EXPECT_FALSE(engine.take_latest_db().has_value());
  engine.push_interleaved(all.subspan(1023, 1));
  const auto first = engine.take_latest_db();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 513U);
  // A frame is handed out only once; taking again with no new frame gives nothing.
  EXPECT_FALSE(engine.take_latest_db().has_value());

  engine.push_interleaved(all.subspan(1024, 511));
  EXPECT_FALSE(engine.take_latest_db().has_value());
  engine.push_interleaved(all.subspan(1535, 1));
  const auto second = engine.take_latest_db();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
}

// Frames complete at 4096, 5120, …, 16384, i.e. (16384 - 4096) / 1024 + 1 = 13 frames. One push of
// all of them keeps only the newest.
TEST(StftEngineTest, OneBigPushKeepsOnlyTheLastOfItsFrames) {
  const std::vector<float> x = noise(16384, 2);

  StftEngine at_once(4096, 1024, kRate, 1, WindowKind::Hann);
  at_once.push_interleaved(x);
  const auto kept = at_once.take_latest_db();
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(at_once.take_latest_db().has_value());

  // The same stream one sample at a time, taking after every push, sees every frame.
  StftEngine one_by_one(4096, 1024, kRate, 1, WindowKind::Hann);
  std::vector<std::vector<float>> frames;
  std::vector<std::size_t> frame_ends;
  for (std::size_t i = 0; i < x.size(); ++i) {
    one_by_one.push_interleaved(std::span<const float>(x).subspan(i, 1));
    if (auto db = one_by_one.take_latest_db()) {
      frames.push_back(std::move(*db));
      frame_ends.push_back(i + 1);
    }
  }
  ASSERT_EQ(frames.size(), 13U);
  // Frame f ends at sample 4096 + f·1024.
  for (std::size_t f = 0; f < frame_ends.size(); ++f) EXPECT_EQ(frame_ends[f], 4096 + f * 1024);
  EXPECT_EQ(*kept, frames.back());
  EXPECT_NE(*kept, frames[frames.size() - 2]);

  // Both engines are in the same place afterwards: one more hop gives the same frame.
  const std::vector<float> more = noise(1024, 3);
  at_once.push_interleaved(more);
  one_by_one.push_interleaved(more);
  EXPECT_EQ(at_once.take_latest_db(), one_by_one.take_latest_db());
}

TEST(StftEngineTest, FramesDoNotDependOnHowTheStreamIsSplit) {
  // 5000 mono samples of three interleaved channels each.
  const std::vector<float> x = noise(3 * 5000, 4);  // three channels
  StftEngine whole(1024, 300, kRate, 3, WindowKind::BlackmanHarris);
  StftEngine pieces(1024, 300, kRate, 3, WindowKind::BlackmanHarris);
  whole.push_interleaved(x);
  // Irregular pieces of whole chunks (multiples of the channel count), so no chunk is split.
  std::size_t pieces_pushed = 0;
  // chunks cycles 1 → 8 → 57 → 400 → 1, so pieces are 3, 24, 171 and 1200 floats, with the last
  // piece cut to what remains.
  for (std::size_t pos = 0, chunks = 1; pos < x.size(); chunks = chunks * 7 % 400 + 1) {
    const std::size_t len = std::min(3 * chunks, x.size() - pos);
    pieces.push_interleaved(std::span<const float>(x).subspan(pos, len));
    pos += len;
    ++pieces_pushed;
  }
  EXPECT_GT(pieces_pushed, 20U);
  const auto a = whole.take_latest_db();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, pieces.take_latest_db());
}

TEST(StftEngineTest, StereoSliceOfFiveIsTwoFramesAndAHalfValuedSample) {
  // With fft 4 and hop 4, the fourth mono sample completes the only frame.
  StftEngine engine(4, 4, kRate, 2, WindowKind::Rectangular);
  engine.push_interleaved(std::vector<float>{0.2F, 0.4F, -1.0F, 0.0F, 1.0F});
  EXPECT_FALSE(engine.take_latest_db().has_value());  // three mono samples so far
  // A new call starts a new chunk: 0.5 and 0.25 are one sample, not the tail of the 1.0.
  engine.push_interleaved(std::vector<float>{0.5F, 0.25F});
  const auto db = engine.take_latest_db();
  ASSERT_TRUE(db.has_value());
  // Mono: (0.2 + 0.4) / 2, (-1 + 0) / 2, 1 / 2 (short chunk, still over two), (0.5 + 0.25) / 2.
  expect_spectrum_near(*db, reference_db({0.3F, -0.5F, 0.5F, 0.375F}, WindowKind::Rectangular));
}

// Hops that do not divide fft_size make the history wrap at different offsets. Each mono_samples
// is fft_size + hop·k, so the single push ends exactly on a frame; e.g. 8 + 3·3 = 17 gives frames
// ending at 8, 11, 14 and 17.
TEST(StftEngineTest, HistoryIsReadOldestFirstAcrossTheWrap) {
  struct Case {
    std::size_t fft_size;
    std::size_t hop;
    std::uint16_t channels;
    WindowKind::Value kind;
    std::size_t mono_samples;  // the last frame ends here
  };
  const Case cases[] = {
      {8, 3, 1, WindowKind::Hann, 8 + 3 * 3},
      {16, 5, 2, WindowKind::Hamming, 16 + 5 * 7},
      {64, 48, 1, WindowKind::Blackman, 64 + 48 * 4},
      {100, 25, 4, WindowKind::Kaiser, 100 + 25 * 9},
      {256, 256, 1, WindowKind::BlackmanHarris, 256 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fft " << c.fft_size << " hop " << c.hop);
    const std::vector<float> x = noise(c.mono_samples * c.channels, 5);
    StftEngine engine(c.fft_size, c.hop, kRate, c.channels, c.kind);
    engine.push_interleaved(x);
    const auto db = engine.take_latest_db();
    ASSERT_TRUE(db.has_value());

    // Rebuilds the mono stream by averaging each sample's channels, then takes its last fft_size
    // samples as the expected frame.
    std::vector<float> mono(c.mono_samples);
    for (std::size_t i = 0; i < mono.size(); ++i) {
      float sum = 0.0F;
      for (std::size_t ch = 0; ch < c.channels; ++ch) sum += x[i * c.channels + ch];
      mono[i] = sum / static_cast<float>(c.channels);
    }
    const std::vector<float> frame(mono.end() - static_cast<std::ptrdiff_t>(c.fft_size),
                                   mono.end());
    expect_spectrum_near(*db, reference_db(frame, c.kind));
  }
}

// Fills a fresh mono engine with exactly one frame of `x` and returns the spectrum.
std::vector<float> one_frame(const std::vector<float>& x, WindowKind kind) {
  // A hop equal to the size means x.size() samples complete exactly one frame.
  StftEngine engine(x.size(), x.size(), kRate, 1, kind);
  engine.push_interleaved(x);
  auto db = engine.take_latest_db();
  EXPECT_TRUE(db.has_value());
  // Returns an empty spectrum if no frame came; the EXPECT above has already recorded the failure.
  return db.value_or(std::vector<float>{});
}

// The frame written out the plain way, one float operation after another as the analysis is
// defined, over an FFTW plan of the same size: the engine must give the same floats.
std::vector<float> straightforward_db(const std::vector<float>& frame, WindowKind kind) {
  // Unlike reference_db, everything here is in float: the window sum is accumulated in index
  // order, and scaling and doubling are single float operations.
  const std::size_t n = frame.size();
  const std::vector<float> w = build_window(kind, n);
  float window_sum = 0.0F;
  for (const float v : w) window_sum += v;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  // With FFTW_ESTIMATE, planning leaves the arrays untouched, so the input can be filled after the
  // plan is made.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  for (std::size_t i = 0; i < n; ++i) in[i] = frame[i] * w[i];
  fftwf_execute(plan);
  std::vector<float> db(n / 2 + 1);
  for (std::size_t k = 0; k < db.size(); ++k) {
    const float re = out[k][0];
    const float im = out[k][1];
    float p = (re * re + im * im) / (window_sum * window_sum);
    if (k != 0 && k != n / 2) p = 4.0F * p;
    db[k] = library_db(p);
  }
  // Plan and buffers are released in reverse order of creation.
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
  return db;
}

TEST(StftEngineTest, SameFloatsAsTheStraightforwardComputation) {
  struct Case {
    std::size_t fft_size;
    std::size_t hop;
    WindowKind::Value kind;
    float amplitude;  // 1e20 overflows the power to +inf in the loud bins
  };
  const Case cases[] = {
      {1024, 256, WindowKind::Hann, 1.0F},
      {4096, 1000, WindowKind::Kaiser, 0.01F},
      {1000, 333, WindowKind::Blackman, 1.0F},
      {7, 2, WindowKind::Hamming, 1.0F},
      {2048, 2048, WindowKind::Rectangular, 1e20F},
      {16384, 4096, WindowKind::BlackmanHarris, 1e-9F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fft " << c.fft_size << " hop " << c.hop);
    // Three hops past the first frame, so the engine's ring has moved on before the last frame.
    // Scaling by amplitude reaches the floor for tiny signals and +inf for loud ones.
    std::vector<float> x = noise(c.fft_size + 3 * c.hop, 12);
    for (float& v : x) v *= c.amplitude;
    StftEngine engine(c.fft_size, c.hop, kRate, 1, c.kind);
    engine.push_interleaved(x);
    const auto db = engine.take_latest_db();
    ASSERT_TRUE(db.has_value());
    // The last fft_size inputs form the frame that the engine's latest spectrum must equal bit for
    // bit (EXPECT_EQ on floats).
    const std::vector<float> frame(x.end() - static_cast<std::ptrdiff_t>(c.fft_size), x.end());
    EXPECT_EQ(*db, straightforward_db(frame, c.kind));
  }
}

TEST(StftEngineTest, ConstantOneIsZeroDbAtDcOnly) {
  // With a rectangular window, all-ones puts all power at DC: power 1, so 0 dB.
  const std::vector<float> db = one_frame(std::vector<float>(1024, 1.0F), WindowKind::Rectangular);
  ASSERT_EQ(db.size(), 513U);
  EXPECT_NEAR(db[0], 0.0F, 1e-5F);  // DC has no mirrored twin: +6.02 dB would be wrong
  for (std::size_t k = 1; k < db.size(); ++k) EXPECT_LT(db[k], -100.0F) << "bin " << k;
}

// 37 whole cycles in 1024 samples put the sine exactly on bin 37, so the rectangular window leaks
// nothing. The ×4 doubling makes amplitude 1 read 0 dBFS.
TEST(StftEngineTest, BinCentredFullScaleSineIsZeroDbfsAtItsBin) {
  constexpr std::size_t n = 1024;
  constexpr std::size_t bin = 37;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * double(bin * i) / double(n)));
  }
  const std::vector<float> db = one_frame(x, WindowKind::Rectangular);
  ASSERT_EQ(db.size(), n / 2 + 1);
  EXPECT_NEAR(db[bin], 0.0F, 1e-3F);
  for (std::size_t k = 0; k < db.size(); ++k) {
    if (k != bin) {
      EXPECT_LT(db[k], -100.0F) << "bin " << k;
    }
  }
}

TEST(StftEngineTest, AlternatingSignIsZeroDbAtTheLastBin) {
  std::vector<float> x(1024);
  // Alternating ±1 is a cosine at Nyquist, bin 512 of 513, which like DC has no mirrored bin.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 2 == 0 ? 1.0F : -1.0F;
  const std::vector<float> db = one_frame(x, WindowKind::Rectangular);
  ASSERT_EQ(db.size(), 513U);
  EXPECT_NEAR(db.back(), 0.0F, 1e-5F);  // not doubled
  for (std::size_t k = 0; k + 1 < db.size(); ++k) EXPECT_LT(db[k], -100.0F) << "bin " << k;
}

TEST(StftEngineTest, SilenceAndNanSitOnTheFloor) {
  const float floor_db = 10.0F * std::log10(1e-20F);
  EXPECT_NEAR(floor_db, -200.0F, 1e-4F);

  // For each window kind, all-zero input, and noise with a single NaN sample, must put every one
  // of the 1025 bins exactly on the floor.
  for (const WindowKind kind : WindowKind::all()) {
    SCOPED_TRACE(kind.display_name());
    EXPECT_EQ(one_frame(std::vector<float>(2048, 0.0F), kind), std::vector<float>(1025, floor_db));
    std::vector<float> with_nan = noise(2048, 6);
    with_nan[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(one_frame(with_nan, kind), std::vector<float>(1025, floor_db));
  }
}

TEST(StftEngineTest, OutputHasHalfTheSizePlusOneBins) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1024, 513}, {2048, 1025}, {4096, 2049}, {8192, 4097}, {16384, 8193}, {1000, 501}, {7, 4},
  };
  for (const auto& [fft_size, bins] : cases) {
    SCOPED_TRACE(fft_size);
    // Stereo 2·fft_size floats make fft_size mono samples, exactly one frame. Odd sizes round
    // down: 7 / 2 + 1 = 4 bins, 1000 / 2 + 1 = 501.
    StftEngine engine(fft_size, fft_size / 2 + 1, kRate, 2, WindowKind::Hann);
    EXPECT_EQ(engine.fft_size(), fft_size);
    engine.push_interleaved(noise(2 * fft_size, 7));
    const auto db = engine.take_latest_db();
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->size(), bins);
  }
}

TEST(StftEngineTest, WorksThroughTheSinkInterfaceAndAfterAMove) {
  StftEngine engine(512, 128, kRate, 1, WindowKind::Hamming);
  // 500 samples before the move and 12 after make 512, so the first frame completes only if the
  // history survives the move.
  engine.push_interleaved(noise(500, 8));
  StftEngine moved(std::move(engine));
  moved.push_interleaved(noise(12, 9));
  FftFrameSink& sink = moved;
  EXPECT_TRUE(sink.take_latest_db().has_value());
  EXPECT_FALSE(sink.take_latest_db().has_value());

  StftEngine other(64, 64, kRate, 1, WindowKind::Hann);
  // After move-assignment over a 64-point engine, size, hop and history come from the moved
  // engine; 128 more samples (one hop) give a 257-bin frame.
  other = std::move(moved);
  EXPECT_EQ(other.fft_size(), 512U);
  EXPECT_EQ(other.hop(), 128U);
  other.push_interleaved(noise(128, 10));
  const auto db = other.take_latest_db();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->size(), 257U);
}

// Engine construction and use run on six threads at once, and each spectrum must match the
// single-thread one exactly.
TEST(StftEngineTest, EnginesCanBeMadeOnManyThreadsAtOnce) {
  const std::size_t sizes[] = {1024, 2048, 4096, 1000, 8192, 16384};
  const std::vector<float> x = noise(2 * 16384, 11);

  // Spectra made on this thread alone are the reference.
  std::vector<std::vector<float>> expected;
  for (const std::size_t n : sizes) {
    StftEngine engine(n, n, kRate, 1, WindowKind::Kaiser);
    engine.push_interleaved(std::span<const float>(x).first(n));
    expected.push_back(*engine.take_latest_db());
  }

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  // Each thread counts into its own element, so no two threads write the same int.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // (t + round) % 6 makes the threads pick different sizes within a round.
        const std::size_t which = static_cast<std::size_t>(t + round) % std::size(sizes);
        const std::size_t n = sizes[which];
        StftEngine engine(n, n, kRate, 1, WindowKind::Kaiser);
        engine.push_interleaved(std::span<const float>(x).first(n));
        const auto db = engine.take_latest_db();
        if (!db || *db != expected[which]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace

namespace {

// Sine of amplitude 0.5. offset continues the phase, so consecutive calls join into one unbroken
// signal.
std::vector<float> sine(std::size_t n, double frequency, double rate, std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency *
                                               static_cast<double>(i + offset) / rate));
  }
  return out;
}

}  // namespace

TEST(StftEngineContinueTest, ASmallerEngineShowsTheNewestSamplesAtOnce) {
  // previous sees 8492 samples, far more than its history, so its newest 4096 are all signal.
  const auto input = sine(8192 + 300, 1000.0, 48000.0);
  StftEngine previous(4096, 1024, 48000, 1, WindowKind::Hann);
  previous.push_interleaved(input);
  ASSERT_TRUE(previous.take_latest_db().has_value());

  StftEngine next(1024, 256, 48000, 1, WindowKind::Blackman);
  next.continue_from(previous);
  const auto shown = next.take_latest_db();
  ASSERT_TRUE(shown.has_value());
  // The same frame a fresh engine computes from the newest 1024 samples.
  StftEngine fresh(1024, 1024, 48000, 1, WindowKind::Blackman);
  fresh.push_interleaved(std::span(input).last(1024));
  const auto expected = fresh.take_latest_db();
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*shown, *expected);

  // It goes on a hop at a time from there.
  const auto more = sine(255, 1000.0, 48000.0, input.size());
  // The hop counts from the handover: 255 samples give nothing, and the 256th completes a frame.
  next.push_interleaved(more);
  EXPECT_FALSE(next.take_latest_db().has_value());
  next.push_interleaved(sine(1, 1000.0, 48000.0, input.size() + 255));
  EXPECT_TRUE(next.take_latest_db().has_value());
}

TEST(StftEngineContinueTest, ALargerEngineStartsWithSilenceBeforeTheSamplesItWasGiven) {
  // previous keeps only its 1024-sample history, so the 4096-point engine gets 3072 zeros followed
  // by the last 1024 samples.
  const auto input = sine(4096, 1000.0, 48000.0);
  StftEngine previous(1024, 256, 48000, 1, WindowKind::Hann);
  previous.push_interleaved(input);

  StftEngine next(4096, 1024, 48000, 1, WindowKind::Hann);
  next.continue_from(previous);
  const auto shown = next.take_latest_db();
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->size(), 2049U);
  std::vector<float> padded(4096, 0.0F);
  std::copy(input.end() - 1024, input.end(), padded.end() - 1024);
  StftEngine fresh(4096, 4096, 48000, 1, WindowKind::Hann);
  fresh.push_interleaved(padded);
  EXPECT_EQ(*shown, *fresh.take_latest_db());
}

TEST(StftEngineContinueTest, BeforeAWholeHistoryNothingIsShownAndFillingGoesOn) {
  StftEngine previous(1024, 256, 48000, 1, WindowKind::Hann);
  // Only 600 samples, fewer than previous's 1024; continue_from carries just those 600.
  previous.push_interleaved(sine(600, 1000.0, 48000.0));
  StftEngine next(2048, 512, 48000, 1, WindowKind::Hann);
  next.continue_from(previous);
  EXPECT_FALSE(next.take_latest_db().has_value());
  // 600 + 1447 = 2047 samples, one short of a frame; the next sample completes it, and the result
  // must equal a fresh engine given the first 2048 samples.
  next.push_interleaved(sine(2048 - 601, 1000.0, 48000.0, 600));
  EXPECT_FALSE(next.take_latest_db().has_value());
  next.push_interleaved(sine(1, 1000.0, 48000.0, 2047));
  const auto first = next.take_latest_db();
  ASSERT_TRUE(first.has_value());
  StftEngine fresh(2048, 512, 48000, 1, WindowKind::Hann);
  fresh.push_interleaved(sine(2048, 1000.0, 48000.0));
  EXPECT_EQ(*first, *fresh.take_latest_db());
}
