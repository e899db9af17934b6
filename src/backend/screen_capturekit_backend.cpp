#include "backend/screen_capturekit_backend.hpp"

#include <cmath>
#include <span>
#include <utility>

namespace velarion::backend {

namespace {

constexpr std::uint32_t kDefaultRate = 48000;

float finite_or_zero(float x) {
  return std::isfinite(x) ? x : 0.0F;
}

std::string_view kind_word(ScreenCaptureTargetKind kind) {
  switch (kind) {
    case ScreenCaptureTargetKind::Display:
      return "display";
    case ScreenCaptureTargetKind::Window:
      return "window";
    case ScreenCaptureTargetKind::App:
      return "app";
  }
  return "display";
}

// Sample k of a block converted to `out` channels: mono is copied to every channel; from
// more channels, a mono file gets their mean and a stereo file the first two.
float converted_sample(const float* samples, std::uint32_t in, std::uint32_t out, std::uint64_t k) {
  const float* frame = samples + (k / out) * in;
  const auto c = static_cast<std::uint32_t>(k % out);
  if (in == 1) return finite_or_zero(frame[0]);
  if (out == 1) {
    float sum = 0.0F;
    for (std::uint32_t i = 0; i < in; ++i) sum += finite_or_zero(frame[i]);
    // Finite samples near the float limit can still add up to an infinity.
    return finite_or_zero(sum / static_cast<float>(in));
  }
  return finite_or_zero(frame[c < in ? c : in - 1]);
}

SourceKind source_kind(ScreenCaptureTargetKind kind) {
  switch (kind) {
    case ScreenCaptureTargetKind::Display:
      return SourceKind::Display;
    case ScreenCaptureTargetKind::Window:
      return SourceKind::Window;
    case ScreenCaptureTargetKind::App:
      return SourceKind::Application;
  }
  return SourceKind::Display;
}

}  // namespace

std::uint32_t kind_code(ScreenCaptureTargetKind kind) {
  switch (kind) {
    case ScreenCaptureTargetKind::Display:
      return SCKIT_KIND_DISPLAY;
    case ScreenCaptureTargetKind::Window:
      return SCKIT_KIND_WINDOW;
    case ScreenCaptureTargetKind::App:
      return SCKIT_KIND_APPLICATION;
  }
  return SCKIT_KIND_DISPLAY;
}

std::optional<ScreenCaptureTargetKind> parse_kind(std::uint32_t code) {
  switch (code) {
    case SCKIT_KIND_DISPLAY:
      return ScreenCaptureTargetKind::Display;
    case SCKIT_KIND_WINDOW:
      return ScreenCaptureTargetKind::Window;
    case SCKIT_KIND_APPLICATION:
      return ScreenCaptureTargetKind::App;
    default:
      return std::nullopt;
  }
}

std::string target_to_device_id(const ScreenCaptureTarget& target) {
  return "sckit:" + std::string(kind_word(target.kind)) + ":" + std::to_string(target.id);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, surrogates or > U+10FFFF).
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix of a sequence counts as one replacement.
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const unsigned char b = byte(i + good);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

std::vector<AudioDeviceInfo> targets_to_devices(
    std::span<const SckitTarget> records, std::map<std::string, ScreenCaptureTarget>& targets) {
  std::vector<AudioDeviceInfo> devices;
  for (const SckitTarget& record : records) {
    const auto kind = parse_kind(record.kind);
    if (!kind) continue;
    ScreenCaptureTarget target{record.name == nullptr ? std::string("Unnamed ScreenCapture target")
                                                      : utf8_lossy(record.name),
                               record.id, *kind};
    std::string device_id = target_to_device_id(target);
    // Every target starts on 48000 Hz stereo.
    devices.push_back(AudioDeviceInfo{.id = device_id,
                                      .name = target.name,
                                      .sample_rates = {kDefaultRate},
                                      .channel_counts = {1, 2},
                                      .sample_formats = {AudioSampleFormat::F32},
                                      .is_loopback = true,
                                      .default_sample_rate = kDefaultRate,
                                      .default_channels = 2,
                                      .kind = source_kind(target.kind)});
    // A later record with the same id replaces an earlier one.
    targets.insert_or_assign(std::move(device_id), std::move(target));
  }
  return devices;
}

extern "C" void sckit_audio_cb(void* user_data, const float* samples, std::uint32_t frames,
                               std::uint32_t channels, std::uint32_t sample_rate) {
  if (user_data == nullptr || samples == nullptr || frames == 0 || channels == 0) return;
  auto* shim = static_cast<ScreenCaptureKitBackendShimUserData*>(user_data);
  CallbackState* state = shim->callback_state;
  if (state == nullptr) return;
  state->running->store(true, std::memory_order_release);

  // The file has the channel count the stream was started with; a block with another
  // count is converted on the way into the ring so data and header always agree. Frames go
  // in whole, so the channels stay in place whatever the ring refuses.
  // Full scale is judged on the samples as delivered, before any conversion; the count is an
  // atomic of its own, so it needs no lock.
  if (state->clipped_samples) {
    count_clipped(count_full_scale(std::span(samples, static_cast<std::size_t>(frames) * channels)),
                  *state->clipped_samples);
  }
  const std::uint32_t out = state->channels;
  std::lock_guard lock(state->producer_mutex);
  if (state->detect_gaps && state->lost_frames && state->gaps) {
    track_gaps(state->gap_detector, frames, sample_rate, *state->lost_frames, *state->gaps);
  }
  if (channels == out) {
    process_capture_samples(
        static_cast<std::uint64_t>(frames) * channels, channels,
        [&](std::uint64_t i) { return finite_or_zero(samples[i]); }, state->producer,
        *state->peak_milli, *state->dropped_samples, true);
  } else {
    process_capture_samples(
        static_cast<std::uint64_t>(frames) * out, out,
        [&](std::uint64_t k) { return converted_sample(samples, channels, out, k); },
        state->producer, *state->peak_milli, *state->dropped_samples, true);
  }
}

extern "C" void sckit_error_cb(void* user_data, const char* message) {
  if (user_data == nullptr) return;
  auto* shim = static_cast<ScreenCaptureKitBackendShimUserData*>(user_data);
  CallbackState* state = shim->callback_state;
  if (state != nullptr && shim->streaming.load(std::memory_order_acquire)) {
    // A delivery thread: record only. The UI thread turns a fault into the end of the take.
    const std::string_view text =
        message == nullptr ? "The screen-capture service reported an unknown error" : message;
    const CaptureContext* capture = shim->capture.load(std::memory_order_acquire);
    if (state->stream_fault && sckit_capture_ended(capture)) {
      state->stream_fault->report(text);
    } else {
      state->warning.report(text);
    }
    return;
  }
  if (!shim->last_error) return;
  try {
    std::string text = message == nullptr
                           ? std::string("The screen-capture service reported an unknown error")
                           : utf8_lossy(message);
    std::lock_guard lock(shim->last_error->mutex);
    shim->last_error->message = std::move(text);  // the newest report wins
  } catch (...) {
    // Out of memory copying the text: the report is lost rather than crossing into C.
  }
}

ScreenCaptureKitBackend::ScreenCaptureKitBackend()
    : last_error_(std::make_shared<LastErrorCell>()) {}

ScreenCaptureKitBackend::~ScreenCaptureKitBackend() {
  (void)stop_stream();
}

std::optional<std::string> ScreenCaptureKitBackend::take_last_error() {
  std::lock_guard lock(last_error_->mutex);
  std::optional<std::string> message = std::move(last_error_->message);
  last_error_->message.reset();
  return message;
}

void ScreenCaptureKitBackend::clear_last_error() {
  std::lock_guard lock(last_error_->mutex);
  last_error_->message.reset();
}

std::expected<std::vector<AudioDeviceInfo>, std::string>
ScreenCaptureKitBackend::enumerate_input_devices() {
  clear_last_error();
  targets_by_device_id_.clear();
  // A listing never delivers audio; the callback state only has to exist.
  CallbackState unused_state;
  ScreenCaptureKitBackendShimUserData user_data{&unused_state, last_error_};

  SckitTargetList list{nullptr, 0};
  if (!sckit_list_targets(&list, sckit_error_cb, &user_data)) {
    return std::unexpected(
        take_last_error().value_or("Failed to list the displays, applications and windows"));
  }
  std::vector<AudioDeviceInfo> devices;
  if (list.items != nullptr && list.count > 0) {
    devices = targets_to_devices(std::span(list.items, list.count), targets_by_device_id_);
  }
  sckit_free_target_list(list.items, list.count);
  return devices;
}

std::expected<void, std::string> ScreenCaptureKitBackend::start_stream(StreamSettings settings,
                                                                       SampleProducer producer,
                                                                       AudioStats stats) {
  if (running_) return std::unexpected("A screen and application capture is already running");
  const auto found = targets_by_device_id_.find(settings.device_id);
  if (found == targets_by_device_id_.end()) {
    return std::unexpected("Unknown capture target '" + settings.device_id + "'");
  }
  const ScreenCaptureTarget target = found->second;
  clear_last_error();

  const std::uint32_t rate = settings.sample_rate == 0 ? kDefaultRate : settings.sample_rate;
  const std::uint32_t channels =
      settings.channels == 1 || settings.channels == 2 ? settings.channels : 2;

  auto state = std::make_unique<CallbackState>();
  state->peak_milli = stats.peak_milli;
  state->dropped_samples = stats.dropped_samples;
  state->running = stats.running;
  state->clipped_samples = stats.clipped_samples;
  state->lost_frames = stats.lost_frames;
  state->gaps = stats.gaps;
  state->stream_fault = stats.stream_fault;
  state->detect_gaps = target.kind == ScreenCaptureTargetKind::Display;
  state->producer = std::move(producer);
  state->channels = channels;
  auto user_data = std::make_unique<ScreenCaptureKitBackendShimUserData>();
  user_data->callback_state = state.get();
  user_data->last_error = last_error_;

  const SckitCaptureConfig config{rate, channels, true, true};
  CaptureContext* context = sckit_create_target_audio_capture(
      config, kind_code(target.kind), target.id, sckit_audio_cb, sckit_error_cb, user_data.get());
  if (context == nullptr) {
    return std::unexpected(
        take_last_error().value_or("Failed to create the screen and application capture"));
  }
  user_data->capture.store(context, std::memory_order_release);
  if (!sckit_start_capture(context)) {
    sckit_destroy_capture(context);
    return std::unexpected(
        take_last_error().value_or("Failed to start the screen and application capture"));
  }
  user_data->streaming.store(true, std::memory_order_release);
  capture_ = context;
  callback_state_ = std::move(state);
  shim_user_data_ = std::move(user_data);
  running_ = true;
  stats.running->store(true, std::memory_order_release);
  return {};
}

std::expected<void, std::string> ScreenCaptureKitBackend::stop_stream() {
  std::optional<std::string> warning;
  if (capture_ != nullptr) {
    CaptureContext* context = std::exchange(capture_, nullptr);
    // What stop itself reports comes on this thread, through the last error.
    if (shim_user_data_) shim_user_data_->streaming.store(false, std::memory_order_release);
    // Returns once no delivery runs and none will start; only then may the state go.
    sckit_stop_capture(context);
    sckit_destroy_capture(context);
    if (callback_state_) warning = callback_state_->warning.text();
  }
  shim_user_data_.reset();
  callback_state_.reset();
  running_ = false;
  if (auto message = take_last_error()) return std::unexpected(std::move(*message));
  if (warning) return std::unexpected(std::move(*warning));
  return {};
}

}  // namespace velarion::backend
