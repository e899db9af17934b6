// Temporary: the libsoundio implementation replaces this file.
#include "backend/device_backend.hpp"

namespace velarion::backend {
DeviceInputBackend::DeviceInputBackend() = default;
DeviceInputBackend::~DeviceInputBackend() = default;
std::expected<std::vector<AudioDeviceInfo>, std::string>
DeviceInputBackend::enumerate_input_devices() {
  return std::vector<AudioDeviceInfo>{};
}
std::expected<void, std::string> DeviceInputBackend::start_stream(StreamSettings, SampleProducer,
                                                                  AudioStats) {
  return std::unexpected("not built yet");
}
std::expected<void, std::string> DeviceInputBackend::stop_stream() {
  return {};
}
bool is_likely_macos_loopback_device(std::string_view) {
  return false;
}
}  // namespace velarion::backend
