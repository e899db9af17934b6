// What a capture thread reports about its stream besides samples: a text it may not format or
// print itself (the stream ended, a warning), and audio lost before it reached the ring.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velarion::backend {

// One text a real-time thread hands to the UI thread: the first report wins and is copied into
// fixed storage (cut at kCapacity bytes), later ones only count. Reporting never allocates,
// locks or waits; reading is for the UI thread.
class ReportCell {
 public:
  static constexpr std::size_t kCapacity = 256;

  void report(std::string_view text) noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
    length_ = std::min(text.size(), kCapacity);
    std::memcpy(text_, text.data(), length_);
    state_.store(kReady, std::memory_order_release);
  }
  // Whether a report came since the last reset (its text may still be being copied).
  bool raised() const noexcept { return count_.load(std::memory_order_relaxed) != 0; }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // The first text, once it is complete.
  std::optional<std::string> text() const {
    if (state_.load(std::memory_order_acquire) != kReady) return std::nullopt;
    return std::string(text_, length_);
  }
  // Only while no stream can report.
  void reset() noexcept {
    count_.store(0, std::memory_order_relaxed);
    length_ = 0;
    state_.store(kEmpty, std::memory_order_release);
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::atomic<std::uint64_t> count_{0};
  char text_[kCapacity] = {};
  std::size_t length_ = 0;
};

// Finds audio a source lost before it reached us (a process that was stopped or starved, a
// server that dropped what it buffered) by comparing the frames received with the time that
// passed, for sources that deliver continuously. Called once per block on the capture thread;
// arithmetic only.
//
// The lag of the stream (time passed less audio received) settles at its buffering latency and
// wanders by a block. The smallest lag seen is the reference; a gap is a rise of the lag above it
// by more than kGapTolerance plus kDriftTolerance of the time since the start, the allowance for a
// device clock that runs slow against ours (devices stay within 0.01 %). Right after a stall the
// source usually hands over what it kept in a burst, so a gap is only counted once the lag has
// stopped falling for kSettleTime: what is left then is what was lost.
class GapDetector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kGapTolerance = 0.2;     // seconds
  static constexpr double kDriftTolerance = 2e-3;  // of the time since the start
  static constexpr double kSettleTime = 0.3;       // seconds
  static constexpr double kFallStep = 0.005;       // a fall smaller than this is jitter

  struct Gap {
    double seconds = 0.0;
  };

  void set_rate(std::uint32_t frames_per_second) noexcept { rate_ = frames_per_second; }

  // A block of `frames` frames arrived at `now`; a gap found with it is returned.
  std::optional<Gap> on_block(Clock::time_point now, std::uint64_t frames) noexcept {
    if (rate_ == 0) return std::nullopt;
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    received_ += frames;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double lag = elapsed - static_cast<double>(received_) / rate_;
    if (!suspect_) {
      if (lag < reference_) reference_ = lag;
      if (lag - reference_ > tolerance(elapsed)) {
        suspect_ = true;
        low_ = lag;
        low_at_ = elapsed;
      }
      return std::nullopt;
    }
    if (lag < low_ - kFallStep) {
      low_ = lag;
      low_at_ = elapsed;
    } else if (lag < low_) {
      low_ = lag;
    }
    if (low_ - reference_ <= tolerance(elapsed)) {
      // Everything came back: the source only held it for a while.
      suspect_ = false;
      reference_ = std::min(reference_, low_);
      return std::nullopt;
    }
    if (elapsed - low_at_ < kSettleTime) return std::nullopt;
    const Gap gap{low_ - reference_};
    reference_ = low_;
    suspect_ = false;
    return gap;
  }

 private:
  static double tolerance(double elapsed) noexcept {
    return kGapTolerance + kDriftTolerance * elapsed;
  }

  std::uint32_t rate_ = 0;
  bool started_ = false;
  Clock::time_point start_{};
  std::uint64_t received_ = 0;
  double reference_ = 1e300;
  bool suspect_ = false;
  double low_ = 0.0;
  double low_at_ = 0.0;
};

}  // namespace velarion::backend
