// The capture thread's reports: the fault cell, and the gap detector on scripted block timings.
#include "backend/stream_health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace velarion::backend {
namespace {

using Clock = GapDetector::Clock;
using namespace std::chrono_literals;

TEST(ReportCell, KeepsTheFirstTextCountsEveryReportAndResets) {
  ReportCell cell;
  EXPECT_FALSE(cell.raised());
  EXPECT_EQ(cell.text(), std::nullopt);
  cell.report("unrecoverable streaming failure");
  cell.report("a later error");
  EXPECT_TRUE(cell.raised());
  EXPECT_EQ(cell.count(), 2U);
  EXPECT_EQ(cell.text(), "unrecoverable streaming failure");
  cell.reset();
  EXPECT_FALSE(cell.raised());
  EXPECT_EQ(cell.text(), std::nullopt);
  const std::string long_text(1000, 'x');
  cell.report(long_text);
  EXPECT_EQ(cell.text(), std::string(ReportCell::kCapacity, 'x'));
}

TEST(ReportCell, ReportsFromManyThreadsLeaveOneWholeText) {
  ReportCell cell;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cell, t] {
      const std::string text(100, static_cast<char>('a' + t));
      for (int i = 0; i < 1000; ++i) cell.report(text);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cell.count(), 4000U);
  const auto text = cell.text();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(100, text->front()));
}

// A scripted source: blocks of `block` seconds at 48 kHz, each arriving `latency` after its audio
// ended, times relative to a fixed start.
class ScriptedSource {
 public:
  explicit ScriptedSource(double drift = 0.0) : drift_(drift) {}
  // Delivers audio up to `until` seconds of source time, on time; returns gaps found.
  std::vector<double> run_until(double until) {
    std::vector<double> found;
    while (audio_ + kBlock <= until + 1e-9) {
      audio_ += kBlock;
      deliver(kBlockFrames, audio_ * (1.0 + drift_) + kLatency, found);
    }
    return found;
  }
  // The process stops for `seconds`; the source keeps the last `kept` seconds of what it captured
  // meanwhile and hands them over in a burst at resumption (each block a millisecond apart).
  std::vector<double> freeze(double seconds, double kept) {
    std::vector<double> found;
    const double resume = audio_ + seconds;
    const double lost = seconds - kept;
    audio_ += lost;  // never delivered
    lost_total += lost;
    double now = resume + kLatency;
    while (audio_ + kBlock <= resume + 1e-9) {
      audio_ += kBlock;
      now += 0.001;
      deliver(kBlockFrames, now, found);
    }
    return found;
  }
  double lost_total = 0.0;

 private:
  static constexpr double kBlock = 0.02;
  static constexpr std::uint64_t kBlockFrames = 960;
  static constexpr double kLatency = 0.03;

  void deliver(std::uint64_t frames, double at, std::vector<double>& found) {
    // Lag would run back if the burst outran the clock: a block never arrives before its audio.
    at = std::max(at, last_at_);
    last_at_ = at;
    const auto when =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
    if (auto gap = detector_.on_block(when, frames)) found.push_back(gap->seconds);
  }

  GapDetector detector_ = [] {
    GapDetector d;
    d.set_rate(48000);
    return d;
  }();
  Clock::time_point start_ = Clock::time_point{} + 1000s;
  double audio_ = 0.0;
  double last_at_ = 0.0;
  double drift_;
};

TEST(GapDetector, AnUndisturbedTenMinuteTakeHasNoGap) {
  for (const double drift : {0.0, 1e-4, -1e-4}) {  // a device clock 0.01 % slow or fast
    ScriptedSource source(drift);
    EXPECT_TRUE(source.run_until(600.0).empty()) << "drift " << drift;
  }
}

TEST(GapDetector, AFrozenProcessReportsWhatTheSourceCouldNotKeep) {
  ScriptedSource source;
  ASSERT_TRUE(source.run_until(5.0).empty());
  EXPECT_TRUE(source.freeze(30.0, 25.34).empty()) << "counted before the burst settled";
  const auto found = source.run_until(40.0);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_NEAR(found[0], 4.66, 0.03);
  // Counted once: the take goes on without further gaps.
  EXPECT_TRUE(source.run_until(100.0).empty());
}

TEST(GapDetector, AStallWhoseAudioAllCameBackIsNoGap) {
  ScriptedSource source;
  ASSERT_TRUE(source.run_until(5.0).empty());
  EXPECT_TRUE(source.freeze(3.0, 3.0).empty());
  EXPECT_TRUE(source.run_until(20.0).empty());
}

TEST(GapDetector, ShortHiccupsUnderTheToleranceAreNotGaps) {
  ScriptedSource source;
  ASSERT_TRUE(source.run_until(5.0).empty());
  EXPECT_TRUE(source.freeze(0.5, 0.35).empty());  // 0.15 s lost: within the tolerance
  EXPECT_TRUE(source.run_until(20.0).empty());
}

TEST(GapDetector, TwoFreezesAreTwoGaps) {
  ScriptedSource source;
  ASSERT_TRUE(source.run_until(5.0).empty());
  source.freeze(10.0, 9.0);
  auto first = source.run_until(20.0);
  source.freeze(5.0, 3.0);
  auto second = source.run_until(40.0);
  ASSERT_EQ(first.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_NEAR(first[0], 1.0, 0.03);
  EXPECT_NEAR(second[0], 2.0, 0.03);
}

TEST(GapDetector, WithoutARateItStaysSilent) {
  GapDetector detector;
  EXPECT_FALSE(detector.on_block(Clock::now(), 960).has_value());
  EXPECT_FALSE(detector.on_block(Clock::now() + 60s, 960).has_value());
}

}  // namespace
}  // namespace velarion::backend
