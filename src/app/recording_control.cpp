#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/format_defaults.hpp"
#include "app/output_location.hpp"
#include "app/recorder_app.hpp"
#include "backend/device_backend.hpp"

namespace velarion::app {

namespace {

// The 80-byte header every take starts with; the samples follow it.
constexpr std::uint64_t kWavHeaderBytes = 80;
// How often an idle window asks the backend whether its sources changed.
constexpr auto kDevicePollInterval = std::chrono::seconds(1);

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

template <typename File>
void remove_if_empty(const File& file) {
  struct stat st {};
  if (!file.identity || ::stat(file.path.c_str(), &st) != 0) return;
  // Only the header we wrote, and still our file: nothing of the user's can go.
  if (std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino} != *file.identity) return;
  if (static_cast<std::uint64_t>(st.st_size) > kWavHeaderBytes) return;
  ::unlink(file.path.c_str());
}

// What ended a take whose worker stopped on a write error but still saved what reached the file,
// in the words of the other stream ends ("Recording stopped: <this>. Saved WAV file, 8.9 s.").
std::string write_fault(const std::string& error, const std::string& shown_path) {
  const auto is = [&](int code) { return error.ends_with(std::generic_category().message(code)); };
  if (is(ENOSPC)) return "the disk is full";
  if (is(EDQUOT)) return "the disk quota is used up";
  if (is(EFBIG)) return "the file reached the largest size the system allows";
  return "writing " + shown_path + " failed (" + error + ")";
}

// How the status names a take's output: its full path, or "standard output".
std::string shown_output(const std::string& path) {
  if (path == io::kStandardOutputPath) return "standard output";
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

template <typename T>
T entry_or(const std::vector<T>& list, std::uint64_t index, T fallback) {
  return index < list.size() ? list[static_cast<std::size_t>(index)] : fallback;
}

}  // namespace

RecorderApp::RecorderApp() : RecorderApp(backend::create_backend) {}

RecorderApp::RecorderApp(BackendFactory factory) : factory_(std::move(factory)) {
  backend_choice = backend::BackendChoice::default_choice();
  backend = factory_(backend_choice);
  // A failed start-up listing is not reported; it leaves the list empty.
  if (auto listed = backend->enumerate_input_devices()) devices = std::move(*listed);
  listed_choice_ = backend_choice;
  select_default_device();
  status = devices.empty() ? "No input devices found" : "Idle";
  output_path = kDefaultOutputPath;
  const io::WorkerShared cells = io::make_worker_shared();
  waveform = cells.waveform;
  spectrum = cells.spectrum;
  spectrogram = cells.spectrogram;
  spectrogram_enabled = cells.spectrogram_enabled;
  stats = backend::AudioStats{};
  worker_stop = cells.stop;
  peak_hold = cells.peak_hold;
  peak_hold_epoch = cells.peak_hold_epoch;
  analysis = cells.analysis;
  meters = cells.meters;
  loudness = cells.loudness;
}

void RecorderApp::reset_peak_hold() {
  // Only the epoch's value matters to the worker, so relaxed serves.
  const std::uint64_t epoch = peak_hold_epoch->fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(spectrum->mutex);
    spectrum->held = spectrum->value;
    spectrum->held_epoch = epoch;
  }
  if (frozen) {
    frozen->held = frozen->spectrum;
    frozen->held_epoch = epoch;
  }
}

void RecorderApp::freeze_views() {
  FrozenViews views;
  {
    std::lock_guard lock(waveform->mutex);
    views.waveform = waveform->value;
  }
  {
    std::lock_guard lock(spectrum->mutex);
    views.spectrum = spectrum->value;
    views.held = spectrum->held;
    views.held_epoch = spectrum->held_epoch;
  }
  {
    std::lock_guard lock(spectrogram->mutex);
    views.rows = spectrogram->value;
    views.computed_at = spectrogram->computed_at;
  }
  views.sample_rate = display_sample_rate;
  frozen = std::move(views);
}

bool RecorderApp::clip_latched() const {
  return stats.clipped_samples->load(std::memory_order_relaxed) > clips_acknowledged;
}

void RecorderApp::acknowledge_clips() {
  clips_acknowledged = stats.clipped_samples->load(std::memory_order_relaxed);
  std::lock_guard lock(meters->mutex);
  channel_clips_acknowledged.resize(meters->value.size(), 0);
  for (std::size_t ch = 0; ch < meters->value.size(); ++ch) {
    channel_clips_acknowledged[ch] = meters->value[ch].clipped;
  }
}

bool RecorderApp::channel_clip_latched(std::size_t channel) const {
  std::lock_guard lock(meters->mutex);
  if (channel >= meters->value.size()) return false;
  const std::uint64_t acknowledged =
      channel < channel_clips_acknowledged.size() ? channel_clips_acknowledged[channel] : 0;
  return meters->value[channel].clipped > acknowledged;
}

std::uint64_t RecorderApp::take_frames() const {
  return take_file_.progress ? take_file_.progress->frames.load(std::memory_order_relaxed) : 0;
}

std::optional<dsp::LoudnessReading> RecorderApp::take_loudness() const {
  std::lock_guard lock(loudness->mutex);
  if (!loudness->available) return std::nullopt;
  return loudness->value;
}

void RecorderApp::select_device_defaults() {
  if (selected_device >= devices.size()) {
    selected_sample_rate = 0;
    selected_channels = 0;
    return;
  }
  const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
  selected_sample_rate = default_rate_index(device);
  selected_channels = default_channels_index(device);
}

bool RecorderApp::select_device(std::string_view id, std::string_view name) {
  auto found = std::ranges::find_if(
      devices, [&](const backend::AudioDeviceInfo& d) { return !id.empty() && d.id == id; });
  if (found == devices.end()) {
    found = std::ranges::find_if(devices, [&](const backend::AudioDeviceInfo& d) {
      return !name.empty() && d.name == name;
    });
  }
  if (found == devices.end()) return false;
  selected_device = static_cast<std::uint64_t>(found - devices.begin());
  select_device_defaults();
  return true;
}

void RecorderApp::select_default_device() {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [](const backend::AudioDeviceInfo& d) { return d.is_default; });
  selected_device =
      found == devices.end() ? 0 : static_cast<std::uint64_t>(found - devices.begin());
  select_device_defaults();
}

io::AnalysisSettings RecorderApp::analysis_settings() const {
  return {.fft_size = fft_size, .hop = hop(), .window = window_kind};
}

std::uint64_t RecorderApp::hop() const {
  const std::uint64_t factor = fft_overlap_percent > 100 ? 0 : 100 - fft_overlap_percent;
  const std::uint64_t value = fft_size * factor / 100;
  return value < 1 ? 1 : value;
}

void RecorderApp::start_recording() {
  if (devices.empty()) {
    status = "No device selected";
    return;
  }
  const backend::AudioDeviceInfo& device =
      devices[static_cast<std::size_t>(selected_device < devices.size() ? selected_device : 0)];
  const std::uint32_t sample_rate =
      entry_or<std::uint32_t>(device.sample_rates, selected_sample_rate, 48000);
  const std::uint16_t channels =
      entry_or<std::uint16_t>(device.channel_counts, selected_channels, 2);
  // Started where it cannot write, a relative path goes to the user's recordings folder.
  auto resolved = resolve_output_path(output_path);
  if (!resolved) {
    status = "Start failed: " + resolved.error();
    return;
  }

  auto [producer, consumer] = backend::make_sample_ring(backend::kRingCapacity);

  worker_stop->store(false, std::memory_order_release);
  stats.peak_milli->store(0, std::memory_order_relaxed);
  stats.dropped_samples->store(0, std::memory_order_relaxed);
  stats.clipped_samples->store(0, std::memory_order_relaxed);
  stats.reset_health();
  clips_acknowledged = 0;
  stats.running->store(true, std::memory_order_release);
  // The hold starts again with the take: a new epoch, nothing held yet.
  peak_hold_epoch->fetch_add(1, std::memory_order_relaxed);

  {
    std::lock_guard lock(waveform->mutex);
    waveform->value.clear();
  }
  {
    std::lock_guard lock(spectrum->mutex);
    spectrum->value.assign(io::kDisplayValues, io::kEmptySpectrumDb);
    spectrum->held.clear();
  }
  {
    std::lock_guard lock(spectrogram->mutex);
    spectrogram->clear();
  }
  display_sample_rate = sample_rate;
  {
    // The device's own names where the take has its own channels, else L/R or numbers.
    std::lock_guard lock(meters->mutex);
    meters->names = dsp::channel_names(channels, device.channel_names);
    meters->value.clear();
  }
  channel_clips_acknowledged.assign(channels, 0);
  {
    std::lock_guard lock(loudness->mutex);
    loudness->value = dsp::silent_loudness();
    loudness->available = false;
    loudness->final = false;
    loudness->error.clear();
  }

  // The worker starts on the settings shown; later changes reach it through the same cell.
  io::set_analysis(*analysis, analysis_settings());
  const auto progress = std::make_shared<io::WorkerProgress>();
  io::WorkerShared shared{worker_stop, waveform,        spectrum, spectrogram, spectrogram_enabled,
                          peak_hold,   peak_hold_epoch, analysis, meters,      loudness};
  shared.progress = progress;
  const std::string typed_path = output_path;
  io::WorkerHandle handle = io::spawn_worker(std::move(consumer), std::move(shared),
                                             io::WorkerConfig{.path = std::move(*resolved),
                                                              .sample_rate = sample_rate,
                                                              .channels = channels,
                                                              .fft_size = fft_size,
                                                              .hop = hop(),
                                                              .window = window_kind,
                                                              .frame_limit = frame_limit});

  // No stream without a file to write it to.
  const std::optional<std::string> used = handle.wait_for_file();
  if (!used) {
    handle.request_stop();
    const io::WorkerResult failed = std::move(handle).join();
    stats.running->store(false, std::memory_order_release);
    status =
        "Start failed: " +
        (failed ? std::string("create failed: the output file was not created") : failed.error());
    return;
  }
  take_file_ = TakeFile{*used,
                        *used == io::kStandardOutputPath ? std::nullopt : file_identity(*used),
                        sample_rate,
                        channels,
                        backend->backend_name() == backend::kDeviceInputLabel,
                        device.id,
                        progress};
  // The worker never writes over an existing file: the field shows the name it really took.
  output_path = *used;

  backend::StreamSettings settings{device.id, sample_rate, channels, device.is_loopback};
  auto started = backend->start_stream(std::move(settings), std::move(producer), stats);
  if (started) {
    worker_handle.emplace(std::move(handle));
    is_recording = true;
    status = "Recording...";
    return;
  }
  handle.request_stop();
  (void)std::move(handle).join();  // the start failed; the worker's own result is not shown
  stats.running->store(false, std::memory_order_release);
  // Nothing was recorded: the empty file goes, and the next take gets the name the user typed.
  remove_if_empty(take_file_);
  output_path = typed_path;
  status = "Start failed: " + started.error();
}

void RecorderApp::stop_recording() {
  // The stream first: once it has stopped, every block it delivered is in the ring, and the
  // worker drains all of it before it finalizes.
  auto stopped = backend->stop_stream();
  worker_stop->store(true, std::memory_order_release);
  io::WorkerResult joined = false;
  const bool had_take = worker_handle.has_value();
  if (worker_handle) {
    io::WorkerHandle handle = std::move(*worker_handle);
    worker_handle.reset();
    handle.request_stop();  // wakes it at once rather than at the end of its idle wait
    joined = std::move(handle).join();
  }
  stats.running->store(false, std::memory_order_release);
  is_recording = false;

  // A stream that ended on its own is the news, also when stopping it again complains.
  std::optional<std::string> fault;
  if (stats.stream_fault->raised()) {
    const std::string cause =
        stats.stream_fault->text().value_or("the sound server gave no reason");
    // Standard error keeps the library's own words, written here rather than on its thread.
    std::fprintf(stderr, "%s%s\n", std::string(backend::kStreamErrorPrefix).c_str(), cause.c_str());
    fault = (take_file_.device_input ? "the input stream failed (" : "the capture ended (") +
            cause + ")";
  }
  // A worker that ended on a write error (a full disk) still saved what reached the file: the
  // take ended early like a stream that ended, and says so in the same words.
  const bool saved =
      take_file_.progress != nullptr && take_file_.progress->saved.load(std::memory_order_acquire);
  if (!joined && saved && !fault)
    fault = write_fault(joined.error(), shown_output(take_file_.path));
  TakeSummary take = summarize_take(fault, joined && *joined);
  // The worker has finished: the loudness it published last covers the whole take.
  if (const auto measured = take_loudness()) take.loudness = dsp::loudness_summary(*measured);
  if (!stopped && !fault) {
    status = "Stop failed: " + stopped.error();
  } else if (!joined && !saved) {
    status = "Worker finalize failed: " + shown_output(take_file_.path) + ": " + joined.error();
  } else {
    status = stopped_status(take);
  }
  if (had_take) last_take = std::move(take);
}

TakeSummary RecorderApp::summarize_take(const std::optional<std::string>& fault, bool rf64) const {
  TakeSummary take;
  take.path = shown_output(take_file_.path);
  take.sample_rate = take_file_.sample_rate;
  take.channels = take_file_.channels;
  take.rf64 = rf64;
  take.fault = fault;
  take.lost_frames = stats.lost_frames->load(std::memory_order_relaxed);
  take.gaps = stats.gaps->load(std::memory_order_relaxed);
  take.overflows = stats.overflows->load(std::memory_order_relaxed);
  take.dropped_samples = stats.dropped_samples->load(std::memory_order_relaxed);

  const std::optional<std::uint64_t> written =
      take_file_.progress
          ? std::optional(take_file_.progress->frames.load(std::memory_order_relaxed))
          : std::nullopt;
  // A stream keeps nothing to look at afterwards: its length is what the worker wrote into it.
  const auto as_stream = [&] {
    take.stream = true;
    if (!written) return take;
    take.frames = *written;
    take.bytes = kWavHeaderBytes + *written * 4 * take_file_.channels;
    take.length_known = true;
    return take;
  };
  if (take_file_.path == io::kStandardOutputPath) return as_stream();
  struct stat st {};
  if (::stat(take_file_.path.c_str(), &st) != 0) {
    take.missing = take_file_.identity.has_value();
    return take;
  }
  if (take_file_.identity &&
      *take_file_.identity != std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino}) {
    take.replaced = true;
    return take;
  }
  if (!S_ISREG(st.st_mode)) return as_stream();
  if (take_file_.channels != 0) {
    take.bytes = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t data = take.bytes > kWavHeaderBytes ? take.bytes - kWavHeaderBytes : 0;
    take.frames = written.value_or(data / (std::uint64_t{4} * take_file_.channels));
    take.length_known = true;
  }
  return take;
}

void RecorderApp::poll_recording() {
  const auto now = std::chrono::steady_clock::now();
  const bool poll_devices = now - last_device_poll_ >= kDevicePollInterval;
  if (poll_devices) last_device_poll_ = now;
  if (is_recording) {
    // A source that left the list is gone even where the server quietly moved the stream to
    // another one: the take would go on recording something the user did not choose.
    if (poll_devices && !stats.stream_fault->raised() && backend->devices_changed()) {
      auto listed = backend->enumerate_input_devices();
      if (listed &&
          std::none_of(listed->begin(), listed->end(), [&](const backend::AudioDeviceInfo& d) {
            return d.id == take_file_.device_id;
          })) {
        stats.stream_fault->report("the source was removed");
      }
    }
    if (stats.stream_fault->raised()) {
      stop_recording();
      // The server may have restarted: what Start offers next should be what is there now.
      relist_devices_quietly();
    } else if (worker_handle && worker_handle->is_finished()) {
      stop_recording();
    }
    return;
  }
  if (poll_devices && backend && backend->devices_changed()) relist_devices_quietly();
}

void RecorderApp::relist_devices_quietly() {
  auto listed = backend->enumerate_input_devices();
  if (!listed || listed->empty()) return;
  std::string id;
  std::string name;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> count;
  if (selected_device < devices.size()) {
    const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
    id = device.id;
    name = device.name;
    if (selected_sample_rate < device.sample_rates.size()) {
      rate = device.sample_rates[static_cast<std::size_t>(selected_sample_rate)];
    }
    if (selected_channels < device.channel_counts.size()) {
      count = device.channel_counts[static_cast<std::size_t>(selected_channels)];
    }
  }
  devices = std::move(*listed);
  if (!select_device(id, name)) {
    select_default_device();
    return;
  }
  // The same device: the user's rate and channel count stay where it still offers them.
  const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
  for (std::size_t i = 0; rate && i < device.sample_rates.size(); ++i) {
    if (device.sample_rates[i] == *rate) selected_sample_rate = i;
  }
  for (std::size_t i = 0; count && i < device.channel_counts.size(); ++i) {
    if (device.channel_counts[i] == *count) selected_channels = i;
  }
}

void RecorderApp::refresh_backend_and_devices() {
  // What the user chose on this backend, to be found again in the new list.
  std::optional<backend::AudioDeviceInfo> chosen;
  if (listed_choice_ == backend_choice && selected_device < devices.size()) {
    chosen = devices[static_cast<std::size_t>(selected_device)];
  }

  auto fresh = factory_(backend_choice);
  backend = std::move(fresh);  // releases the old backend and any stream it held
  auto listed = backend->enumerate_input_devices();
  listed_choice_ = backend_choice;
  selected_device = 0;
  selected_sample_rate = 0;
  selected_channels = 0;
  if (!listed) {
    devices.clear();
    status = "Device refresh failed: " + listed.error();
    return;
  }
  devices = std::move(*listed);
  status = devices.empty() ? "No input devices found" : "Device list refreshed";
  if (!chosen || !select_device(chosen->id, chosen->name)) select_default_device();
}

}  // namespace velarion::app
