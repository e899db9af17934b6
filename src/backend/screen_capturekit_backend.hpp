#pragma once

#include "backend/backend.hpp"

namespace velarion::backend {

// Records the audio of a display, window or application through libaudiotap.
class ScreenCaptureKitBackend final : public AudioBackend {
 public:
  std::string_view backend_name() const override { return "ScreenCaptureKit"; }
  std::expected<std::vector<AudioDeviceInfo>, std::string> enumerate_input_devices() override;
  std::expected<void, std::string> start_stream(StreamSettings settings, SampleProducer producer,
                                                AudioStats stats) override;
  std::expected<void, std::string> stop_stream() override;
};

}  // namespace velarion::backend
