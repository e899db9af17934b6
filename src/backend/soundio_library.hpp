#pragma once

#include <memory>

#include "backend/audio_library.hpp"

namespace velarion::backend {

// Software latency asked of every input stream when no buffer size is given.
inline constexpr double kSoundioInputLatencySeconds = 0.04;

// The audio library over libsoundio. It connects to the sound server (PulseAudio, then ALSA
// on Linux; Core Audio on Apple systems) when first asked for devices, never to JACK, and
// lists every non-raw input device the server offers (on PulseAudio the sources, monitors
// included).
std::shared_ptr<AudioLibrary> make_soundio_library();

}  // namespace velarion::backend
