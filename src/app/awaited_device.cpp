// The remembered device that is not connected yet: selected as soon as it is listed.
#include <algorithm>

#include "app/recorder_app.hpp"

namespace velarion::app {

bool RecorderApp::select_awaited_device() {
  if (!awaited_device) return false;
  if (!select_device(awaited_device->id, awaited_device->name)) return false;
  const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
  // The remembered format where the device still offers it, else the device's own.
  if (awaited_device->sample_rate) {
    const auto at = std::ranges::find(device.sample_rates, *awaited_device->sample_rate);
    if (at != device.sample_rates.end()) {
      selected_sample_rate = static_cast<std::uint64_t>(at - device.sample_rates.begin());
    }
  }
  if (awaited_device->channels) {
    const auto at = std::ranges::find(device.channel_counts, *awaited_device->channels);
    if (at != device.channel_counts.end()) {
      selected_channels = static_cast<std::uint64_t>(at - device.channel_counts.begin());
    }
  }
  awaited_device.reset();
  return true;
}

}  // namespace velarion::app
