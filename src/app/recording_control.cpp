#include <mutex>
#include <utility>

#include "app/format_defaults.hpp"
#include "app/recorder_app.hpp"

namespace velarion::app {

namespace {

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
  select_device_defaults();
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

  auto [producer, consumer] = backend::make_sample_ring(backend::kRingCapacity);

  worker_stop->store(false, std::memory_order_release);
  stats.peak_milli->store(0, std::memory_order_relaxed);
  stats.dropped_samples->store(0, std::memory_order_relaxed);
  stats.clipped_samples->store(0, std::memory_order_relaxed);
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
    // The device's own channel names go here once the backend reports them.
    std::lock_guard lock(meters->mutex);
    meters->names = dsp::channel_names(channels);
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

  io::WorkerShared shared{worker_stop, waveform,        spectrum, spectrogram, spectrogram_enabled,
                          peak_hold,   peak_hold_epoch, meters,   loudness};
  std::string path = output_path;
  io::WorkerHandle handle =
      io::spawn_worker(std::move(consumer), std::move(shared), std::move(path), sample_rate,
                       channels, fft_size, hop(), window_kind);

  // The worker never writes over an existing file: the field shows the name it really took.
  if (auto used = handle.wait_for_file()) output_path = std::move(*used);

  backend::StreamSettings settings{device.id, sample_rate, channels, device.is_loopback};
  auto started = backend->start_stream(std::move(settings), std::move(producer), stats);
  if (started) {
    worker_handle.emplace(std::move(handle));
    is_recording = true;
    status = "Recording...";
    return;
  }
  worker_stop->store(true, std::memory_order_release);
  handle.request_stop();
  (void)std::move(handle).join();  // the start failed; the worker's own result is not shown
  stats.running->store(false, std::memory_order_release);
  status = "Start failed: " + started.error();
}

void RecorderApp::stop_recording() {
  // The stream first: once it has stopped, every block it delivered is in the ring, and the
  // worker drains all of it before it finalizes.
  auto stopped = backend->stop_stream();
  worker_stop->store(true, std::memory_order_release);
  io::WorkerResult joined = false;
  if (worker_handle) {
    io::WorkerHandle handle = std::move(*worker_handle);
    worker_handle.reset();
    handle.request_stop();  // wakes it at once rather than at the end of its idle wait
    joined = std::move(handle).join();
  }
  stats.running->store(false, std::memory_order_release);
  is_recording = false;
  if (!stopped) {
    status = "Stop failed: " + stopped.error();
  } else if (!joined) {
    status = "Worker finalize failed: " + joined.error();
  } else {
    status = *joined ? "Stopped. Saved RF64 file." : "Stopped. Saved WAV file.";
  }
}

void RecorderApp::stop_if_worker_ended() {
  if (is_recording && worker_handle && worker_handle->is_finished()) stop_recording();
}

void RecorderApp::refresh_backend_and_devices() {
  auto fresh = factory_(backend_choice);
  backend = std::move(fresh);  // releases the old backend and any stream it held
  auto listed = backend->enumerate_input_devices();
  selected_device = 0;
  selected_sample_rate = 0;
  selected_channels = 0;
  if (listed) {
    devices = std::move(*listed);
    select_device_defaults();
    status = devices.empty() ? "No input devices found" : "Device list refreshed";
  } else {
    devices.clear();
    status = "Device refresh failed: " + listed.error();
  }
}

}  // namespace velarion::app
