// The format a device starts on: its own default where the lists offer it.
#include "take/format_defaults.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace velarion::take {

namespace {

// Tries the device's own value first, then the fallback, and returns the position of the first one
// found in `offered`; an absent own value is skipped. For example, rates {44100, 48000} with own
// 96000 give index 1 through the fallback 48000. The result is 0 when neither is offered, even for
// an empty list.
template <typename T>
std::uint64_t preferred_index(const std::vector<T>& offered, std::optional<T> own, T fallback) {
  for (const std::optional<T> wanted : {own, std::optional<T>(fallback)}) {
    if (!wanted) continue;
    const auto it = std::find(offered.begin(), offered.end(), *wanted);
    if (it != offered.end()) return static_cast<std::uint64_t>(it - offered.begin());
  }
  return 0;
}

}  // namespace

std::uint64_t default_rate_index(const backend::AudioDeviceInfo& device) {
  return preferred_index(device.sample_rates, device.default_sample_rate, kFallbackSampleRate);
}

std::uint64_t default_channels_index(const backend::AudioDeviceInfo& device) {
  return preferred_index(device.channel_counts, device.default_channels, kFallbackChannels);
}

std::uint32_t rate_at(const backend::AudioDeviceInfo& device, std::uint64_t index) {
  // An index past the end, including any index into an empty list, returns the fallback instead of
  // reading out of range.
  return index < device.sample_rates.size() ? device.sample_rates[static_cast<std::size_t>(index)]
                                            : kFallbackSampleRate;
}

std::uint16_t channels_at(const backend::AudioDeviceInfo& device, std::uint64_t index) {
  return index < device.channel_counts.size()
             ? device.channel_counts[static_cast<std::size_t>(index)]
             : kFallbackChannels;
}

}  // namespace velarion::take
