// When the next frame is due: a fixed interval after the start of the previous one.
#pragma once

#include <chrono>

namespace velarion::app {

// One frame every 33 ms gives the plots and meters about 30 frames a second.
inline constexpr std::chrono::milliseconds kFrameInterval{33};

// Frames are due `interval` after the previous frame started, so the time a frame takes is
// taken off the wait that follows it instead of being added to the period.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval = kFrameInterval) : interval_(interval) {}

  void frame_started(Clock::time_point now) {
    last_start_ = now;
    started_ = true;
  }

  // How long to wait from `now` until the next frame is due; zero when it is due already
  // (also before the first frame).
  Clock::duration wait(Clock::time_point now) const {
    if (!started_) return Clock::duration::zero();
    const Clock::time_point due = last_start_ + interval_;
    return due > now ? due - now : Clock::duration::zero();
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_start_{};
  bool started_ = false;
};

}  // namespace velarion::app
