// Puts a source whose clock is not the take's onto the take's timeline. The first source of a
// take is its clock; every other source's blocks arrive with the take-clock time of their first
// frame (from the sound server's stream timing, or arrival time less the reported latency).
// The follower measures the source's rate against the take's clock from those times, resamples
// the source to follow it (libsoxr's variable-rate mode), and hands out the take's timeline
// frame by frame: the source in step, silence where the source has delivered nothing.
//
// One thread only (the recording worker): push() and pull() are not safe against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velarion::dsp {

class TimelineFollower {
 public:
  struct Figures {
    // Frames of silence the timeline got where the source had nothing (gaps, a late start).
    std::uint64_t filled_frames = 0;
    // Source frames left out because they fell on a stretch already handed out, or before the
    // take's start.
    std::uint64_t dropped_frames = 0;
    // Source frames per second of the take's clock, as measured (0 until measured).
    double measured_source_rate = 0.0;
    // Times the follower started over in step after a gap or a jump in the source's times.
    std::uint32_t resyncs = 0;
  };

  // `source_rate` is the source's nominal rate and `take_rate` the take's; `channels` the
  // source's channel count (interleaved).
  TimelineFollower(unsigned channels, double source_rate, double take_rate);
  ~TimelineFollower();
  TimelineFollower(const TimelineFollower&) = delete;
  TimelineFollower& operator=(const TimelineFollower&) = delete;

  // A block from the source (interleaved, whole frames) whose first frame was captured at
  // `take_time_s` seconds on the take's clock (0 = the take's first frame).
  void push(std::span<const float> interleaved, double take_time_s);

  // Appends the take's timeline from the last pulled position up to frame `end_frame`
  // (exclusive) to `out`, interleaved; a stretch the source has not delivered yet is silence
  // and stays silence (its late frames are dropped). Call with a position far enough behind
  // the take's clock for the source's latency.
  void pull(std::uint64_t end_frame, std::vector<float>& out);

  // The next frame pull() hands out.
  std::uint64_t pulled_frames() const { return read_pos_; }
  Figures figures() const;

 private:
  void resync(double take_time_s);
  void resample(std::span<const float> interleaved);
  void steer();

  struct Rate;
  struct Resampler;
  unsigned channels_;
  double source_rate_;
  double take_rate_;
  std::unique_ptr<Rate> rate_;
  std::unique_ptr<Resampler> resampler_;

  // The resampled frames not yet pulled; fifo_[0] is at take frame read_pos_.
  std::vector<float> fifo_;
  std::size_t fifo_head_ = 0;  // in samples
  std::uint64_t read_pos_ = 0;
  // Take frame of the next resampled frame.
  std::uint64_t write_pos_ = 0;
  // Source frames given to the resampler since the last resync.
  double source_frames_in_ = 0.0;
  // The source frame (since the last resync) that the next resampled frame is made from.
  double source_frames_out_ = 0.0;
  double ratio_ = 1.0;
  bool started_ = false;
  std::vector<float> scratch_;
  Figures figures_;
};

}  // namespace velarion::dsp
