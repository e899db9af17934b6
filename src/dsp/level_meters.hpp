// Per-channel level meters: RMS over 300 ms, a peak that holds 2 s, and full-scale samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velarion::dsp {

// What one channel's meter shows. Levels in dBFS; -infinity for silence.
struct ChannelLevel {
  float rms_db;
  float peak_db;
  std::uint64_t clipped = 0;  // samples at or beyond full scale since the meters started
  bool operator==(const ChannelLevel&) const = default;
};

inline constexpr double kRmsWindowSeconds = 0.3;
inline constexpr double kPeakHoldSeconds = 2.0;

// Meters for interleaved frames. The RMS window moves in steps of 10 ms (a segment); the peak
// mark shows the highest sample of the last 2 s at least, then falls to the newest segment's.
// A sample counts as clipped as the capture callbacks count it: |x| >= 1 or infinite; a NaN
// counts as silence, an infinite sample as full scale.
class LevelMeters {
 public:
  LevelMeters(std::uint32_t sample_rate, std::uint16_t channels);

  // Whole frames only.
  void push_interleaved(std::span<const float> samples);
  // One level per channel.
  void read(std::span<ChannelLevel> out) const;
  std::vector<ChannelLevel> levels() const;

  std::uint16_t channels() const { return channels_; }

 private:
  struct Channel {
    double segment_sum = 0.0;   // squares of the open segment
    float segment_peak = 0.0f;  // highest |x| of the open segment
    std::vector<double> sums;   // squares of the last closed segments, a ring
    double window_sum = 0.0;    // their total
    float held_peak = 0.0f;
    std::uint64_t held_age = 0;  // frames since held_peak was set
    std::uint64_t clipped = 0;
  };
  void close_segment();
  // Add a run of frames to the open segment: as many as fill whole vectors (returns how many
  // frames that took), then the rest one sample at a time.
  std::size_t take_vectors(const float* p, std::size_t run);
  void take_each(const float* p, std::size_t run);

  static constexpr std::size_t kMaxVectors = 8;  // up to lcm(channels, 4) = 32 samples

  std::uint16_t channels_;
  std::size_t segment_frames_;
  std::size_t window_segments_;
  std::uint64_t hold_frames_;
  std::size_t open_frames_ = 0;  // frames in the open segment
  std::size_t closed_ = 0;       // closed segments in the ring (at most window_segments_)
  std::size_t next_ = 0;         // ring slot of the next closed segment
  std::vector<Channel> state_;
};

// 20 log10 of a linear level; -infinity for 0.
float level_db(double linear);

}  // namespace velarion::dsp
