// Which sample rate and channel count a freshly listed or chosen device starts on.
#pragma once

#include <cstdint>

#include "backend/backend.hpp"

namespace velarion::app {

inline constexpr std::uint32_t kFallbackSampleRate = 48000;
inline constexpr std::uint16_t kFallbackChannels = 2;

// Index into the device's rates: its default rate when offered, else 48000 Hz when offered,
// else the first entry (0, also for an empty list).
std::uint64_t default_rate_index(const backend::AudioDeviceInfo& device);

// Index into the device's channel counts: its default count when offered, else 2 when
// offered, else the first entry.
std::uint64_t default_channels_index(const backend::AudioDeviceInfo& device);

}  // namespace velarion::app
