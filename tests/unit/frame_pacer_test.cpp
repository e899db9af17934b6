// Frames due a fixed interval after the previous frame's start.
#include "app/frame_pacer.hpp"

#include <gtest/gtest.h>

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

TEST(FramePacer, TheFirstFrameIsDueAtOnce) {
  const FramePacer pacer;
  EXPECT_EQ(pacer.wait(Clock::now()), Clock::duration::zero());
}

TEST(FramePacer, TheTimeAFrameTookComesOffTheWait) {
  FramePacer pacer;
  const Clock::time_point start{1s};
  pacer.frame_started(start);
  EXPECT_EQ(pacer.wait(start), 33ms);
  EXPECT_EQ(pacer.wait(start + 20ms), 13ms);  // a frame that took 20 ms
  EXPECT_EQ(pacer.wait(start + 33ms), Clock::duration::zero());
  EXPECT_EQ(pacer.wait(start + 50ms), Clock::duration::zero());  // late: at once
}

TEST(FramePacer, FramesStartedOnTimeRunAtThirtyAndAThirdASecond) {
  FramePacer pacer;
  Clock::time_point now{};
  int frames = 0;
  // Frames that take 25 ms each, the loop sleeping exactly as told, for one second.
  while (now < Clock::time_point{1s}) {
    now += pacer.wait(now);
    pacer.frame_started(now);
    ++frames;
    now += 25ms;
  }
  EXPECT_EQ(frames, 31);  // starts at 0, 33, ..., 990 ms
}

}  // namespace
}  // namespace velarion::app
