#pragma once

// The few operations of an audio device library that the device-input backend needs.
// The real implementation sits over libpulse on Linux (platform/pulse_library.hpp) and over
// libsoundio on Apple systems (soundio_library.hpp); tests script a fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/unique_function.hpp"

namespace velarion::backend {

// Sample formats as the library names them; only I16, U16 and F32 can be captured.
enum class LibrarySampleFormat : std::uint8_t {
  I8,
  U8,
  I16,
  U16,
  I24,
  U24,
  I32,
  U32,
  F32,
  F64,
  Other,
};

constexpr std::string_view library_sample_format_name(LibrarySampleFormat format) {
  switch (format) {
    case LibrarySampleFormat::I8:
      return "I8";
    case LibrarySampleFormat::U8:
      return "U8";
    case LibrarySampleFormat::I16:
      return "I16";
    case LibrarySampleFormat::U16:
      return "U16";
    case LibrarySampleFormat::I24:
      return "I24";
    case LibrarySampleFormat::U24:
      return "U24";
    case LibrarySampleFormat::I32:
      return "I32";
    case LibrarySampleFormat::U32:
      return "U32";
    case LibrarySampleFormat::F32:
      return "F32";
    case LibrarySampleFormat::F64:
      return "F64";
    case LibrarySampleFormat::Other:
      break;
  }
  return "other";
}

// One supported input configuration range of a device.
struct SupportedInputRange {
  std::uint16_t channels = 0;
  LibrarySampleFormat format = LibrarySampleFormat::Other;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;

  bool operator==(const SupportedInputRange&) const = default;
};

// A device's default input configuration: the server's current one where it has one.
struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  LibrarySampleFormat format = LibrarySampleFormat::Other;
  // The library's names of the device's own channels, in the device's order (one per channel;
  // empty when the library does not know them).
  std::vector<std::string> channel_names = {};

  bool operator==(const InputConfig&) const = default;
};

// What an input stream is built with; the sample type comes with the data callback. A stream
// of the device's own channel count carries the device's channels in the device's order,
// untouched; fewer channels are a down-mix made by the library or its server.
struct InputStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames;  // empty: the library's default

  bool operator==(const InputStreamConfig&) const = default;
};

// Where a block sits in time, as far as the library can tell: what several sources recorded on
// one timeline are lined up by. Both are empty when the library does not know them (yet).
struct BlockTiming {
  // CLOCK_MONOTONIC time, in microseconds, at which the block's first frame was captured: the
  // sound server's own clock, which it shares with every client on the machine.
  std::optional<std::uint64_t> first_frame_usec;
  // The stream's latency when the block was read: how long before that the first frame was
  // captured (the source's latency plus what the server still held for the stream).
  std::optional<std::uint64_t> latency_usec;

  bool operator==(const BlockTiming&) const = default;
};

// Receives each block of interleaved samples, with its timing, on the library's input thread,
// which runs in real time: the callback must not allocate, lock, wait, do I/O or print, and the
// block is valid only during the call.
template <typename T>
using InputDataCallback = UniqueFunction<void(std::span<const T>, const BlockTiming&)>;

// The alternative held decides the stream's sample type.
using AnyInputDataCallback =
    std::variant<InputDataCallback<std::int16_t>, InputDataCallback<std::uint16_t>,
                 InputDataCallback<float>>;

// What the library reports about a stream besides its samples.
enum class StreamEvent : std::uint8_t {
  Overflow,  // captured audio was lost; the stream goes on
  Ended,     // an error ended the stream; the text says which
};

// Receives the library's stream events on the input thread, under the same rules as the data
// callback (no allocation, lock, wait, I/O or printing); the text, the library's own words, is
// valid only during the call.
using InputErrorCallback = UniqueFunction<void(StreamEvent, std::string_view)>;

// A built input stream. Destroying it stops capture and releases both callbacks
// (and whatever they own); no callback runs after the destructor has returned.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  // The library's own identifier of the device, stable while the device exists whatever else
  // comes and goes (the server's source name, for instance); empty when it has none.
  virtual std::string id() = 0;
  // True for the system's default input device (at most one of a listing).
  virtual bool is_default() = 0;
  virtual std::expected<std::string, std::string> name() = 0;
  virtual std::expected<std::vector<SupportedInputRange>, std::string> supported_input_ranges() = 0;
  virtual std::expected<InputConfig, std::string> default_input_config() = 0;
  virtual std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const InputStreamConfig& config, AnyInputDataCallback data, InputErrorCallback error) = 0;
};

class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;
  // The default host's devices that have input, in the system's order.
  virtual std::expected<std::vector<std::unique_ptr<AudioInputDevice>>, std::string>
  default_host_input_devices() = 0;
  // Whether the device list may have changed since the last call (devices came or went, the
  // connection to the sound server was lost or is back). Never blocks for long.
  virtual bool devices_changed() { return false; }
};

}  // namespace velarion::backend
