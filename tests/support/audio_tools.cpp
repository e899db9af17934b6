/*
 * Builds test audio with sox shell commands, plays it into a sink with paplay as a ChildProcess,
 * and analyses buffers of float samples. The analysis path runs interleaved samples through
 * channel_of or mono_mix and then through power_spectrum, a Hann-windowed real FFT from FFTW.
 * dominant_frequency and relative_level_db read frequencies and levels from that spectrum. No
 * state is shared between calls.
 */
#include "audio_tools.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>

namespace velarion::testing {

bool make_tone_wav(const std::string& path, double frequency_hz, double seconds, double amplitude,
                   int sample_rate, int channels) {
  const std::string command = "sox -q -n -r " + std::to_string(sample_rate) + " -c " +
                              std::to_string(channels) + " -b 16 '" + path + "' synth " +
                              std::to_string(seconds) + " sine " + std::to_string(frequency_hz) +
                              " vol " + std::to_string(amplitude) + " 2>/dev/null";
  // The command's output goes to /dev/null, so success needs both a zero status from the shell and
  // the file on disk.
  return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

bool make_stereo_tones_wav(const std::string& path, double left_hz, double right_hz, double seconds,
                           double amplitude, int sample_rate) {
  // sox gives each synth tone its own channel, in order.
  const std::string command = "sox -q -n -r " + std::to_string(sample_rate) + " -c 2 -b 16 '" +
                              path + "' synth " + std::to_string(seconds) + " sine " +
                              std::to_string(left_hz) + " sine " + std::to_string(right_hz) +
                              " vol " + std::to_string(amplitude) + " 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

std::vector<float> channel_of(std::span<const float> interleaved, int channels, int channel) {
  std::vector<float> out;
  out.reserve(interleaved.size() / static_cast<std::size_t>(channels));
  // Starts at the wanted channel and steps one frame at a time: with channels 2 and channel 1,
  // {L0,R0,L1,R1} gives {R0,R1}.
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

std::unique_ptr<ChildProcess> play_to_sink(const std::string& wav_path,
                                           const std::string& working_dir,
                                           const std::string& application_name,
                                           const std::string& sink) {
  // PULSE_PROP tags the stream with the application name, and the log files carry that name so
  // players with different names in one working directory keep separate logs.
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/paplay", "--device=" + sink, "--latency-msec=20",
                               "--client-name=" + application_name, wav_path},
      working_dir,
      std::map<std::string, std::optional<std::string>>{
          {"PULSE_PROP", "application.name=" + application_name}},
      working_dir + "/paplay-" + application_name + ".out",
      working_dir + "/paplay-" + application_name + ".err");
}

std::vector<float> mono_mix(std::span<const float> interleaved, int channels) {
  // Integer division drops a trailing partial frame, and each output sample is the frame's
  // average: with 2 channels, {0.2,0.4} gives 0.3.
  std::vector<float> mono(interleaved.size() / static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0.0F;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

namespace {

std::vector<double> power_spectrum(std::span<const float> mono) {
  const int n = static_cast<int>(mono.size());
  std::vector<double> in(mono.size());
  for (int i = 0; i < n; ++i) {
    // The Hann weight runs 0 to 1 and back to 0: for n = 5 the weights are 0, 0.5, 1, 0.5, 0. The
    // max with 1 keeps n = 1 from dividing by zero.
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / std::max(n - 1, 1));
    in[i] = mono[i] * w;
  }
  // std::complex<double> has fftw_complex's layout; a vector of plain arrays is not portable.
  std::vector<std::complex<double>> out(mono.size() / 2 + 1);
  // A real-to-complex transform of n samples yields n/2+1 bins. FFTW_ESTIMATE plans without trial
  // runs, so planning does not overwrite the windowed input.
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                        FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<double> power(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Squared magnitude with no normalisation; callers only compare bins or take ratios.
    power[k] = out[k].real() * out[k].real() + out[k].imag() * out[k].imag();
  }
  return power;
}

}  // namespace

double dominant_frequency(std::span<const float> mono, int sample_rate, double min_hz) {
  // Fewer than two samples return 0 Hz with no transform.
  if (mono.size() < 2) return 0.0;
  const auto power = power_spectrum(mono);
  const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(mono.size());
  // At 48000 Hz over 4800 samples a bin is 10 Hz, so a 20 Hz floor starts the search at bin 2. The
  // result is quantised to whole bins.
  std::size_t best = static_cast<std::size_t>(std::ceil(min_hz / bin_hz));
  for (std::size_t k = best; k < power.size(); ++k) {
    if (power[k] > power[best]) best = k;
  }
  return static_cast<double>(best) * bin_hz;
}

double relative_level_db(std::span<const float> mono, int sample_rate, double frequency_hz,
                         double width_hz) {
  const auto power = power_spectrum(mono);
  const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(mono.size());
  // Bin 0 (DC) is left out of the reference, and lo is at least 1, so the result is never above 0
  // dB.
  const double strongest = *std::max_element(power.begin() + 1, power.end());
  const auto lo = static_cast<std::size_t>(std::max(1.0, (frequency_hz - width_hz) / bin_hz));
  const auto hi =
      std::min(power.size() - 1, static_cast<std::size_t>((frequency_hz + width_hz) / bin_hz) + 1);
  double level = 0.0;
  for (std::size_t k = lo; k <= hi; ++k) level = std::max(level, power[k]);
  // The floor of 1e-300 turns an empty band into a very low finite level instead of minus
  // infinity.
  return 10.0 * std::log10(std::max(level, 1e-300) / strongest);
}

float peak_abs(std::span<const float> samples) {
  float peak = 0.0F;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

}  // namespace velarion::testing
