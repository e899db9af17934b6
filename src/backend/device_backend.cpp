#include "backend/device_backend.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#if defined(__APPLE__)
#include "backend/soundio_library.hpp"
#else
#include "backend/platform/pulse_library.hpp"
#endif

namespace velarion::backend {

namespace {

constexpr std::array<std::string_view, 7> kLoopbackKeywords = {
    "blackhole", "loopback", "soundflower", "background music", "monitor", "vb-cable", "virtual"};

std::string step_error(std::string_view step, std::string_view library_text) {
  std::string message(step);
  message += library_text;
  return message;
}

// The library's own identifier, so a device keeps its id while others come and go; the
// position only for a device the library gives none.
std::string device_id(AudioInputDevice& device, std::size_t index) {
  std::string id(kDeviceIdPrefix);
  const std::string own = device.id();
  if (own.empty()) {
    id += '#';
    id += std::to_string(index);
  } else {
    id += own;
  }
  return id;
}

// The counts offered: the device's own, which records its channels as they are, and mono and
// stereo below it, a down-mix the user asks for. Never more than the device has.
std::set<std::uint16_t> offered_channel_counts(std::uint16_t own) {
  std::set<std::uint16_t> counts;
  if (own == 0) return counts;
  counts.insert(own);
  for (std::uint16_t fewer : {std::uint16_t{1}, std::uint16_t{2}}) {
    if (fewer < own) counts.insert(fewer);
  }
  return counts;
}

// The data callback of one sample type: owns the producer and the counter cells. Blocks are
// frames of `channels` samples, pushed into the ring whole; each block also tells the gap
// detector how much audio came, since a device delivers continuously.
template <typename T, typename Convert>
InputDataCallback<T> make_data_callback(SampleProducer producer, const AudioStats& stats,
                                        std::uint16_t channels, std::uint32_t sample_rate,
                                        Convert convert) {
  return [producer = std::move(producer), peak_milli = stats.peak_milli,
          dropped_samples = stats.dropped_samples, clipped_samples = stats.clipped_samples,
          lost_frames = stats.lost_frames, gaps = stats.gaps, detector = GapDetector{}, channels,
          sample_rate, convert](std::span<const T> block, const BlockTiming& /*timing*/) mutable {
    process_capture_block<T>(block, channels, convert, producer, *peak_milli, *dropped_samples,
                             *clipped_samples);
    const std::uint64_t frames = channels == 0 ? block.size() : block.size() / channels;
    track_gaps(detector, frames, sample_rate, *lost_frames, *gaps);
  };
}

// The error callback: an overflow is counted, any other error ended the stream and is recorded
// for the UI thread, which stops the take and says why. Runs on the input thread.
InputErrorCallback make_error_callback(const AudioStats& stats) {
  return [overflows = stats.overflows, fault = stats.stream_fault](StreamEvent event,
                                                                   std::string_view text) {
    switch (event) {
      case StreamEvent::Overflow:
        overflows->fetch_add(1, std::memory_order_relaxed);
        return;
      case StreamEvent::Ended:
        fault->report(text);
        return;
    }
  };
}

}  // namespace

std::optional<AudioSampleFormat> map_library_format(LibrarySampleFormat format) {
  switch (format) {
    case LibrarySampleFormat::I16:
      return AudioSampleFormat::I16;
    case LibrarySampleFormat::U16:
      return AudioSampleFormat::U16;
    case LibrarySampleFormat::F32:
      return AudioSampleFormat::F32;
    default:
      return std::nullopt;
  }
}

DeviceInputBackend::DeviceInputBackend() = default;

DeviceInputBackend::DeviceInputBackend(std::shared_ptr<AudioLibrary> library)
    : library_(std::move(library)) {}

// The stream goes first: its callbacks must stop before the library they run in.
DeviceInputBackend::~DeviceInputBackend() {
  stream_.reset();
}

AudioLibrary& DeviceInputBackend::library() {
#if defined(__APPLE__)
  if (!library_) library_ = make_soundio_library();
#else
  if (!library_) library_ = make_pulse_library();
#endif
  return *library_;
}

std::expected<std::vector<AudioDeviceInfo>, std::string>
DeviceInputBackend::enumerate_input_devices() {
  auto devices = library().default_host_input_devices();
  if (!devices) return std::unexpected(step_error(kListDevicesStep, devices.error()));

  std::vector<AudioDeviceInfo> listed;
  listed.reserve(devices->size());
  for (std::size_t index = 0; index < devices->size(); ++index) {
    AudioInputDevice& device = *(*devices)[index];
    auto name = device.name();
    if (!name) return std::unexpected(step_error(kDeviceNameStep, name.error()));

    std::set<std::uint32_t> rates;
    std::uint16_t widest = 0;  // the most channels a range offers
    std::set<AudioSampleFormat> formats;

    // A device whose ranges cannot be read is treated as offering none.
    if (auto ranges = device.supported_input_ranges()) {
      for (const SupportedInputRange& range : *ranges) {
        widest = std::max(widest, range.channels);
        const auto format = map_library_format(range.format);
        if (!format) continue;
        formats.insert(*format);
        for (std::uint32_t rate : kCandidateSampleRates) {
          if (range.min_sample_rate <= rate && rate <= range.max_sample_rate) rates.insert(rate);
        }
      }
    }

    // Read for every device: it fills in missing lists and names the format to start on.
    const auto config = device.default_input_config();
    if (config && (rates.empty() || formats.empty())) {
      rates.insert(config->sample_rate);
      formats.insert(map_library_format(config->format).value_or(AudioSampleFormat::F32));
    }
    // The device's own channel count is its current one; a server that remaps to any layout
    // lists layouts of every size, which are not channels the device has.
    const std::set<std::uint16_t> channels =
        offered_channel_counts(config && config->channels > 0 ? config->channels : widest);

    AudioDeviceInfo info;
    info.id = device_id(device, index);
    info.name = std::move(*name);
    info.is_default = device.is_default();
    info.is_loopback = is_likely_macos_loopback_device(info.name);
    info.sample_rates.assign(rates.begin(), rates.end());
    info.channel_counts.assign(channels.begin(), channels.end());
    info.sample_formats.assign(formats.begin(), formats.end());
    if (config) {
      info.default_sample_rate = config->sample_rate;
      info.default_channels = config->channels;
      if (config->channel_names.size() == config->channels) {
        info.channel_names = config->channel_names;
      }
    }
    listed.push_back(std::move(info));
  }
  return listed;
}

std::expected<void, std::string> DeviceInputBackend::start_stream(StreamSettings settings,
                                                                  SampleProducer producer,
                                                                  AudioStats stats) {
  auto devices = library().default_host_input_devices();
  if (!devices) return std::unexpected(step_error(kListDevicesStep, devices.error()));

  AudioInputDevice* device = nullptr;
  for (std::size_t index = 0; index < devices->size(); ++index) {
    if (device_id(*(*devices)[index], index) == settings.device_id) {
      device = (*devices)[index].get();
      break;
    }
  }
  if (device == nullptr) return std::unexpected(std::string(kDeviceNotFound));

  auto config = device->default_input_config();
  if (!config) return std::unexpected(step_error(kDefaultConfigStep, config.error()));

  // The requested rate and channel count, in the device's own default format.
  const InputStreamConfig stream_config{
      .channels = settings.channels, .sample_rate = settings.sample_rate, .buffer_frames = {}};

  stats.running->store(true, std::memory_order_release);

  AnyInputDataCallback data;
  std::string_view build_step;
  switch (config->format) {
    case LibrarySampleFormat::I16:
      data = make_data_callback<std::int16_t>(std::move(producer), stats, settings.channels,
                                              settings.sample_rate, convert_i16_sample);
      build_step = kBuildI16Step;
      break;
    case LibrarySampleFormat::U16:
      data = make_data_callback<std::uint16_t>(std::move(producer), stats, settings.channels,
                                               settings.sample_rate, convert_u16_sample);
      build_step = kBuildU16Step;
      break;
    case LibrarySampleFormat::F32:
      data = make_data_callback<float>(std::move(producer), stats, settings.channels,
                                       settings.sample_rate, convert_f32_sample);
      build_step = kBuildF32Step;
      break;
    default:
      return std::unexpected(
          step_error(kUnsupportedFormat, library_sample_format_name(config->format)));
  }

  auto stream =
      device->build_input_stream(stream_config, std::move(data), make_error_callback(stats));
  if (!stream) return std::unexpected(step_error(build_step, stream.error()));

  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(step_error(kPlayStreamStep, played.error()));
  }

  // Only now does the previous stream go, so a failed start leaves it running.
  std::swap(stream_, *stream);
  stream->reset();
  return {};
}

std::expected<void, std::string> DeviceInputBackend::stop_stream() {
  std::unique_ptr<AudioInputStream> stream = std::move(stream_);
  stream.reset();
  return {};
}

bool DeviceInputBackend::devices_changed() {
  return library().devices_changed();
}

bool is_likely_macos_loopback_device(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view keyword : kLoopbackKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velarion::backend
