// Which sample rate and channel count a freshly listed or chosen device starts on.
#pragma once

#include <cstdint>

#include "backend/backend.hpp"
#include "take/take.hpp"  // the fallback format

namespace velarion::take {

// Index into the device's rates: its default rate when offered, else 48000 Hz when offered,
// else the first entry (0, also for an empty list).
std::uint64_t default_rate_index(const backend::AudioDeviceInfo& device);

// Index into the device's channel counts: its default count when offered, else 2 when
// offered, else the first entry.
std::uint64_t default_channels_index(const backend::AudioDeviceInfo& device);

// The rate at `index` in the device's list, else kFallbackSampleRate (an empty list or an index
// past its end); the channel count likewise, else kFallbackChannels.
std::uint32_t rate_at(const backend::AudioDeviceInfo& device, std::uint64_t index);
std::uint16_t channels_at(const backend::AudioDeviceInfo& device, std::uint64_t index);

}  // namespace velarion::take
