/*
 * Lays out base-ten octave and third-octave bands from the nominal table, labels them, and turns a
 * one-sided power spectrum into band powers. BandEnergies does the work once, at construction: for
 * each band it stores its first bin and a contiguous run of factors (the bin's overlapping share
 * times the weighting's power gain). Each sum is then one dot product per band.
 */
#include "dsp/octave_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velarion::dsp {

namespace {

// The octave ratio of base-ten bands.
const double kG = std::pow(10.0, 0.3);

// The nominal mid-band frequencies of the third-octave bands from 20 Hz to 20 kHz; the octave
// bands take every third from 31.5 Hz.
constexpr std::array<double, 31> kThirdOctaveNominal = {
    20,  25,   31.5, 40,   50,   63,   80,   100,  125,  160,  200,  250,   315,   400,   500,  630,
    800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// x of the lowest third-octave band (20 Hz = 1000 * G^(-17/3)).
constexpr int kLowestThird = -17;

}  // namespace

std::vector<OctaveBand> octave_bands(BandFraction fraction) {
  std::vector<OctaveBand> bands;
  const int b = static_cast<int>(fraction);
  // Octave takes every third entry of the third-octave table, starting at index 2 (31.5 Hz). With
  // i running 2, 5, ... 29, that gives 10 bands ending at 16 kHz.
  const int step = 3 / b;                                      // third-octave indices per band
  const int first = fraction == BandFraction::Octave ? 2 : 0;  // 31.5 Hz
  const double half = std::pow(kG, 1.0 / (2.0 * b));
  for (int i = first; i < static_cast<int>(kThirdOctaveNominal.size()); i += step) {
    // Example: i = 2 gives x = -15, so 1000 * 10^(-1.5) ≈ 31.62 Hz. An octave half-width of
    // G^(1/2) ≈ 1.4125 puts its edges at about 22.39 and 44.67 Hz.
    const double centre = 1000.0 * std::pow(kG, (kLowestThird + i) / 3.0);
    bands.push_back(
        {centre, kThirdOctaveNominal[static_cast<std::size_t>(i)], centre / half, centre * half});
  }
  return bands;
}

std::string band_label(double nominal_hz) {
  char text[16];
  if (nominal_hz >= 1000.0) {
    // %g drops trailing zeros, so 1250 prints as "1.25k" and 20000 as "20k".
    std::snprintf(text, sizeof text, "%gk", nominal_hz / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%g", nominal_hz);
  }
  return text;
}

BandEnergies::BandEnergies(std::span<const OctaveBand> bands, double bin_hz, std::size_t bin_count,
                           FrequencyWeighting weighting)
    : bin_hz_(bin_hz), bin_count_(bin_count), weighting_(weighting) {
  for (const OctaveBand& band : bands) {
    // Every band gets its entries, even one left empty, so the per-band vectors stay as long as
    // `bands`.
    first_bin_.push_back(0);
    offset_.push_back(factors_.size());
    count_.push_back(0);
    if (bin_count == 0 || !(bin_hz > 0.0)) continue;
    // Bins whose span [(k - 1/2) df, (k + 1/2) df] meets the band.
    const double lo = band.lower_hz / bin_hz;
    const double hi = band.upper_hz / bin_hz;
    const auto last_bin = static_cast<double>(bin_count - 1);
    // Example with bin_hz 10 and the 22.39–44.67 Hz band: lo = 2.239 and hi = 4.467 give k0 = 2
    // and k1 = 4. Bin 2 (1.5–2.5) then counts a share of 0.261, and bin 4 (3.5–4.5) a share of
    // 0.967.
    const double k0 = std::max(0.0, std::floor(lo + 0.5));
    const double k1 = std::min(last_bin, std::ceil(hi - 0.5));
    if (k0 > k1) continue;
    first_bin_.back() = static_cast<std::size_t>(k0);
    for (double k = k0; k <= k1; k += 1.0) {
      // The first bin (0 Hz) spans only its upper half and the last (Nyquist) only its lower
      // half: the other halves are the mirrored side, whose power they already hold.
      const double bin_bottom = k == 0.0 ? 0.0 : k - 0.5;
      const double bin_top = k == last_bin && k > 0.0 ? k : k + 0.5;
      const double overlap = std::min(hi, bin_top) - std::max(lo, bin_bottom);
      const double share = std::max(0.0, overlap) / (bin_top - bin_bottom);
      factors_.push_back(share * weighting_power_gain(weighting, k * bin_hz));
      ++count_.back();
    }
  }
}

template <typename T>
void BandEnergies::sum_impl(std::span<const T> bin_power, std::span<double> out) const {
  for (std::size_t band = 0; band < first_bin_.size() && band < out.size(); ++band) {
    double total = 0.0;
    const double* factor = factors_.data() + offset_[band];
    const std::size_t first = first_bin_[band];
    // The count is clamped to the bins actually passed in, so a short `bin_power` cuts a band
    // short rather than reading past its end.
    const std::size_t n =
        first < bin_power.size() ? std::min(count_[band], bin_power.size() - first) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      total += static_cast<double>(bin_power[first + i]) * factor[i];
    }
    out[band] = total;
  }
}

void BandEnergies::sum(std::span<const float> bin_power, std::span<double> out) const {
  sum_impl(bin_power, out);
}

void BandEnergies::sum(std::span<const double> bin_power, std::span<double> out) const {
  sum_impl(bin_power, out);
}

std::vector<double> BandEnergies::sum(std::span<const double> bin_power) const {
  std::vector<double> out(band_count());
  sum_impl(bin_power, std::span<double>(out));
  return out;
}

double window_noise_bandwidth_bins(std::span<const float> window) {
  double sum = 0.0;
  double squares = 0.0;
  for (const float w : window) {
    sum += w;
    squares += static_cast<double>(w) * w;
  }
  // An all-zero or empty window returns 0 rather than dividing by zero.
  if (sum == 0.0) return 0.0;
  return static_cast<double>(window.size()) * squares / (sum * sum);
}

double power_db(double power) {
  // The negated test sends NaN and negative powers to -infinity as well as zero.
  if (!(power > 0.0)) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(power);
}

}  // namespace velarion::dsp
