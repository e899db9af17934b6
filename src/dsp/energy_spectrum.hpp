// The power spectrum of a whole signal, for band levels over a file of any length.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velarion::dsp {

// Averages the power spectra of segments of one channel: a power-complementary window, segments
// overlapping by half, so the squared windows of the two segments over any sample add up to exactly
// one; the signal is padded with half a segment of silence before its start and after its end. So
// every sample counts the same, and the bins together hold the signal's whole energy: the sum
// of power() is its mean square (Parseval, up to rounding). One-sided: bin k at
// k * sample_rate / segment, 0 ... segment/2.
class EnergySpectrum {
 public:
  // A power of two whose bins are at most 0.75 Hz apart at `sample_rate` (65536 at 44.1 and
  // 48 kHz): the 20 Hz third-octave band (4.6 Hz wide) spans six bins, the 31.5 Hz band ten, so
  // a sine at a band's centre leaves little of its window's spread outside the band.
  static std::size_t segment_for_rate(std::uint32_t sample_rate);

  // `segment` even, at least 2.
  explicit EnergySpectrum(std::size_t segment);
  ~EnergySpectrum();
  EnergySpectrum(EnergySpectrum&&) noexcept;
  EnergySpectrum& operator=(EnergySpectrum&&) noexcept;
  EnergySpectrum(const EnergySpectrum&) = delete;
  EnergySpectrum& operator=(const EnergySpectrum&) = delete;

  // `frames` samples taken every `stride` floats from `samples` (one channel of interleaved
  // frames: the channel's first sample and the channel count).
  void push(const float* samples, std::size_t frames, std::size_t stride = 1);

  // Ends the signal (the trailing silence) and returns each bin's share of its mean square,
  // segment/2 + 1 values; all zero when no sample was pushed. Call once.
  std::vector<double> finish();

  std::size_t segment() const { return segment_; }
  std::size_t bin_count() const { return segment_ / 2 + 1; }
  std::uint64_t samples() const { return samples_; }

 private:
  struct Plan;
  // Transforms the segment in buffer_ and adds its powers.
  void add_segment();

  std::size_t segment_;
  std::size_t half_;
  std::unique_ptr<Plan> plan_;
  std::vector<float> window_;
  std::vector<float> buffer_;  // the segment: older half, then the half being filled
  std::size_t fill_ = 0;       // samples in the second half
  std::vector<double> power_;  // sum of |X_k|^2 over the segments so far
  std::uint64_t samples_ = 0;
  bool finished_ = false;
};

}  // namespace velarion::dsp
