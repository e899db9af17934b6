// Octave and third-octave bands, frequency weightings, band sums of a power spectrum and the
// whole-signal spectrum they are drawn from.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/energy_spectrum.hpp"
#include "dsp/frequency_weighting.hpp"
#include "dsp/octave_bands.hpp"

namespace velarion::dsp {
namespace {

TEST(OctaveBands, ThirdOctavesAreTheBaseTenBandsFrom20HzTo20kHz) {
  const auto bands = octave_bands(BandFraction::ThirdOctave);
  ASSERT_EQ(bands.size(), 31u);
  EXPECT_EQ(bands.front().nominal_hz, 20.0);
  EXPECT_EQ(bands.back().nominal_hz, 20000.0);
  const double g = std::pow(10.0, 0.3);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const int x = static_cast<int>(i) - 17;  // 1000 Hz is x = 0
    EXPECT_NEAR(bands[i].centre_hz, 1000.0 * std::pow(10.0, x / 10.0), 1e-9 * bands[i].centre_hz);
    EXPECT_NEAR(bands[i].upper_hz / bands[i].lower_hz, std::pow(g, 1.0 / 3.0), 1e-12);
    EXPECT_NEAR(bands[i].centre_hz * bands[i].centre_hz, bands[i].lower_hz * bands[i].upper_hz,
                1e-9 * bands[i].centre_hz * bands[i].centre_hz);
    // The nominal figure is the exact one rounded (31.5 for 31.62, 12.5k for 12.59k).
    EXPECT_NEAR(bands[i].nominal_hz / bands[i].centre_hz, 1.0, 0.01) << bands[i].nominal_hz;
    if (i + 1 < bands.size()) {
      EXPECT_NEAR(bands[i].upper_hz, bands[i + 1].lower_hz, 1e-9 * bands[i].upper_hz);
    }
  }
}

TEST(OctaveBands, EachOctaveSpansThreeThirdOctaves) {
  const auto thirds = octave_bands(BandFraction::ThirdOctave);
  const auto octaves = octave_bands(BandFraction::Octave);
  const std::vector<double> nominal = {31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  ASSERT_EQ(octaves.size(), nominal.size());
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    EXPECT_EQ(octaves[i].nominal_hz, nominal[i]);
    const std::size_t middle = 3 * i + 2;  // 31.5 Hz is the third third-octave band
    EXPECT_DOUBLE_EQ(octaves[i].centre_hz, thirds[middle].centre_hz);
    EXPECT_NEAR(octaves[i].lower_hz, thirds[middle - 1].lower_hz, 1e-9 * octaves[i].lower_hz);
    EXPECT_NEAR(octaves[i].upper_hz, thirds[middle + 1].upper_hz, 1e-9 * octaves[i].upper_hz);
  }
}

TEST(OctaveBands, LabelsReadAsTheNominalFrequencies) {
  const std::vector<std::pair<double, const char*>> cases = {
      {20, "20"},      {31.5, "31.5"},   {500, "500"},   {1000, "1k"},
      {1250, "1.25k"}, {12500, "12.5k"}, {20000, "20k"}, {6300, "6.3k"}};
  for (const auto& [hz, text] : cases) EXPECT_EQ(band_label(hz), text);
}

// White noise's one-sided spectrum: one unit a bin, half a unit in the 0 Hz and Nyquist bins,
// which are half as wide. Each band holds its width in bins, shared bins split.
TEST(BandEnergies, AFlatSpectrumGivesEachBandItsWidthInBins) {
  const auto bands = octave_bands(BandFraction::ThirdOctave);
  for (const double bin_hz : {1.4648, 10.0, 93.75}) {
    const std::size_t bins = static_cast<std::size_t>(24000.0 / bin_hz) + 1;
    const BandEnergies energies(bands, bin_hz, bins);
    std::vector<double> flat(bins, 1.0);
    flat.front() = flat.back() = 0.5;
    const auto sums = energies.sum(flat);
    ASSERT_EQ(sums.size(), bands.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_NEAR(sums[i], (bands[i].upper_hz - bands[i].lower_hz) / bin_hz, 1e-9)
          << bands[i].nominal_hz << " Hz at " << bin_hz << " Hz a bin";
    }
  }
}

TEST(BandEnergies, OneBinsPowerLandsInItsBandOrSplitsAtAnEdge) {
  const auto bands = octave_bands(BandFraction::Octave);
  const double bin_hz = 1.0;
  const std::size_t bins = 24001;
  const BandEnergies energies(bands, bin_hz, bins);
  std::vector<double> power(bins, 0.0);
  power[1000] = 1.0;  // the 1 kHz band (707.9 ... 1412.5 Hz)
  auto sums = energies.sum(power);
  for (std::size_t i = 0; i < bands.size(); ++i) EXPECT_EQ(sums[i], i == 5 ? 1.0 : 0.0);
  // Bin 1413 spans 1412.5 ... 1413.5 Hz: the edge between the 1k and 2k bands lies in it.
  std::fill(power.begin(), power.end(), 0.0);
  const double edge = bands[5].upper_hz;
  const auto k = static_cast<std::size_t>(std::lround(edge));
  power[k] = 1.0;
  sums = energies.sum(power);
  EXPECT_NEAR(sums[5], edge - (static_cast<double>(k) - 0.5), 1e-12);
  EXPECT_NEAR(sums[6], static_cast<double>(k) + 0.5 - edge, 1e-12);
  EXPECT_NEAR(sums[5] + sums[6], 1.0, 1e-12);
}

TEST(BandEnergies, BandsPastNyquistHoldNothing) {
  const auto bands = octave_bands(BandFraction::ThirdOctave);
  // 32 kHz, 1024 points: Nyquist 16 kHz, inside the 16 kHz band (14.1 ... 17.8 kHz).
  const double bin_hz = 31.25;
  const std::size_t bins = 513;
  const BandEnergies energies(bands, bin_hz, bins);
  std::vector<double> flat(bins, 1.0);
  flat.front() = flat.back() = 0.5;
  const auto sums = energies.sum(flat);
  EXPECT_NEAR(sums[29], (16000.0 - bands[29].lower_hz) / bin_hz, 1e-9);
  EXPECT_EQ(sums[30], 0.0);
}

// IEC 61672-1, table of frequency weightings: nominal frequency, A and C (dB) at the exact
// base-ten frequency 1000 * 10^(n/10), and the class 1 acceptance limits (+, -) of the 2013
// edition; an infinite lower limit is written as 99.
struct WeightingRow {
  int n;
  double nominal, a_db, c_db, plus, minus;
};
constexpr WeightingRow kIec61672Table[] = {
    {-20, 10, -70.4, -14.3, 3.5, 99},   {-19, 12.5, -63.4, -11.2, 3.0, 99},
    {-18, 16, -56.7, -8.5, 2.5, 4.5},   {-17, 20, -50.5, -6.2, 2.5, 2.5},
    {-16, 25, -44.7, -4.4, 2.5, 2.0},   {-15, 31.5, -39.4, -3.0, 2.0, 2.0},
    {-14, 40, -34.6, -2.0, 1.5, 1.5},   {-13, 50, -30.2, -1.3, 1.5, 1.5},
    {-12, 63, -26.2, -0.8, 1.5, 1.5},   {-11, 80, -22.5, -0.5, 1.5, 1.5},
    {-10, 100, -19.1, -0.3, 1.5, 1.5},  {-9, 125, -16.1, -0.2, 1.5, 1.5},
    {-8, 160, -13.4, -0.1, 1.5, 1.5},   {-7, 200, -10.9, 0.0, 1.5, 1.5},
    {-6, 250, -8.6, 0.0, 1.4, 1.4},     {-5, 315, -6.6, 0.0, 1.4, 1.4},
    {-4, 400, -4.8, 0.0, 1.4, 1.4},     {-3, 500, -3.2, 0.0, 1.4, 1.4},
    {-2, 630, -1.9, 0.0, 1.4, 1.4},     {-1, 800, -0.8, 0.0, 1.4, 1.4},
    {0, 1000, 0.0, 0.0, 1.1, 1.1},      {1, 1250, 0.6, 0.0, 1.4, 1.4},
    {2, 1600, 1.0, -0.1, 1.6, 1.6},     {3, 2000, 1.2, -0.2, 1.6, 1.6},
    {4, 2500, 1.3, -0.3, 1.6, 1.6},     {5, 3150, 1.2, -0.5, 1.6, 1.6},
    {6, 4000, 1.0, -0.8, 1.6, 1.6},     {7, 5000, 0.5, -1.3, 2.1, 2.1},
    {8, 6300, -0.1, -2.0, 2.1, 2.6},    {9, 8000, -1.1, -3.0, 2.1, 3.1},
    {10, 10000, -2.5, -4.4, 2.6, 3.6},  {11, 12500, -4.3, -6.2, 3.0, 6.0},
    {12, 16000, -6.6, -8.5, 3.5, 17.0}, {13, 20000, -9.3, -11.2, 4.0, 99},
};

TEST(FrequencyWeighting, AAndCFollowTheStandardsTableWithinClassOne) {
  for (const WeightingRow& row : kIec61672Table) {
    const double hz = 1000.0 * std::pow(10.0, row.n / 10.0);
    for (const auto& [weighting, table_db] :
         {std::pair{FrequencyWeighting::A, row.a_db}, std::pair{FrequencyWeighting::C, row.c_db}}) {
      const double db = weighting_db(weighting, hz);
      EXPECT_LE(db - table_db, row.plus) << weighting_name(weighting) << " " << row.nominal;
      EXPECT_GE(db - table_db, -row.minus) << weighting_name(weighting) << " " << row.nominal;
      // The table gives the design response rounded to 0.1 dB (-13.35 dB at 160 Hz reads
      // -13.4): it is met far within class 1.
      EXPECT_NEAR(db, table_db, 0.051) << weighting_name(weighting) << " " << row.nominal;
    }
    EXPECT_EQ(weighting_db(FrequencyWeighting::Z, hz), 0.0);
  }
  EXPECT_EQ(weighting_db(FrequencyWeighting::A, 0.0), -INFINITY);
  EXPECT_NEAR(weighting_power_gain(FrequencyWeighting::A, 100.0),
              std::pow(10.0, weighting_db(FrequencyWeighting::A, 100.0) / 10.0), 1e-15);
}

TEST(BandEnergies, WeightingScalesEachBinByItsOwnGain) {
  const auto bands = octave_bands(BandFraction::Octave);
  const std::size_t bins = 24001;
  std::vector<double> power(bins, 0.0);
  power[100] = 1.0;  // 100 Hz, in the 125 Hz band
  for (const auto weighting : {FrequencyWeighting::A, FrequencyWeighting::C}) {
    const BandEnergies energies(bands, 1.0, bins, weighting);
    EXPECT_EQ(energies.weighting(), weighting);
    EXPECT_NEAR(power_db(energies.sum(power)[2]), weighting_db(weighting, 100.0), 1e-9);
  }
}

TEST(WindowNoiseBandwidth, HannIsOneAndAHalfBins) {
  const std::size_t n = 4096;
  std::vector<float> hann(n);
  std::vector<float> rect(n, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  }
  EXPECT_NEAR(window_noise_bandwidth_bins(hann), 1.5, 1e-6);
  EXPECT_NEAR(window_noise_bandwidth_bins(rect), 1.0, 1e-12);
}

double mean_square(const std::vector<float>& x) {
  double s = 0.0;
  for (const float v : x) s += static_cast<double>(v) * v;
  return s / static_cast<double>(x.size());
}

// Every sample counts once, wherever it lies: the bins sum to the signal's mean square for
// signals shorter than a segment, a whole number of half segments and anything between.
TEST(EnergySpectrum, BinsSumToTheSignalsMeanSquare) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  const std::size_t segment = 4096;
  for (const std::size_t length : {std::size_t{1}, std::size_t{1000}, std::size_t{2048},
                                   std::size_t{4096}, std::size_t{50001}}) {
    std::vector<float> x(length);
    for (float& v : x) v = noise(rng);
    EnergySpectrum spectrum(segment);
    // In uneven pieces, as a file is read.
    for (std::size_t at = 0; at < length; at += 777) {
      spectrum.push(x.data() + at, std::min<std::size_t>(777, length - at));
    }
    const auto power = spectrum.finish();
    ASSERT_EQ(power.size(), segment / 2 + 1);
    const double total = std::accumulate(power.begin(), power.end(), 0.0);
    EXPECT_NEAR(total / mean_square(x), 1.0, 1e-5) << length << " samples";
  }
  // A click on the very first or the very last sample is not lost to a window's edge.
  for (const std::size_t at : {std::size_t{0}, std::size_t{9999}}) {
    std::vector<float> x(10000, 0.0f);
    x[at] = 1.0f;
    EnergySpectrum spectrum(segment);
    spectrum.push(x.data(), x.size());
    const auto power = spectrum.finish();
    EXPECT_NEAR(std::accumulate(power.begin(), power.end(), 0.0) * 10000.0, 1.0, 1e-5) << at;
  }
  EnergySpectrum empty(segment);
  const auto nothing = empty.finish();
  EXPECT_EQ(std::accumulate(nothing.begin(), nothing.end(), 0.0), 0.0);
}

TEST(EnergySpectrum, ASineAtABandsCentrePutsItsMeanSquareInThatBand) {
  const std::uint32_t rate = 48000;
  const std::size_t segment = EnergySpectrum::segment_for_rate(rate);
  EXPECT_EQ(segment, 65536u);
  EXPECT_EQ(EnergySpectrum::segment_for_rate(44100), 65536u);
  EXPECT_EQ(EnergySpectrum::segment_for_rate(96000), 131072u);
  EXPECT_EQ(EnergySpectrum::segment_for_rate(8000), 16384u);
  const auto bands = octave_bands(BandFraction::ThirdOctave);
  const BandEnergies energies(bands, static_cast<double>(rate) / segment, segment / 2 + 1);
  for (const std::size_t band : {std::size_t{2}, std::size_t{17}, std::size_t{29}}) {
    // 10 s, faded in and out over 0.2 s (an abrupt start spreads energy over every band), in
    // the right channel of a stereo signal: the stride picks it out.
    const std::size_t frames = 10 * rate;
    const std::size_t fade = rate / 5;
    std::vector<float> stereo(2 * frames, 0.0f);
    std::vector<float> right(frames);
    for (std::size_t n = 0; n < frames; ++n) {
      const std::size_t edge = std::min(n, frames - 1 - n);
      const double envelope =
          edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
      right[n] = static_cast<float>(
          0.5 * envelope * std::sin(2.0 * std::numbers::pi * bands[band].centre_hz * n / rate));
      stereo[2 * n + 1] = right[n];
    }
    EnergySpectrum spectrum(segment);
    spectrum.push(stereo.data() + 1, frames, 2);
    EXPECT_EQ(spectrum.samples(), frames);
    const auto levels = energies.sum(spectrum.finish());
    const double level = power_db(mean_square(right));
    EXPECT_NEAR(power_db(levels[band]), level, 0.01) << bands[band].nominal_hz;
    for (std::size_t other = 0; other < bands.size(); ++other) {
      if (other + 1 < band || other > band + 1) {
        EXPECT_LT(power_db(levels[other]), level - 60.0)
            << bands[other].nominal_hz << " next to " << bands[band].nominal_hz;
      }
    }
  }
}

}  // namespace
}  // namespace velarion::dsp
