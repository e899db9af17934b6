// Band levels against a reference computed with scipy: pink noise and sines at the band
// centres, written by scipy and read back through libsndfile.
//
// The reference is exact band-energy summation: scipy's FFT of the whole signal in one
// transform (bins 1/length apart, far finer than any band), each bin's share of the mean square
// (2|X_k|^2 / N^2, the 0 Hz and Nyquist bins once), summed over the bins whose frequency lies in
// [lower edge, upper edge) of the IEC 61260-1 base-ten band. Ours sums averaged segment spectra
// (EnergySpectrum) into the same bands, a bin on an edge shared (BandEnergies).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/energy_spectrum.hpp"
#include "dsp/octave_bands.hpp"
#include "recorder_tools.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::dsp {
namespace {

// Writes pink.wav (20 s of pink noise, 0.1 RMS) and sines.wav (10 s, one sine at each
// third-octave centre, 0.02 each, faded in and out over 0.2 s), 48 kHz float, and prints the
// reference third-octave and octave levels (dB) of each: one line per file and fraction.
constexpr const char* kReferenceScript = R"PY(
import sys
import numpy as np
import scipy.fft
import scipy.io.wavfile

out = sys.argv[1]
fs = 48000
rng = np.random.default_rng(20240611)

def third_octave_centres():
    return [1000.0 * 10 ** (x / 10.0) for x in range(-17, 14)]

def octave_centres():
    return [1000.0 * 10 ** (x / 10.0) for x in range(-15, 13, 3)]

def levels(x, centres, b):
    n = len(x)
    power = np.abs(scipy.fft.rfft(x.astype(np.float64))) ** 2 * 2.0 / n ** 2
    power[0] /= 2.0
    if n % 2 == 0:
        power[-1] /= 2.0
    f = scipy.fft.rfftfreq(n, 1.0 / fs)
    half = 10 ** (0.3 / (2 * b))
    return [10 * np.log10(power[(f >= c / half) & (f < c * half)].sum()) for c in centres]

n = 20 * fs
spectrum = scipy.fft.rfft(rng.standard_normal(n))
f = scipy.fft.rfftfreq(n, 1.0 / fs)
spectrum[1:] /= np.sqrt(f[1:])
spectrum[0] = 0.0
pink = scipy.fft.irfft(spectrum, n)
pink *= 0.1 / np.sqrt(np.mean(pink ** 2))
pink = pink.astype(np.float32)

n = 10 * fs
t = np.arange(n) / fs
sines = sum(0.02 * np.sin(2 * np.pi * c * t) for c in third_octave_centres())
fade = fs // 5
edge = np.minimum(np.arange(n), n - 1 - np.arange(n))
sines *= np.where(edge >= fade, 1.0, 0.5 - 0.5 * np.cos(np.pi * np.minimum(edge, fade) / fade))
sines = sines.astype(np.float32)

for name, x in (("pink", pink), ("sines", sines)):
    scipy.io.wavfile.write(f"{out}/{name}.wav", fs, x)
    for label, centres, b in (("third", third_octave_centres(), 3), ("octave", octave_centres(), 1)):
        print(name, label, " ".join(f"{v:.6f}" for v in levels(x, centres, b)))
)PY";

struct Reference {
  std::string file;
  BandFraction fraction;
  std::vector<double> db;
};

std::vector<Reference> run_reference(const testing::TempDir& dir) {
  const std::string script = dir.file("reference.py");
  std::ofstream(script) << kReferenceScript;
  const auto output =
      testing::run_command("/usr/bin/python3 " + script + " " + dir.path().string());
  if (!output) return {};
  std::vector<Reference> refs;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Reference ref;
    std::string fraction;
    words >> ref.file >> fraction;
    ref.fraction = fraction == "octave" ? BandFraction::Octave : BandFraction::ThirdOctave;
    for (double v = 0; words >> v;) ref.db.push_back(v);
    refs.push_back(std::move(ref));
  }
  return refs;
}

TEST(BandLevelsReference, PinkNoiseAndSinesAtBandCentresMatchScipyAbove40Hz) {
  const testing::TempDir dir;
  const auto refs = run_reference(dir);
  ASSERT_EQ(refs.size(), 4u) << "python3 with numpy and scipy is needed "
                                "(scripts/install-deps.sh installs them)";
  for (const Reference& ref : refs) {
    const auto sound = testing::read_sound_file(dir.file(ref.file + ".wav"));
    ASSERT_TRUE(sound.has_value()) << sound.error();
    ASSERT_EQ(sound->channels, 1);
    const auto rate = static_cast<std::uint32_t>(sound->sample_rate);
    EnergySpectrum spectrum(EnergySpectrum::segment_for_rate(rate));
    spectrum.push(sound->samples.data(), sound->samples.size());
    const auto bands = octave_bands(ref.fraction);
    ASSERT_EQ(ref.db.size(), bands.size());
    const BandEnergies energies(bands, static_cast<double>(rate) / spectrum.segment(),
                                spectrum.bin_count());
    const auto ours = energies.sum(spectrum.finish());
    double worst = 0.0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const double diff = power_db(ours[i]) - ref.db[i];
      if (bands[i].nominal_hz >= 40.0) {
        EXPECT_NEAR(diff, 0.0, 0.2) << ref.file << " " << bands[i].nominal_hz << " Hz";
        worst = std::max(worst, std::abs(diff));
      } else {
        // Below 40 Hz a band spans few bins of ours; still close.
        EXPECT_NEAR(diff, 0.0, 0.5) << ref.file << " " << bands[i].nominal_hz << " Hz";
      }
    }
    std::cout << ref.file << (ref.fraction == BandFraction::Octave ? " octave" : " third-octave")
              << ": largest difference from 40 Hz up " << worst << " dB\n";
  }
}

}  // namespace
}  // namespace velarion::dsp
