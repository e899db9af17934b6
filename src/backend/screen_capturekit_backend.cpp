#include "backend/screen_capturekit_backend.hpp"

namespace velarion::backend {

namespace {
constexpr const char* kUnavailable = "Screen capture is not available in this build yet";
}

std::expected<std::vector<AudioDeviceInfo>, std::string>
ScreenCaptureKitBackend::enumerate_input_devices() {
  return std::unexpected(kUnavailable);
}

std::expected<void, std::string> ScreenCaptureKitBackend::start_stream(StreamSettings,
                                                                       SampleProducer, AudioStats) {
  return std::unexpected(kUnavailable);
}

std::expected<void, std::string> ScreenCaptureKitBackend::stop_stream() {
  return {};
}

}  // namespace velarion::backend
