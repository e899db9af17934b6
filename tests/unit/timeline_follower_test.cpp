// A source on its own clock, followed onto the take's timeline: clicks the source makes at
// known instants must land at those instants on the take's clock, within a millisecond, over an
// hour of simulated time, through a gap, and across a rate conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "dsp/timeline_follower.hpp"

namespace velarion::dsp {
namespace {

struct Scenario {
  double take_rate = 16000;
  double source_nominal_rate = 16000;
  double clock_error_ppm = 0;  // the source's clock against the take's
  double start_s = 0.0123;     // take time of the source's first frame
  double duration_s = 3600;
  double click_every_s = 10;         // on the source's own clock
  std::optional<double> gap_from_s;  // the source delivers nothing from here …
  double gap_length_s = 0;           // … for this long (its clock goes on)
  double jitter_s = 0.0005;          // of the block times, either way
};

struct Result {
  std::vector<double> expected_s;  // take time of each click that should be there
  std::vector<double> found_s;     // where the follower put them
  TimelineFollower::Figures figures;
  std::uint64_t frames = 0;
  std::vector<double> clicks_in_gap;
};

// Peaks above half scale, one per click (the largest sample of each cluster).
void collect_clicks(const std::vector<float>& out, std::uint64_t first_frame, double rate,
                    std::vector<double>& found) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::abs(out[i]) < 0.4F) continue;
    const double at = static_cast<double>(first_frame + i) / rate;
    if (!found.empty() && at - found.back() < 0.05) continue;
    // The largest sample of the next few.
    std::size_t best = i;
    for (std::size_t j = i; j < std::min(out.size(), i + 8); ++j) {
      if (std::abs(out[j]) > std::abs(out[best])) best = j;
    }
    found.push_back(static_cast<double>(first_frame + best) / rate);
  }
}

Result run(const Scenario& s) {
  TimelineFollower follower(1, s.source_nominal_rate, s.take_rate);
  const double source_rate = s.source_nominal_rate * (1 + s.clock_error_ppm * 1e-6);
  const std::size_t block = static_cast<std::size_t>(s.source_nominal_rate / 100);  // 10 ms
  const double latency_s = 0.020;
  const double margin_s = 0.200;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-s.jitter_s, s.jitter_s);

  Result result;
  const auto click_index = [&](std::uint64_t m) {
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(m) * s.click_every_s * source_rate));
  };
  std::uint64_t next_click = 1;
  std::uint64_t source_frame = 0;
  std::vector<float> samples(block);
  std::vector<float> out;
  for (double now = 0; now < s.duration_s; now += 0.010) {
    // Every block whose last frame was captured (and delivered) by now.
    for (;;) {
      const double first_s = s.start_s + static_cast<double>(source_frame) / source_rate;
      const double arrives_s = first_s + static_cast<double>(block) / source_rate + latency_s;
      if (arrives_s > now) break;
      const bool in_gap =
          s.gap_from_s && first_s >= *s.gap_from_s && first_s < *s.gap_from_s + s.gap_length_s;
      std::fill(samples.begin(), samples.end(), 0.0F);
      for (std::uint64_t m = next_click;; ++m) {
        const std::uint64_t at = click_index(m);
        if (at >= source_frame + block) break;
        samples[at - source_frame] = 1.0F;
        next_click = m + 1;
        if (!in_gap) result.expected_s.push_back(s.start_s + static_cast<double>(at) / source_rate);
      }
      if (!in_gap) follower.push(samples, first_s + jitter(random));
      source_frame += block;
    }
    const double until_s = now - margin_s;
    if (until_s <= 0) continue;
    const std::uint64_t first = follower.pulled_frames();
    out.clear();
    follower.pull(static_cast<std::uint64_t>(until_s * s.take_rate), out);
    collect_clicks(out, first, s.take_rate, result.found_s);
  }
  result.frames = follower.pulled_frames();
  // Clicks delivered but not yet handed out when the run stops are not looked for.
  const double end_s = static_cast<double>(result.frames) / s.take_rate;
  while (!result.expected_s.empty() && result.expected_s.back() >= end_s - 0.01) {
    result.expected_s.pop_back();
  }
  result.figures = follower.figures();
  return result;
}

void expect_in_step(const Result& r, double tolerance_s) {
  ASSERT_EQ(r.found_s.size(), r.expected_s.size());
  double worst = 0;
  for (std::size_t i = 0; i < r.expected_s.size(); ++i) {
    const double off = r.found_s[i] - r.expected_s[i];
    worst = std::max(worst, std::abs(off));
    EXPECT_LE(std::abs(off), tolerance_s)
        << "click " << i << " at " << r.expected_s[i] << " s landed " << off * 1e3 << " ms off";
  }
  ::testing::Test::RecordProperty("worst_offset_ms", std::to_string(worst * 1e3));
}

class ClockError : public ::testing::TestWithParam<double> {};

TEST_P(ClockError, AnHourOfASourceWhoseClockDriftsStaysWithinAMillisecond) {
  Scenario s;
  s.clock_error_ppm = GetParam();
  const Result r = run(s);
  expect_in_step(r, 0.001);
  EXPECT_EQ(r.figures.resyncs, 1U) << "steady drift must be steered, not jumped";
  EXPECT_NEAR(r.figures.measured_source_rate,
              s.source_nominal_rate * (1 + s.clock_error_ppm * 1e-6), s.source_nominal_rate * 5e-6);
  // The first frames before the source's first block are silence; nothing else is.
  EXPECT_NEAR(static_cast<double>(r.figures.filled_frames), s.start_s * s.take_rate,
              s.jitter_s * s.take_rate + 1);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, ClockError, ::testing::Values(200.0, -200.0));

TEST(TimelineFollower, ASourceThatPausesIsFilledWithSilenceAndResumesInStep) {
  Scenario s;
  s.duration_s = 120;
  s.clock_error_ppm = 150;
  s.click_every_s = 1;
  s.gap_from_s = 30.0;
  s.gap_length_s = 5.0;
  const Result r = run(s);
  expect_in_step(r, 0.001);
  // The gap is silence (no click of the source's paused stretch made it through: every click
  // found was expected), and the silence filled is the gap's length.
  const double filled_s = static_cast<double>(r.figures.filled_frames) / s.take_rate - s.start_s;
  EXPECT_NEAR(filled_s, 5.0, 0.02);
  EXPECT_EQ(r.figures.resyncs, 2U);
  // The timeline itself never stopped: the take's length is its clock's.
  EXPECT_NEAR(static_cast<double>(r.frames) / s.take_rate, s.duration_s - 0.2, 0.02);
}

TEST(TimelineFollower, ASourceOfAnotherRateIsConvertedAndKeptInStep) {
  Scenario s;
  s.take_rate = 48000;
  s.source_nominal_rate = 44100;
  s.clock_error_ppm = 80;
  s.duration_s = 300;
  const Result r = run(s);
  expect_in_step(r, 0.001);
  EXPECT_NEAR(r.figures.measured_source_rate, 44100 * (1 + 80e-6), 44100 * 5e-6);
}

TEST(TimelineFollower, FramesFromBeforeTheTakeAreLeftOut) {
  TimelineFollower follower(2, 48000, 48000);
  std::vector<float> block(480 * 2, 0.25F);
  // The first block's first half was captured before the take's first frame.
  for (int i = 0; i < 5; ++i) follower.push(block, -0.005 + 0.010 * i);
  std::vector<float> out;
  follower.pull(100, out);
  EXPECT_EQ(out.size(), 200U);
  EXPECT_EQ(follower.figures().dropped_frames, 240U);
  EXPECT_EQ(follower.figures().filled_frames, 0U);
}

}  // namespace
}  // namespace velarion::dsp
