#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace velarion::testing {

// Writes a sine tone WAV with sox (16-bit, so any player takes it); true on success.
bool make_tone_wav(const std::string& path, double frequency_hz, double seconds, double amplitude,
                   int sample_rate = 48000, int channels = 2);

// Writes a stereo WAV with one sine tone on the left and another on the right (16-bit, sox).
bool make_stereo_tones_wav(const std::string& path, double left_hz, double right_hz, double seconds,
                           double amplitude, int sample_rate = 48000);

// One channel of interleaved samples.
std::vector<float> channel_of(std::span<const float> interleaved, int channels, int channel);

// Plays a file into the test server's null sink with paplay, as a client of the given
// application name (PULSE_PROP application.name). The process ends when the file does.
std::unique_ptr<ChildProcess> play_to_sink(const std::string& wav_path,
                                           const std::string& working_dir,
                                           const std::string& application_name = "velarion-test",
                                           const std::string& sink = "velarion_sink");

// Mono mix of interleaved samples.
std::vector<float> mono_mix(std::span<const float> interleaved, int channels);

// Power spectrum of `mono` (Hann window over the whole span): the frequency in Hz of the
// strongest bin at or above `min_hz`.
double dominant_frequency(std::span<const float> mono, int sample_rate, double min_hz = 20.0);

// Level in dB (relative to the strongest bin) of the strongest bin within ±`width_hz` of
// `frequency_hz`.
double relative_level_db(std::span<const float> mono, int sample_rate, double frequency_hz,
                         double width_hz = 5.0);

// Largest absolute sample value.
float peak_abs(std::span<const float> samples);

}  // namespace velarion::testing
