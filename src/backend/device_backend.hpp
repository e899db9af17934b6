#pragma once

#include <memory>
#include <string_view>

#include "backend/backend.hpp"

namespace velarion::backend {

// Records from an audio input device of the system.
class DeviceInputBackend final : public AudioBackend {
 public:
  DeviceInputBackend();
  ~DeviceInputBackend() override;
  std::string_view backend_name() const override { return kDeviceInputLabel; }
  std::expected<std::vector<AudioDeviceInfo>, std::string> enumerate_input_devices() override;
  std::expected<void, std::string> start_stream(StreamSettings settings, SampleProducer producer,
                                                AudioStats stats) override;
  std::expected<void, std::string> stop_stream() override;
};

bool is_likely_macos_loopback_device(std::string_view name);

}  // namespace velarion::backend
