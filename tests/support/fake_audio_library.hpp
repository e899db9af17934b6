#pragma once

// A scripted audio library for the device-input backend's tests: the test lists the devices
// with their names, ranges, default configurations and failures, and then drives the streams
// the backend builds by feeding sample blocks and error texts through their callbacks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/audio_library.hpp"

namespace velarion::testing {

struct FakeDevice {
  std::expected<std::string, std::string> name;
  // The library's identifier; none gives the device's position in the list as its identifier.
  std::optional<std::string> id;
  bool is_default = false;
  std::expected<std::vector<backend::SupportedInputRange>, std::string> ranges =
      std::vector<backend::SupportedInputRange>{};
  std::expected<backend::InputConfig, std::string> default_config =
      std::unexpected(std::string("no default configuration"));
  std::optional<std::string> build_error;  // library text when building a stream fails
  std::optional<std::string> play_error;   // library text when starting a stream fails
};

enum class FakeSampleType { I16, U16, F32 };

// One stream the backend built. Its callbacks live until the backend releases the stream.
class FakeStream {
 public:
  std::size_t number = 0;        // order of building, from 0
  std::size_t device_index = 0;  // position of the device in the scripted list
  FakeSampleType type = FakeSampleType::F32;
  backend::InputStreamConfig config;
  bool played = false;
  bool released = false;

  // Calls the data callback with `block`; false (and nothing delivered) when the stream is
  // released or was built for another sample type.
  bool feed(std::span<const std::int16_t> block, const backend::BlockTiming& timing = {});
  bool feed(std::span<const std::uint16_t> block, const backend::BlockTiming& timing = {});
  bool feed(std::span<const float> block, const backend::BlockTiming& timing = {});
  // Calls the error callback; false when the stream is released.
  bool raise_error(backend::StreamEvent event, std::string_view text);

 private:
  friend class FakeInputDevice;
  friend class FakeInputStream;
  template <typename T>
  bool feed_block(std::span<const T> block, const backend::BlockTiming& timing);

  std::optional<backend::AnyInputDataCallback> data_;
  std::optional<backend::InputErrorCallback> error_;
};

class FakeAudioLibrary final : public backend::AudioLibrary {
 public:
  // The scripted devices, or the text of a failing device list.
  std::expected<std::vector<FakeDevice>, std::string> devices = std::vector<FakeDevice>{};
  // Runs inside every build, before the stream exists (lets a test look at shared state).
  std::function<void()> on_build;
  // What the next devices_changed() answers (read once, then false again).
  bool changed = false;

  std::expected<std::vector<std::unique_ptr<backend::AudioInputDevice>>, std::string>
  default_host_input_devices() override;
  bool devices_changed() override { return std::exchange(changed, false); }

  // Every call the backend made into the library, in order ("list", "name 0", "ranges 0",
  // "default 0", "build 1 f32", "play 1", "release 0", "build failed i16", ...); the number
  // after build, play and release is the stream's.
  const std::vector<std::string>& calls() const { return *calls_; }
  // The streams built so far, released ones included, in building order.
  const std::vector<std::shared_ptr<FakeStream>>& streams() const { return *streams_; }
  FakeStream& stream(std::size_t number) { return *(*streams_)[number]; }

 private:
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::shared_ptr<FakeStream>>> streams_ =
      std::make_shared<std::vector<std::shared_ptr<FakeStream>>>();
};

// Shorthands for scripting devices.
backend::SupportedInputRange range(std::uint16_t channels, backend::LibrarySampleFormat format,
                                   std::uint32_t min_rate, std::uint32_t max_rate);
backend::InputConfig config(std::uint32_t rate, std::uint16_t channels,
                            backend::LibrarySampleFormat format,
                            std::vector<std::string> channel_names = {});

}  // namespace velarion::testing
