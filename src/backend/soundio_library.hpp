#pragma once

#include <memory>

#include "backend/audio_library.hpp"

namespace velarion::backend {

// Software latency asked of every input stream when no buffer size is given.
inline constexpr double kSoundioInputLatencySeconds = 0.04;

// The audio library over libsoundio, the device layer of Apple systems (built there only; other
// systems type-check it). It connects to Core Audio when first asked for devices and lists every
// non-raw input device. A device with more channels than the library describes
// (SOUNDIO_MAX_CHANNELS) is listed with the reason and refuses every stream.
std::shared_ptr<AudioLibrary> make_soundio_library();

}  // namespace velarion::backend
