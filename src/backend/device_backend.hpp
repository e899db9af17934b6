#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/audio_library.hpp"
#include "backend/backend.hpp"

namespace velarion::backend {

// Every listed device id starts with this, followed by the library's identifier of the device
// ("#" and its position for a device without one).
inline constexpr std::string_view kDeviceIdPrefix = "dev:";

// Rates a device is offered when one of its supported ranges contains them.
inline constexpr std::array<std::uint32_t, 9> kCandidateSampleRates = {
    8000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

// Error texts of the steps that can fail; each is followed by the library's own text.
inline constexpr std::string_view kListDevicesStep = "list input devices failed: ";
inline constexpr std::string_view kDeviceNameStep = "device name failed: ";
inline constexpr std::string_view kDefaultConfigStep = "default input config failed: ";
inline constexpr std::string_view kBuildI16Step = "build i16 input stream failed: ";
inline constexpr std::string_view kBuildU16Step = "build u16 input stream failed: ";
inline constexpr std::string_view kBuildF32Step = "build f32 input stream failed: ";
inline constexpr std::string_view kPlayStreamStep = "play input stream failed: ";
inline constexpr std::string_view kDeviceNotFound = "Selected input device not found";
// Followed by the library's name of the format.
inline constexpr std::string_view kUnsupportedFormat = "device input sample format not supported: ";
// Written to standard error (by the UI thread) before the error that ended a stream.
inline constexpr std::string_view kStreamErrorPrefix = "Audio stream error: ";

// The capturable library formats; every other one has no AudioSampleFormat.
std::optional<AudioSampleFormat> map_library_format(LibrarySampleFormat format);

// Sample conversions of the capture callback, in 32-bit float arithmetic.
inline float convert_i16_sample(std::int16_t s) {
  return static_cast<float>(s) / 32767.0F;
}
inline float convert_u16_sample(std::uint16_t u) {
  return (static_cast<float>(u) - 32768.0F) / 32768.0F;
}
inline float convert_f32_sample(float x) {
  return x;
}

// Records from an audio input device of the system.
class DeviceInputBackend final : public AudioBackend {
 public:
  // Uses the system's device library (libpulse on Linux, libsoundio on Apple systems),
  // connected only when first asked for devices.
  DeviceInputBackend();
  explicit DeviceInputBackend(std::shared_ptr<AudioLibrary> library);
  ~DeviceInputBackend() override;
  DeviceInputBackend(const DeviceInputBackend&) = delete;
  DeviceInputBackend& operator=(const DeviceInputBackend&) = delete;

  std::string_view backend_name() const override { return kDeviceInputLabel; }
  std::expected<std::vector<AudioDeviceInfo>, std::string> enumerate_input_devices() override;
  std::expected<void, std::string> start_stream(StreamSettings settings, SampleProducer producer,
                                                AudioStats stats) override;
  std::expected<void, std::string> stop_stream() override;
  bool devices_changed() override;

  bool is_streaming() const { return stream_ != nullptr; }

 private:
  AudioLibrary& library();

  std::shared_ptr<AudioLibrary> library_;
  std::unique_ptr<AudioInputStream> stream_;
};

// True when the name looks like a loopback or virtual device (ASCII case ignored).
bool is_likely_macos_loopback_device(std::string_view name);

}  // namespace velarion::backend
