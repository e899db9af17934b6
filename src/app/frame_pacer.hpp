// When the next frame is due, and whether it must reach the window: at the frame rate while
// recording or just after input, otherwise rarely.
#pragma once

#include <chrono>

namespace velarion::app {

// One frame every 33 ms gives the plots and meters about 30 frames a second.
inline constexpr std::chrono::milliseconds kFrameInterval{33};
// With nothing recording and no input, a frame every 250 ms is enough for a status or a device
// list that changed on its own to show.
inline constexpr std::chrono::milliseconds kIdleFrameInterval{250};
// Frames drawn at the frame rate after input, so the toolkit settles (hover highlights, popups
// that open, widgets that follow the pointer).
inline constexpr int kSettleFrames = 3;

// Frames are due `interval` after the previous frame started, so the time a frame takes is
// taken off the wait that follows it instead of being added to the period. While idle (not
// busy, no frames owed to input) the interval is `idle_interval`.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval = kFrameInterval,
                      Clock::duration idle_interval = kIdleFrameInterval)
      : interval_(interval), idle_interval_(idle_interval) {}

  // Input arrived: the next kSettleFrames frames come at the frame rate and are all shown.
  void input_arrived() { owed_ = kSettleFrames; }

  // A frame starts now; `busy` (a recording runs) keeps the frame rate up.
  void frame_started(Clock::time_point now, bool busy = true) {
    last_start_ = now;
    started_ = true;
    busy_ = busy;
    settling_ = owed_ > 0;
    if (settling_) --owed_;
  }

  // How long to wait from `now` until the next frame is due; zero when it is due already
  // (also before the first frame).
  Clock::duration wait(Clock::time_point now) const {
    if (!started_) return Clock::duration::zero();
    const Clock::time_point due = last_start_ + (busy_ || owed_ > 0 ? interval_ : idle_interval_);
    return due > now ? due - now : Clock::duration::zero();
  }

  // Whether the frame that started must reach the window even when it looks the same as the
  // last one shown: while busy and while settling after input.
  bool must_present() const { return busy_ || settling_; }

 private:
  Clock::duration interval_;
  Clock::duration idle_interval_;
  Clock::time_point last_start_{};
  bool started_ = false;
  bool busy_ = false;
  bool settling_ = false;
  int owed_ = 0;
};

}  // namespace velarion::app
