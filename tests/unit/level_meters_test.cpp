// The per-channel meters: RMS over 300 ms, the peak mark's 2 s hold, clipped samples per
// channel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/level_meters.hpp"

namespace velarion::dsp {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr float kInf = std::numeric_limits<float>::infinity();

// `seconds` of stereo frames: a 1 kHz sine of peak `left` on the left, `right` on the right.
std::vector<float> stereo_sine(double seconds, double left, double right) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out;
  out.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate);
    out.push_back(static_cast<float>(left * x));
    out.push_back(static_cast<float>(right * x));
  }
  return out;
}

void feed(LevelMeters& meters, const std::vector<float>& samples, std::size_t block_frames) {
  const std::size_t step = block_frames * meters.channels();
  for (std::size_t at = 0; at < samples.size(); at += step) {
    meters.push_interleaved(std::span(samples).subspan(at, std::min(step, samples.size() - at)));
  }
}

TEST(LevelMeters, ASineOnTheLeftOnlyReadsItsRmsAndPeakThereAndNothingOnTheRight) {
  const double minus6 = std::pow(10.0, -6.0 / 20.0);
  // Blocks of odd sizes, so segments close in the middle of a block.
  for (const std::size_t block : {1u, 441u, 4096u, 48000u}) {
    LevelMeters meters(kRate, 2);
    feed(meters, stereo_sine(1.0, minus6, 0.0), block);
    const auto levels = meters.levels();
    ASSERT_EQ(levels.size(), 2u);
    // A sine's RMS is 3.01 dB under its peak.
    EXPECT_NEAR(levels[0].rms_db, -9.0, 0.05) << block;
    EXPECT_NEAR(levels[0].peak_db, -6.0, 0.05) << block;
    EXPECT_EQ(levels[0].clipped, 0u);
    EXPECT_EQ(levels[1].rms_db, -kInf);
    EXPECT_EQ(levels[1].peak_db, -kInf);
    EXPECT_EQ(levels[1].clipped, 0u);
  }
}

TEST(LevelMeters, TheRmsCoversTheLast300Milliseconds) {
  LevelMeters meters(kRate, 1);
  std::vector<float> loud(kRate / 2, 0.5F);  // 0.5 s of DC at -6.02 dB
  meters.push_interleaved(loud);
  EXPECT_NEAR(meters.levels()[0].rms_db, -6.02, 0.01);
  // 150 ms of silence: half the window is still loud, 3 dB lower.
  meters.push_interleaved(std::vector<float>(kRate * 15 / 100, 0.0F));
  EXPECT_NEAR(meters.levels()[0].rms_db, -6.02 - 3.01, 0.01);
  // 300 ms of silence in all: nothing left.
  meters.push_interleaved(std::vector<float>(kRate * 15 / 100, 0.0F));
  EXPECT_EQ(meters.levels()[0].rms_db, -kInf);
}

TEST(LevelMeters, BeforeTheFirstSegmentClosesTheOpenOneIsRead) {
  LevelMeters meters(kRate, 1);
  EXPECT_EQ(meters.levels()[0].rms_db, -kInf);
  meters.push_interleaved(std::vector<float>(100, 0.25F));
  EXPECT_NEAR(meters.levels()[0].rms_db, -12.04, 0.01);
  EXPECT_NEAR(meters.levels()[0].peak_db, -12.04, 0.01);
}

TEST(LevelMeters, ThePeakMarkHoldsTwoSecondsThenFallsToTheNewestPeak) {
  LevelMeters meters(kRate, 1);
  std::vector<float> burst(kRate / 100, 0.0F);
  burst[10] = -0.5F;
  meters.push_interleaved(burst);
  const std::vector<float> quiet(kRate / 100, 0.01F);            // -40 dB, 10 ms at a time
  for (int i = 0; i < 195; ++i) meters.push_interleaved(quiet);  // 1.95 s later
  EXPECT_NEAR(meters.levels()[0].peak_db, -6.02, 0.01);
  for (int i = 0; i < 10; ++i) meters.push_interleaved(quiet);  // 2.05 s later
  EXPECT_NEAR(meters.levels()[0].peak_db, -40.0, 0.01);
  // A higher peak takes over at once.
  meters.push_interleaved(std::vector<float>{0.9F});
  EXPECT_NEAR(meters.levels()[0].peak_db, 20.0 * std::log10(0.9), 0.01);
}

TEST(LevelMeters, ClippedSamplesAreCountedPerChannelAsTheCallbacksCountThem) {
  LevelMeters meters(kRate, 3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  meters.push_interleaved(std::vector<float>{1.0F, 0.999F, nan,    // frame 1
                                             -1.5F, -0.5F, kInf,   // frame 2
                                             0.2F, 0.0F, -kInf});  // frame 3
  const auto levels = meters.levels();
  EXPECT_EQ(levels[0].clipped, 2u);
  EXPECT_EQ(levels[1].clipped, 0u);
  EXPECT_EQ(levels[2].clipped, 2u);
  // An infinite sample reads as full scale, a NaN as silence: levels stay finite.
  EXPECT_FLOAT_EQ(levels[2].peak_db, 0.0F);
  EXPECT_TRUE(std::isfinite(levels[2].rms_db));
  EXPECT_NEAR(levels[0].peak_db, 20.0 * std::log10(1.5), 1e-4);
  // Counts only grow.
  meters.push_interleaved(std::vector<float>{1.0F, 0.0F, 0.0F});
  EXPECT_EQ(meters.levels()[0].clipped, 3u);
}

TEST(LevelMeters, EightChannelsAtHighRatesStayApart) {
  constexpr std::uint32_t kHigh = 192000;
  LevelMeters meters(kHigh, 8);
  std::vector<float> frames(kHigh / 2 * 8);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t ch = i % 8;
    frames[i] = static_cast<float>(ch) / 8.0F;  // DC of a different level per channel
  }
  meters.push_interleaved(frames);
  const auto levels = meters.levels();
  ASSERT_EQ(levels.size(), 8u);
  EXPECT_EQ(levels[0].rms_db, -kInf);
  for (std::size_t ch = 1; ch < 8; ++ch) {
    EXPECT_NEAR(levels[ch].rms_db, 20.0 * std::log10(static_cast<double>(ch) / 8.0), 0.01) << ch;
  }
}

}  // namespace
}  // namespace velarion::dsp
