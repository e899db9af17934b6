// True peak (dBTP) of interleaved frames: the highest level between the samples, found by
// interpolating around the samples that could lead to it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velarion::dsp {

// Oversamples 4 times below 96 kHz, twice below 192 kHz, not at all from there on, with a
// 12-tap windowed-sinc interpolator per phase. Only around the local maxima of |x| that reach
// at least half the highest level found so far is the signal interpolated: the peak between
// samples lies next to such a maximum, and one under half the peak cannot bring a new one.
class TruePeakMeter {
 public:
  TruePeakMeter(std::uint32_t sample_rate, std::uint16_t channels);

  // Whole frames of finite samples.
  void push_interleaved(std::span<const float> samples);
  // The highest level so far of all channels, linear (0 for silence).
  double peak() const { return peak_; }
  int factor() const { return factor_; }

 private:
  static constexpr int kTaps = 12;  // per phase: samples n-5 .. n+6
  static constexpr int kKeep = 13;  // samples kept from one block for the next
  static constexpr int kMaxFactor = 4;

  // The interpolated value at n + phase / factor_.
  double at(const float* x, int phase) const;

  int factor_;
  std::uint16_t channels_;
  std::array<std::array<double, kTaps>, kMaxFactor> kernel_{};
  std::vector<std::vector<float>> buffers_;  // per channel: the kept samples, then the block
  double peak_ = 0.0;
};

}  // namespace velarion::dsp
