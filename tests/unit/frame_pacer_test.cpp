// Frames due a fixed interval after the previous frame's start: the frame interval while busy
// or settling after input, the idle interval otherwise.
#include "app/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Each frame's decisions: busy (recording) or not, input before it or not.
struct Step {
  bool busy;
  bool input;
  Clock::duration expected_wait;  // from the frame's start
  bool expected_present;
};

TEST(FramePacer, IdleFramesComeRarelyAndNeedNotBeShownUntilInputOrARecording) {
  FramePacer pacer;
  const std::vector<Step> steps = {
      {false, false, kIdleFrameInterval, false},  // idle from the start
      {false, false, kIdleFrameInterval, false},
      {false, true, kFrameInterval, true},  // input: kSettleFrames frames at the frame rate
      {false, false, kFrameInterval, true},
      {false, false, kIdleFrameInterval, true},  // the last owed frame; idle after it
      {false, false, kIdleFrameInterval, false},
      {true, false, kFrameInterval, true},  // recording: every frame, at the frame rate
      {true, true, kFrameInterval, true},
      {true, false, kFrameInterval, true},
      {true, false, kFrameInterval, true},
      {false, false, kIdleFrameInterval, false},  // stopped (without input: from elsewhere)
  };
  Clock::time_point now{10s};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Step& step = steps[i];
    if (step.input) pacer.input_arrived();
    pacer.frame_started(now, step.busy);
    EXPECT_EQ(pacer.wait(now), step.expected_wait);
    EXPECT_EQ(pacer.must_present(), step.expected_present);
    now += step.expected_wait;
  }
}

TEST(FramePacer, InputWhileSettlingStartsTheSettlingAgain) {
  FramePacer pacer;
  Clock::time_point now{};
  pacer.input_arrived();
  pacer.frame_started(now, false);
  pacer.frame_started(now += kFrameInterval, false);
  pacer.input_arrived();  // before the last owed frame
  int settling = 0;
  for (int i = 0; i < 10; ++i) {
    pacer.frame_started(now += kFrameInterval, false);
    if (pacer.must_present()) ++settling;
  }
  EXPECT_EQ(settling, kSettleFrames);
  EXPECT_EQ(pacer.wait(now), kIdleFrameInterval);
}

}  // namespace
}  // namespace velarion::app
