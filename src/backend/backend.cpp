/*
 * Implements the out-of-line parts of the backend interface: the choice's menu label, the shared
 * ring split into its producer and consumer halves, the peak encoding, and the factory that turns
 * a choice into a backend.
 */
#include "backend/backend.hpp"

#include <cmath>
#include <limits>

#include "backend/device_backend.hpp"
#include "backend/screen_capturekit_backend.hpp"

namespace velarion::backend {

std::string_view BackendChoice::display_name() const {
  switch (value_) {
    case DeviceInput:
      return kDeviceInputLabel;
    case ScreenCaptureKit:
      return kScreenCaptureLabel;
  }
  // Reached only by a value outside the enum.
  return "?";
}

std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity) {
  // Both halves share ownership, so the ring lives until the last half is released.
  auto ring = std::make_shared<RingState>(capacity);
  return {SampleProducer(ring), SampleConsumer(ring)};
}

std::uint32_t encode_peak_milli(float peak) {
  const float scaled = 1000.0F * peak;
  if (!(scaled > 0.0F)) return 0;                                  // negative, zero and NaN
  const double rounded = std::round(static_cast<double>(scaled));  // halves away from zero
  // A peak of 5e6 gives 5e9, beyond u32, so the maximum is returned; 0.0125 gives 12.5, which
  // rounds to 13.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

std::unique_ptr<AudioBackend> create_backend(BackendChoice choice) {
  switch (choice) {
    case BackendChoice::DeviceInput:
      return std::make_unique<DeviceInputBackend>();
    case BackendChoice::ScreenCaptureKit:
      return std::make_unique<ScreenCaptureKitBackend>();
  }
  // An out-of-range choice falls back to device input.
  return std::make_unique<DeviceInputBackend>();
}

}  // namespace velarion::backend
