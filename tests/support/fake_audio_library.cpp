/*
 * Implements the scripted audio library. Listing wraps each scripted device in a
 * `FakeInputDevice`, which answers from its own copy of the script and logs each query into a call
 * log shared with the library. Building a stream creates a `FakeStream` record that holds the
 * backend's callbacks, stores it in the library's stream list, and returns a `FakeInputStream`.
 * When the backend destroys that object, the callbacks are cleared. Tests then push blocks and
 * errors through the `FakeStream`; these reach the backend only while the stream is unreleased and
 * only when the block's sample type matches the stream's.
 */
#include "fake_audio_library.hpp"

#include <string_view>
#include <utility>
#include <variant>

namespace velarion::testing {

using backend::AnyInputDataCallback;
using backend::AudioInputDevice;
using backend::AudioInputStream;
using backend::InputConfig;
using backend::InputDataCallback;
using backend::InputErrorCallback;
using backend::InputStreamConfig;
using backend::SupportedInputRange;

namespace {

// Gives the type's text for call-log entries. "?" covers values outside the three enumerators.
std::string_view type_name(FakeSampleType type) {
  switch (type) {
    case FakeSampleType::I16:
      return "i16";
    case FakeSampleType::U16:
      return "u16";
    case FakeSampleType::F32:
      return "f32";
  }
  return "?";
}

using CallLog = std::shared_ptr<std::vector<std::string>>;
using StreamList = std::shared_ptr<std::vector<std::shared_ptr<FakeStream>>>;

}  // namespace

template <typename T>
bool FakeStream::feed_block(std::span<const T> block, const backend::BlockTiming& timing) {
  if (released || !data_) return false;
  // `get_if` picks the callback only if the stream was built for `T`. For example, feeding floats
  // to a stream built for i16 returns false and calls nothing.
  auto* callback = std::get_if<InputDataCallback<T>>(&*data_);
  if (callback == nullptr) return false;
  (*callback)(block, timing);
  return true;
}

bool FakeStream::feed(std::span<const std::int16_t> block, const backend::BlockTiming& timing) {
  return feed_block(block, timing);
}
bool FakeStream::feed(std::span<const std::uint16_t> block, const backend::BlockTiming& timing) {
  return feed_block(block, timing);
}
bool FakeStream::feed(std::span<const float> block, const backend::BlockTiming& timing) {
  return feed_block(block, timing);
}

bool FakeStream::raise_error(backend::StreamEvent event, std::string_view text) {
  // The error callback is reached only until the stream is released, just as the data callback is.
  if (released || !error_) return false;
  (*error_)(event, text);
  return true;
}

// The stream object handed to the backend; destroying it releases the callbacks.
class FakeInputStream final : public AudioInputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStream> state, CallLog calls,
                  std::optional<std::string> play_error)
      : state_(std::move(state)), calls_(std::move(calls)), play_error_(std::move(play_error)) {}
  // Clearing the callbacks makes later `feed` and `raise_error` calls return false. The
  // `FakeStream` itself stays in the library's list so tests can still inspect it.
  ~FakeInputStream() override {
    state_->released = true;
    state_->data_.reset();
    state_->error_.reset();
    calls_->push_back("release " + std::to_string(state_->number));
  }

  std::expected<void, std::string> play() override {
    calls_->push_back("play " + std::to_string(state_->number));
    // "play N" is logged even when play fails, and `played` then stays false.
    if (play_error_) return std::unexpected(*play_error_);
    state_->played = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStream> state_;
  CallLog calls_;
  std::optional<std::string> play_error_;
};

class FakeInputDevice final : public AudioInputDevice {
 public:
  FakeInputDevice(FakeDevice script, std::size_t index, CallLog calls, StreamList streams,
                  std::function<void()> on_build)
      : script_(std::move(script)),
        index_(index),
        calls_(std::move(calls)),
        streams_(std::move(streams)),
        on_build_(std::move(on_build)) {}

  // Without a scripted identifier, a device's position becomes its id; for example, the third
  // device gets "2".
  std::string id() override { return script_.id.value_or(std::to_string(index_)); }
  bool is_default() override { return script_.is_default; }
  std::expected<std::string, std::string> name() override {
    log("name");
    return script_.name;
  }
  std::expected<std::vector<SupportedInputRange>, std::string> supported_input_ranges() override {
    log("ranges");
    return script_.ranges;
  }
  std::expected<InputConfig, std::string> default_input_config() override {
    log("default");
    return script_.default_config;
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const InputStreamConfig& config, AnyInputDataCallback data,
      InputErrorCallback error) override {
    // This runs before anything else, even when the build then fails.
    if (on_build_) on_build_();
    // Maps the variant's alternative index onto the enum: 0 gives I16, 1 gives U16, 2 gives F32.
    const auto type = static_cast<FakeSampleType>(data.index());
    // A failed build logs the type but no number and records no stream, so stream numbers stay
    // contiguous.
    if (script_.build_error) {
      calls_->push_back("build failed " + std::string(type_name(type)));
      return std::unexpected(*script_.build_error);
    }
    auto state = std::make_shared<FakeStream>();
    // The number is the list size before the push, so stream N sits at index N, which
    // `stream(number)` relies on.
    state->number = streams_->size();
    state->device_index = index_;
    state->type = type;
    state->config = config;
    calls_->push_back("build " + std::to_string(state->number) + " " +
                      std::string(type_name(type)));
    state->data_ = std::move(data);
    state->error_ = std::move(error);
    streams_->push_back(state);
    // The device's play error is copied into each stream it builds.
    return std::make_unique<FakeInputStream>(std::move(state), calls_, script_.play_error);
  }

 private:
  void log(std::string_view what) {
    // Queries are logged with the device's position, for example "ranges 1".
    calls_->push_back(std::string(what) + " " + std::to_string(index_));
  }

  FakeDevice script_;
  std::size_t index_;
  CallLog calls_;
  StreamList streams_;
  std::function<void()> on_build_;
};

std::expected<std::vector<std::unique_ptr<AudioInputDevice>>, std::string>
FakeAudioLibrary::default_host_input_devices() {
  calls_->push_back("list");
  // "list" is logged before a failing list returns its text.
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::unique_ptr<AudioInputDevice>> listed;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    // Each call makes fresh device objects over copies of the script, so editing `devices` later
    // does not change devices already listed.
    listed.push_back(
        std::make_unique<FakeInputDevice>((*devices)[i], i, calls_, streams_, on_build));
  }
  return listed;
}

SupportedInputRange range(std::uint16_t channels, backend::LibrarySampleFormat format,
                          std::uint32_t min_rate, std::uint32_t max_rate) {
  return {.channels = channels,
          .format = format,
          .min_sample_rate = min_rate,
          .max_sample_rate = max_rate};
}

InputConfig config(std::uint32_t rate, std::uint16_t channels, backend::LibrarySampleFormat format,
                   std::vector<std::string> channel_names) {
  return {.sample_rate = rate,
          .channels = channels,
          .format = format,
          .channel_names = std::move(channel_names)};
}

}  // namespace velarion::testing
