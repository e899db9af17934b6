#include "backend/soundio_library.hpp"

#include <soundio/soundio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velarion::backend {

namespace {

// Smallest interleave buffer of a stream, in frames.
constexpr std::size_t kMinInterleaveFrames = 4096;
// Largest one; longer reads are handed on in several blocks.
constexpr std::size_t kMaxInterleaveFrames = 65536;

constexpr const char* kClientName = "Velarion";
constexpr const char* kStreamName = "Velarion input";

// One connected libsoundio context; devices and streams keep it alive.
struct SoundioContext {
  SoundIo* soundio = nullptr;
  int disconnect_error = 0;      // set during soundio_flush_events on the calling thread
  bool devices_changed = false;  // likewise
  std::size_t rank = 0;          // position of its backend in the order of preference

  SoundioContext() = default;
  SoundioContext(const SoundioContext&) = delete;
  SoundioContext& operator=(const SoundioContext&) = delete;
  ~SoundioContext() {
    if (soundio != nullptr) soundio_destroy(soundio);
  }
};

void on_backend_disconnect(SoundIo* soundio, int error) {
  // The default handler aborts the process; remember the loss and reconnect on the next listing.
  static_cast<SoundioContext*>(soundio->userdata)->disconnect_error = error;
}

void on_devices_change(SoundIo* soundio) {
  static_cast<SoundioContext*>(soundio->userdata)->devices_changed = true;
}

// Standard error is kept for stream errors; a missing real-time priority is not one.
void ignore_rtprio_warning() {}

std::string error_text(int error) {
  return soundio_strerror(error);
}

// In order of preference. JACK is left out on purpose: probing for a JACK server that is not
// there prints to standard error and waits.
#if defined(__APPLE__)
constexpr SoundIoBackend kBackends[] = {SoundIoBackendCoreAudio};
#else
constexpr SoundIoBackend kBackends[] = {SoundIoBackendPulseAudio, SoundIoBackendAlsa};
#endif
constexpr std::size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

// Connects to the most preferred backend that answers, among the first `limit`.
std::expected<std::shared_ptr<SoundioContext>, std::string> connect_context(
    std::size_t limit = kBackendCount) {
  auto context = std::make_shared<SoundioContext>();
  std::string failures;
  for (std::size_t rank = 0; rank < limit; ++rank) {
    const SoundIoBackend backend = kBackends[rank];
    if (!failures.empty()) failures += "; ";
    failures += soundio_backend_name(backend);
    failures += ": ";
    if (!soundio_have_backend(backend)) {
      failures += error_text(SoundIoErrorBackendUnavailable);
      continue;
    }
    SoundIo* soundio = soundio_create();
    if (soundio == nullptr) return std::unexpected(error_text(SoundIoErrorNoMem));
    soundio->app_name = kClientName;
    soundio->userdata = context.get();
    soundio->on_backend_disconnect = on_backend_disconnect;
    soundio->on_devices_change = on_devices_change;
    soundio->emit_rtprio_warning = ignore_rtprio_warning;
    if (int error = soundio_connect_backend(soundio, backend); error != SoundIoErrorNone) {
      failures += error_text(error);
      soundio_destroy(soundio);
      continue;
    }
    context->soundio = soundio;
    context->rank = rank;
    return context;
  }
  return std::unexpected("no sound server reachable (" + failures + ")");
}

LibrarySampleFormat from_soundio_format(SoundIoFormat format) {
  switch (format) {
    case SoundIoFormatS8:
      return LibrarySampleFormat::I8;
    case SoundIoFormatU8:
      return LibrarySampleFormat::U8;
    case SoundIoFormatS16LE:
    case SoundIoFormatS16BE:
      return LibrarySampleFormat::I16;
    case SoundIoFormatU16LE:
    case SoundIoFormatU16BE:
      return LibrarySampleFormat::U16;
    case SoundIoFormatS24LE:
    case SoundIoFormatS24BE:
      return LibrarySampleFormat::I24;
    case SoundIoFormatU24LE:
    case SoundIoFormatU24BE:
      return LibrarySampleFormat::U24;
    case SoundIoFormatS32LE:
    case SoundIoFormatS32BE:
      return LibrarySampleFormat::I32;
    case SoundIoFormatU32LE:
    case SoundIoFormatU32BE:
      return LibrarySampleFormat::U32;
    case SoundIoFormatFloat32LE:
    case SoundIoFormatFloat32BE:
      return LibrarySampleFormat::F32;
    case SoundIoFormatFloat64LE:
    case SoundIoFormatFloat64BE:
      return LibrarySampleFormat::F64;
    case SoundIoFormatInvalid:
      break;
  }
  return LibrarySampleFormat::Other;
}

template <typename T>
constexpr SoundIoFormat native_format();
template <>
constexpr SoundIoFormat native_format<std::int16_t>() {
  return SoundIoFormatS16NE;
}
template <>
constexpr SoundIoFormat native_format<std::uint16_t>() {
  return SoundIoFormatU16NE;
}
template <>
constexpr SoundIoFormat native_format<float>() {
  return SoundIoFormatFloat32NE;
}

// The value of silence in each sample type (U16 carries an offset of 32768).
template <typename T>
constexpr T silence_value() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return 32768;
  } else {
    return T{};
  }
}

// The library describes at most SOUNDIO_MAX_CHANNELS positions; a layout that claims more
// holds no more than that, and nothing past them may be read.
bool layout_fits(const SoundIoChannelLayout& layout) {
  return layout.channel_count > 0 && layout.channel_count <= SOUNDIO_MAX_CHANNELS;
}

// The most channels any of the device's layouts claims.
int device_channel_count(const SoundIoDevice& device) {
  int count = device.current_layout.channel_count;
  for (int i = 0; i < device.layout_count; ++i) {
    count = std::max(count, device.layouts[i].channel_count);
  }
  return count;
}

// Why a device cannot be recorded through this library, or empty when it can.
std::string refusal(const SoundIoDevice& device) {
  const int count = device_channel_count(device);
  if (count <= SOUNDIO_MAX_CHANNELS) return {};
  return "this device has " + std::to_string(count) +
         " channels; the device layer records at most " + std::to_string(SOUNDIO_MAX_CHANNELS);
}

// True when every channel of the layout has a position the library can name to the server.
bool layout_is_whole(const SoundIoChannelLayout& layout) {
  if (!layout_fits(layout)) return false;
  for (int ch = 0; ch < layout.channel_count; ++ch) {
    if (layout.channels[ch] == SoundIoChannelIdInvalid) return false;
  }
  return true;
}

// The layout the device itself has, when it has one the library can ask for: its current one,
// else (a device without a current layout) the widest it supports.
const SoundIoChannelLayout* own_layout(const SoundIoDevice& device) {
  if (layout_is_whole(device.current_layout)) return &device.current_layout;
  if (device.current_layout.channel_count > 0) return nullptr;
  const SoundIoChannelLayout* widest = nullptr;
  for (int i = 0; i < device.layout_count; ++i) {
    const SoundIoChannelLayout& layout = device.layouts[i];
    if (layout_is_whole(layout) &&
        (widest == nullptr || layout.channel_count > widest->channel_count)) {
      widest = &layout;
    }
  }
  return widest;
}

// The channel layout a stream of `channels` asks for. At the device's own count it is the
// device's own layout, so that the server hands its channels over in place and unmixed (a
// standard layout of the same size but another order or other positions makes the server remap
// and remix them). Other counts take the standard layout of that size, which the server mixes
// down to; a size without one numbers the channels as auxiliary inputs.
SoundIoChannelLayout stream_layout(const SoundIoDevice& device, int channels) {
  if (const SoundIoChannelLayout* own = own_layout(device);
      own != nullptr && own->channel_count == channels) {
    return *own;
  }
  if (const SoundIoChannelLayout* standard = soundio_channel_layout_get_default(channels)) {
    return *standard;
  }
  SoundIoChannelLayout numbered{};
  numbered.channel_count = channels;
  for (int ch = 0; ch < channels; ++ch) {
    numbered.channels[ch] = static_cast<SoundIoChannelId>(SoundIoChannelIdAux0 + ch);
  }
  return numbered;
}

// An input stream whose libsoundio callbacks hand interleaved blocks of T to the data callback.
template <typename T>
class SoundioInputStream final : public AudioInputStream {
 public:
  SoundioInputStream(std::shared_ptr<SoundioContext> context, InputDataCallback<T> data,
                     InputErrorCallback error)
      : context_(std::move(context)), data_(std::move(data)), error_(std::move(error)) {}

  SoundioInputStream(const SoundioInputStream&) = delete;
  SoundioInputStream& operator=(const SoundioInputStream&) = delete;

  // Destroying the libsoundio stream waits out a running callback and stops further ones,
  // so the callbacks (and what they own) can go right after.
  ~SoundioInputStream() override {
    if (stream_ != nullptr) soundio_instream_destroy(stream_);
  }

  std::expected<void, std::string> open(SoundIoDevice* device, const InputStreamConfig& config) {
    if (std::string refused = refusal(*device); !refused.empty()) {
      return std::unexpected(std::move(refused));
    }
    if (config.channels == 0 || config.channels > SOUNDIO_MAX_CHANNELS) {
      return std::unexpected("unsupported channel count " + std::to_string(config.channels) +
                             "; the device layer records at most " +
                             std::to_string(SOUNDIO_MAX_CHANNELS));
    }
    if (config.sample_rate == 0 || config.sample_rate > static_cast<std::uint32_t>(INT_MAX)) {
      return std::unexpected("unsupported sample rate " + std::to_string(config.sample_rate));
    }
    stream_ = soundio_instream_create(device);
    if (stream_ == nullptr) return std::unexpected(error_text(SoundIoErrorNoMem));

    stream_->format = native_format<T>();
    stream_->sample_rate = static_cast<int>(config.sample_rate);
    stream_->layout = stream_layout(*device, config.channels);
    stream_->software_latency =
        config.buffer_frames ? static_cast<double>(*config.buffer_frames) / config.sample_rate
                             : kSoundioInputLatencySeconds;
    stream_->name = kStreamName;
    stream_->userdata = this;
    stream_->read_callback = &SoundioInputStream::on_read;
    stream_->overflow_callback = &SoundioInputStream::on_overflow;
    stream_->error_callback = &SoundioInputStream::on_error;

    if (int error = soundio_instream_open(stream_); error != SoundIoErrorNone) {
      return std::unexpected(error_text(error));
    }
    if (stream_->layout_error != SoundIoErrorNone) {
      return std::unexpected(error_text(stream_->layout_error));
    }
    if (stream_->bytes_per_sample != static_cast<int>(sizeof(T))) {
      return std::unexpected(error_text(SoundIoErrorIncompatibleDevice));
    }

    // Sized once here so that the callback never allocates.
    channels_ = static_cast<std::size_t>(config.channels);
    const double latency_frames =
        std::max(stream_->software_latency, 0.0) * static_cast<double>(config.sample_rate);
    capacity_frames_ = std::clamp(static_cast<std::size_t>(std::ceil(2.0 * latency_frames)),
                                  kMinInterleaveFrames, kMaxInterleaveFrames);
    interleaved_.assign(capacity_frames_ * channels_, T{});
    return {};
  }

  std::expected<void, std::string> play() override {
    if (int error = soundio_instream_start(stream_); error != SoundIoErrorNone) {
      return std::unexpected(error_text(error));
    }
    return {};
  }

 private:
  static SoundioInputStream& self(SoundIoInStream* stream) {
    return *static_cast<SoundioInputStream*>(stream->userdata);
  }
  static void on_read(SoundIoInStream* stream, int /*frame_count_min*/, int frame_count_max) {
    self(stream).read(frame_count_max);
  }
  static void on_overflow(SoundIoInStream* stream) {
    self(stream).error_(StreamEvent::Overflow, "input overflow: captured audio was lost");
  }
  static void on_error(SoundIoInStream* stream, int error) {
    self(stream).error_(StreamEvent::Ended, soundio_strerror(error));
  }

  // Reads everything available. Each begin_read asks for all remaining frames (Core Audio
  // insists on that); what comes back is interleaved in pieces that fit the buffer.
  void read(int frame_count_max) {
    int frames_left = frame_count_max;
    while (frames_left > 0) {
      SoundIoChannelArea* areas = nullptr;
      int frame_count = frames_left;
      if (int error = soundio_instream_begin_read(stream_, &areas, &frame_count)) {
        error_(StreamEvent::Ended, soundio_strerror(error));
        return;
      }
      if (frame_count <= 0) break;  // nothing to read now; an empty read is not ended
      const auto frames = static_cast<std::size_t>(frame_count);
      if (areas == nullptr) {
        deliver_silence(frames);
      } else {
        deliver(areas, frames);
      }
      if (int error = soundio_instream_end_read(stream_)) {
        error_(StreamEvent::Ended, soundio_strerror(error));
        return;
      }
      frames_left -= frame_count;
    }
  }

  void deliver(const SoundIoChannelArea* areas, std::size_t frames) {
    for (std::size_t first = 0; first < frames; first += capacity_frames_) {
      const std::size_t count = std::min(capacity_frames_, frames - first);
      T* out = interleaved_.data();
      for (std::size_t frame = first; frame < first + count; ++frame) {
        for (std::size_t ch = 0; ch < channels_; ++ch) {
          const char* sample = areas[ch].ptr + frame * static_cast<std::size_t>(areas[ch].step);
          std::memcpy(out++, sample, sizeof(T));
        }
      }
      data_(std::span<const T>(interleaved_.data(), count * channels_), BlockTiming{});
    }
  }

  // A hole is time the server has no audio for; it is delivered as silence so that the
  // recording keeps its length in step with the clock.
  void deliver_silence(std::size_t frames) {
    std::fill(interleaved_.begin(), interleaved_.end(), silence_value<T>());
    for (std::size_t first = 0; first < frames; first += capacity_frames_) {
      const std::size_t count = std::min(capacity_frames_, frames - first);
      data_(std::span<const T>(interleaved_.data(), count * channels_), BlockTiming{});
    }
  }

  std::shared_ptr<SoundioContext> context_;
  SoundIoInStream* stream_ = nullptr;
  InputDataCallback<T> data_;
  InputErrorCallback error_;
  std::vector<T> interleaved_;
  std::size_t capacity_frames_ = 0;
  std::size_t channels_ = 0;
};

// The sample type a data callback takes.
template <typename Callback>
struct CallbackSample;
template <typename T>
struct CallbackSample<InputDataCallback<T>> {
  using type = T;
};

template <typename To, typename From>
To clamp_to(From value) {
  return static_cast<To>(std::clamp<long long>(value, 0, std::numeric_limits<To>::max()));
}

class SoundioInputDevice final : public AudioInputDevice {
 public:
  // Takes over one reference to `device`.
  SoundioInputDevice(std::shared_ptr<SoundioContext> context, SoundIoDevice* device,
                     bool is_default)
      : context_(std::move(context)), device_(device), is_default_(is_default) {}
  SoundioInputDevice(const SoundioInputDevice&) = delete;
  SoundioInputDevice& operator=(const SoundioInputDevice&) = delete;
  ~SoundioInputDevice() override { soundio_device_unref(device_); }

  std::string id() override { return device_->id != nullptr ? device_->id : std::string(); }
  bool is_default() override { return is_default_; }

  // A device the library cannot describe whole is listed with the reason it cannot be recorded.
  std::expected<std::string, std::string> name() override {
    if (device_->name == nullptr) return std::unexpected(probe_failure());
    std::string name(device_->name);
    if (std::string refused = refusal(*device_); !refused.empty()) name += " (" + refused + ")";
    return name;
  }

  // One range per channel count of the device's layouts, format and rate range.
  std::expected<std::vector<SupportedInputRange>, std::string> supported_input_ranges() override {
    if (device_->probe_error != SoundIoErrorNone) return std::unexpected(probe_failure());
    std::vector<int> channel_counts;
    for (int i = 0; i < device_->layout_count; ++i) {
      const int count = device_->layouts[i].channel_count;
      if (count > 0 &&
          std::find(channel_counts.begin(), channel_counts.end(), count) == channel_counts.end()) {
        channel_counts.push_back(count);
      }
    }
    std::vector<SupportedInputRange> ranges;
    for (int count : channel_counts) {
      for (int f = 0; f < device_->format_count; ++f) {
        for (int r = 0; r < device_->sample_rate_count; ++r) {
          ranges.push_back(
              {.channels = clamp_to<std::uint16_t>(count),
               .format = from_soundio_format(device_->formats[f]),
               .min_sample_rate = clamp_to<std::uint32_t>(device_->sample_rates[r].min),
               .max_sample_rate = clamp_to<std::uint32_t>(device_->sample_rates[r].max)});
        }
      }
    }
    return ranges;
  }

  // The server's current configuration of the device; what it lacks is chosen from what the
  // device supports (48 kHz or the nearest rate, stereo, float then 16-bit).
  std::expected<InputConfig, std::string> default_input_config() override {
    InputConfig config;
    if (device_->sample_rate_current > 0) {
      config.sample_rate = clamp_to<std::uint32_t>(device_->sample_rate_current);
    } else if (device_->sample_rate_count > 0) {
      config.sample_rate =
          clamp_to<std::uint32_t>(soundio_device_nearest_sample_rate(device_, 48000));
    } else {
      return std::unexpected(probe_failure());
    }

    if (device_channel_count(*device_) > SOUNDIO_MAX_CHANNELS) {
      // Its count, without names: the library holds no positions past its limit.
      config.channels = clamp_to<std::uint16_t>(device_channel_count(*device_));
    } else if (const SoundIoChannelLayout* own = own_layout(*device_)) {
      config.channels = clamp_to<std::uint16_t>(own->channel_count);
      for (int ch = 0; ch < own->channel_count; ++ch) {
        config.channel_names.emplace_back(soundio_get_channel_name(own->channels[ch]));
      }
    } else if (device_->current_layout.channel_count > 0) {
      config.channels = clamp_to<std::uint16_t>(device_->current_layout.channel_count);
    } else if (device_->layout_count > 0) {
      config.channels = clamp_to<std::uint16_t>(device_->layouts[0].channel_count);
      for (int i = 0; i < device_->layout_count; ++i) {
        if (device_->layouts[i].channel_count == 2) config.channels = 2;
      }
    } else {
      return std::unexpected(probe_failure());
    }

    if (device_->current_format != SoundIoFormatInvalid) {
      config.format = from_soundio_format(device_->current_format);
    } else if (device_->format_count > 0) {
      SoundIoFormat chosen = device_->formats[0];
      for (SoundIoFormat preferred :
           {SoundIoFormatFloat32NE, SoundIoFormatS16NE, SoundIoFormatU16NE}) {
        if (soundio_device_supports_format(device_, preferred)) {
          chosen = preferred;
          break;
        }
      }
      config.format = from_soundio_format(chosen);
    } else {
      return std::unexpected(probe_failure());
    }
    return config;
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const InputStreamConfig& config, AnyInputDataCallback data,
      InputErrorCallback error) override {
    return std::visit(
        [&](auto& callback) -> std::expected<std::unique_ptr<AudioInputStream>, std::string> {
          using Sample = typename CallbackSample<std::remove_cvref_t<decltype(callback)>>::type;
          auto stream = std::make_unique<SoundioInputStream<Sample>>(context_, std::move(callback),
                                                                     std::move(error));
          if (auto opened = stream->open(device_, config); !opened) {
            return std::unexpected(opened.error());
          }
          return std::unique_ptr<AudioInputStream>(std::move(stream));
        },
        data);
  }

 private:
  std::string probe_failure() const {
    return device_->probe_error != SoundIoErrorNone ? error_text(device_->probe_error)
                                                    : std::string("device information missing");
  }

  std::shared_ptr<SoundioContext> context_;
  SoundIoDevice* device_;
  bool is_default_;
};

class SoundioLibrary final : public AudioLibrary {
 public:
  std::expected<std::vector<std::unique_ptr<AudioInputDevice>>, std::string>
  default_host_input_devices() override {
    if (!context_) {
      auto connected = connect_context();
      if (!connected) return std::unexpected(connected.error());
      context_ = std::move(*connected);
    }
    // Picks up the latest device scan (the first call waits for the initial one).
    soundio_flush_events(context_->soundio);
    if (context_->disconnect_error != SoundIoErrorNone) {
      // The server went away (and may be back by now, after a restart): connect afresh.
      std::string text = "sound server disconnected: " + error_text(context_->disconnect_error);
      context_.reset();
      auto connected = connect_context();
      if (!connected) return std::unexpected(text + "; " + connected.error());
      context_ = std::move(*connected);
      soundio_flush_events(context_->soundio);
    }
    SoundIo* soundio = context_->soundio;
    context_->devices_changed = false;  // this listing is the news

    const int count = soundio_input_device_count(soundio);
    if (count < 0) return std::unexpected(std::string("device list not available"));
    // An index into the full list, raw devices included.
    const int default_index = soundio_default_input_device_index(soundio);
    std::vector<std::unique_ptr<AudioInputDevice>> devices;
    for (int i = 0; i < count; ++i) {
      SoundIoDevice* device = soundio_get_input_device(soundio, i);
      if (device == nullptr) return std::unexpected(error_text(SoundIoErrorNoSuchDevice));
      // Raw devices repeat the shared ones without the server's mixing and conversion.
      if (device->is_raw) {
        soundio_device_unref(device);
        continue;
      }
      devices.push_back(std::make_unique<SoundioInputDevice>(context_, device, i == default_index));
    }
    return devices;
  }

  bool devices_changed() override {
    if (!context_ || context_->rank > 0) {
      // Not connected, or only to a fallback: the preferred server may be back.
      const std::size_t limit = context_ ? context_->rank : kBackendCount;
      auto connected = connect_context(limit);
      if (!connected) return false;
      context_ = std::move(*connected);
      return true;
    }
    soundio_flush_events(context_->soundio);
    if (context_->disconnect_error != SoundIoErrorNone) {
      context_.reset();  // the next listing or poll connects afresh
      return true;
    }
    return std::exchange(context_->devices_changed, false);
  }

 private:
  std::shared_ptr<SoundioContext> context_;
};

}  // namespace

std::shared_ptr<AudioLibrary> make_soundio_library() {
  return std::make_shared<SoundioLibrary>();
}

}  // namespace velarion::backend
