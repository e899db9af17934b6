// Octave and third-octave bands (IEC 61260-1, base ten) and their levels from a power spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dsp/frequency_weighting.hpp"

namespace velarion::dsp {

// Bands per octave.
enum class BandFraction : std::uint8_t { Octave = 1, ThirdOctave = 3 };

// One band: its exact mid-band frequency 1000 Hz * G^(x/b) with the octave ratio G = 10^(3/10)
// (b bands to the octave, x an integer), the nominal frequency it is labelled with, and its
// edges at the mid-band frequency times G^(-1/2b) and G^(1/2b), so neighbours share an edge.
struct OctaveBand {
  double centre_hz;
  double nominal_hz;
  double lower_hz;
  double upper_hz;
};

// The bands whose mid-band frequency lies in 20 Hz to 20 kHz, lowest first: 31 third-octave
// bands (nominal 20 Hz ... 20 kHz) or 10 octave bands (nominal 31.5 Hz ... 16 kHz). Each octave
// band spans exactly three third-octave bands.
std::vector<OctaveBand> octave_bands(BandFraction fraction);

// The nominal frequency as a band is labelled: "31.5", "500", "1k", "1.25k", "12.5k".
std::string band_label(double nominal_hz);

// Sums a one-sided power spectrum (all fft_size/2 + 1 bins, 0 Hz to the Nyquist frequency) into
// bands, each bin weighted by the frequency weighting at its own frequency. Bin k stands for
// k * bin_hz and covers (k - 1/2) * bin_hz to (k + 1/2) * bin_hz, the first and the last bin only
// their half inside 0 Hz ... Nyquist; a bin that straddles a band edge counts in each band
// by the share of its width that lies there, so the levels of neighbouring bands add up to the
// power between their outer edges. A band above the last bin holds nothing.
//
// The powers must be each bin's share of the signal's mean square (they sum to the mean square
// of the signal: a sine of amplitude a puts a^2/2 into the bins around it). A spectrum scaled
// so that a bin-centred sine reads its mean square in its peak bin overstates noise by the
// window's noise bandwidth: divide it by window_noise_bandwidth_bins first.
class BandEnergies {
 public:
  BandEnergies(std::span<const OctaveBand> bands, double bin_hz, std::size_t bin_count,
               FrequencyWeighting weighting = FrequencyWeighting::Z);

  // One power per band into `out` (as many values as bands); `bin_power` holds bin_count values.
  void sum(std::span<const float> bin_power, std::span<double> out) const;
  void sum(std::span<const double> bin_power, std::span<double> out) const;
  std::vector<double> sum(std::span<const double> bin_power) const;

  std::size_t band_count() const { return first_bin_.size(); }
  std::size_t bin_count() const { return bin_count_; }
  double bin_hz() const { return bin_hz_; }
  FrequencyWeighting weighting() const { return weighting_; }

 private:
  template <typename T>
  void sum_impl(std::span<const T> bin_power, std::span<double> out) const;

  double bin_hz_;
  std::size_t bin_count_;
  FrequencyWeighting weighting_;
  std::vector<std::size_t> first_bin_;  // per band: its first bin
  std::vector<std::size_t> offset_;     // per band: where its factors start in factors_
  std::vector<std::size_t> count_;      // per band: how many bins it takes
  std::vector<double> factors_;         // share of the bin times the weighting's power gain
};

// The noise bandwidth of a window in bins: N * sum(w^2) / sum(w)^2 (1.5 for Hann). A spectrum
// calibrated for sines (the window's coherent gain divided out) divided by this is a spectrum of
// each bin's share of the mean square.
double window_noise_bandwidth_bins(std::span<const float> window);

// Power (mean square) in dB: 10 log10(power), -infinity for 0. The analysis reports levels so that
// a full-scale sine's RMS reads -3.01 dB, as its RMS level in dBFS does.
double power_db(double power);

}  // namespace velarion::dsp
