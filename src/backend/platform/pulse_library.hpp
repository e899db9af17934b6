#pragma once

// The audio library over libpulse: the sources of the PulseAudio server (or PipeWire's pulse
// server) as input devices, and record streams from them. Linux only.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "backend/audio_library.hpp"

namespace velarion::backend {

// Fragment size asked of every record stream when no buffer size is given.
inline constexpr double kPulseInputLatencySeconds = 0.04;
// The most channels a stream of the server carries.
inline constexpr std::uint16_t kPulseMaxChannels = PA_CHANNELS_MAX;

// What the listing keeps of one source of the server.
struct PulseSource {
  std::string name;         // the server's name of the source, stable while it exists
  std::string description;  // what a person is shown
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool is_default = false;
};

// The English name of a channel position, as the server's own tools print it untranslated
// ("Front Left", "Rear Right", "Subwoofer", "Auxiliary 7"); the same in every locale.
std::string pulse_channel_name(pa_channel_position_t position);

// The format a source is recorded in: 16-bit for a 16-bit source, float for every other
// (the server converts, and float holds every integer format up to 24 bits exactly).
LibrarySampleFormat pulse_capture_format(pa_sample_format_t source_format);

// The source's own configuration: its rate, its channel count and the names of its channels
// in its order, and the format it is recorded in.
InputConfig pulse_source_config(const PulseSource& source);

// What a stream of the source may ask for: the server resamples, converts and down-mixes, so
// any rate it takes, 16-bit or float, and the source's own channel count, mono or stereo.
std::vector<SupportedInputRange> pulse_source_ranges(const PulseSource& source);

// The channel map a stream of `channels` asks for. At the source's own count it is the source's
// own map, so the server hands the channels over in place and unmixed; mono and stereo are the
// standard maps the server mixes down to; other counts take the server's default map of that
// size, numbered auxiliary channels where it has none.
std::expected<pa_channel_map, std::string> pulse_stream_map(const PulseSource& source,
                                                            std::uint16_t channels);

// Connects to the server when first asked for devices (never starting one), and again after the
// connection was lost.
std::shared_ptr<AudioLibrary> make_pulse_library();

}  // namespace velarion::backend
