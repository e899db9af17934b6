// True peak (dBTP) of interleaved frames: the highest level between the samples, found by
// oversampling with a polyphase interpolator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velarion::dsp {

// Oversamples 4 times below 96 kHz, twice below 192 kHz, not at all from there on, with a
// 12-tap windowed-sinc interpolator per phase. Every point between the samples is interpolated,
// except in stretches whose samples are too small for any of their interpolated points to reach
// the peak already found: an interpolated point is at most the sum of the phase's |taps| times
// the largest sample it is drawn from.
class TruePeakMeter {
 public:
  TruePeakMeter(std::uint32_t sample_rate, std::uint16_t channels);

  // Whole frames of finite samples.
  void push_interleaved(std::span<const float> samples);
  // The highest level so far of all channels, linear (0 for silence).
  double peak() const { return peak_; }
  int factor() const { return factor_; }

  static constexpr int kTaps = 12;  // per phase: samples n-5 .. n+6
  static constexpr int kMaxFactor = 4;
  static constexpr int kChunk = 32;  // points interpolated at a time

 private:
  static constexpr int kKeep = kTaps - 1;  // samples kept from one block for the next

  // Each channel's samples into its buffer, after the kept ones.
  void deinterleave(const float* samples, std::size_t frames);

  int factor_;
  std::uint16_t channels_;
  std::array<std::array<float, kTaps>, kMaxFactor> kernel_{};
  float gain_bound_ = 1.0f;                  // the largest sum of |taps| over the phases
  std::vector<std::vector<float>> buffers_;  // per channel: the kept samples, then the block
  std::vector<float> span_peaks_;            // the highest |x| of each kChunk samples
  double peak_ = 0.0;
};

}  // namespace velarion::dsp
