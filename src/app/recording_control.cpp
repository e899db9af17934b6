/*
 * Drives a take's lifecycle and the device list for the window's state. The constructor builds the
 * backend, lists its inputs and makes the cells shared with the analysis worker. start_recording
 * clears those cells, writes the shown analysis settings into them and hands them to a new take.
 * poll_recording, called every frame, stops a take that ended through stop_recording; while idle
 * it relists devices, takes the folder chooser's answer and reaps file managers. Peak hold, freeze
 * and clip acknowledgement read and write the same cells under their own locks.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/recorder_app.hpp"
#include "take/format_defaults.hpp"
#include "take/outcome_text.hpp"
#include "take/output_location.hpp"

// The opener started by "Open folder" gets the program's environment (DISPLAY, the session bus).
extern char** environ;

namespace velarion::app {

namespace {

// The name field after a start: unchanged when the take got the file it asked for, else the
// same field with the numbered name the take really took (a full path stays full).
std::string name_taken(const std::string& field, const std::string& asked,
                       const std::string& taken) {
  // Example: field "take.wav", asked "rec/take.wav", taken "rec/other.wav": same folder and both
  // relative, so the result is "other.wav"; a taken "elsewhere/other.wav" returns that path whole.
  if (taken == asked) return field;
  const std::filesystem::path asked_path(asked);
  const std::filesystem::path taken_path(taken);
  // Only when just the file name differs is the field's own folder part (whatever the user typed)
  // kept and its name swapped.
  if (asked_path.is_absolute() == taken_path.is_absolute() &&
      asked_path.parent_path() == taken_path.parent_path()) {
    return std::filesystem::path(field).replace_filename(taken_path.filename()).string();
  }
  return taken;
}

// How often an idle window asks the backend whether its sources changed.
constexpr auto kDevicePollInterval = std::chrono::seconds(1);

}  // namespace

// The default constructor uses the real backend factory; the other takes one so a different
// backend can be given.
RecorderApp::RecorderApp() : RecorderApp(backend::create_backend) {}

// The backend must exist before listing, and listed_choice_ records that the list came from it, so
// a later refresh of the same backend keeps the selection.
RecorderApp::RecorderApp(BackendFactory factory) : factory_(std::move(factory)) {
  backend_choice = backend::BackendChoice::default_choice();
  backend = factory_(backend_choice);
  // A failed start-up listing is not reported; it leaves the list empty.
  if (auto listed = backend->enumerate_input_devices()) devices = std::move(*listed);
  listed_choice_ = backend_choice;
  select_default_device();
  status = devices.empty() ? "No input devices found" : "Idle";
  output_path = kDefaultOutputPath;
  // The cells are made once and kept for the app's life; each take's worker gets these same
  // handles, so the views always read what the current take writes.
  const io::WorkerShared cells = io::make_worker_shared();
  waveform = cells.waveform;
  spectrum = cells.spectrum;
  spectrogram = cells.spectrogram;
  spectrogram_enabled = cells.spectrogram_enabled;
  stats = backend::AudioStats{};
  peak_hold = cells.peak_hold;
  peak_hold_epoch = cells.peak_hold_epoch;
  analysis = cells.analysis;
  meters = cells.meters;
  loudness = cells.loudness;
}

// fetch_add returns the old count, hence the +1: the held copy carries the new epoch, so
// draw_plots' epoch check shows it at once. It takes the spectrum lock itself, so callers must not
// hold it.
void RecorderApp::reset_peak_hold() {
  // Only the epoch's value matters to the worker, so relaxed serves.
  const std::uint64_t epoch = peak_hold_epoch->fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(spectrum->mutex);
    spectrum->held = spectrum->value;
    spectrum->held_epoch = epoch;
  }
  // A frozen view gets the same restart from its own frozen spectrum.
  if (frozen) {
    frozen->held = frozen->spectrum;
    frozen->held_epoch = epoch;
  }
}

// Each lock is taken alone, in the same order as draw_plots, and the copy is assembled locally so
// `frozen` is replaced only once complete.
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
    views.traces = spectrum->traces;
    views.sources = spectrum->sources;
    views.bands = spectrum->bands;
    views.band_fraction = spectrum->band_fraction;
    views.band_weighting = spectrum->band_weighting;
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
  // Counts rise from 0 at Start; any clip after the last acknowledgement makes the total exceed
  // the stored one.
  return stats.clipped_samples->load(std::memory_order_relaxed) > clips_acknowledged;
}

void RecorderApp::acknowledge_clips() {
  clips_acknowledged = stats.clipped_samples->load(std::memory_order_relaxed);
  std::lock_guard lock(meters->mutex);
  // resize fills any new channels with 0 before they are overwritten below.
  channel_clips_acknowledged.resize(meters->value.size(), 0);
  for (std::size_t ch = 0; ch < meters->value.size(); ++ch) {
    channel_clips_acknowledged[ch] = meters->value[ch].clipped;
  }
}

bool RecorderApp::channel_clip_latched(std::size_t channel) const {
  std::lock_guard lock(meters->mutex);
  if (channel >= meters->value.size()) return false;
  // A channel past the acknowledged list counts as having none acknowledged, so any clip on it
  // latches.
  const std::uint64_t acknowledged =
      channel < channel_clips_acknowledged.size() ? channel_clips_acknowledged[channel] : 0;
  return meters->value[channel].clipped > acknowledged;
}

std::optional<dsp::LoudnessReading> RecorderApp::take_loudness() const {
  std::lock_guard lock(loudness->mutex);
  // Empty until the worker marks a reading available; start_recording clears the flag.
  if (!loudness->available) return std::nullopt;
  return loudness->value;
}

void RecorderApp::select_device_defaults() {
  // An out-of-range selection zeroes the rate and channel indices.
  if (selected_device >= devices.size()) {
    selected_sample_rate = 0;
    selected_channels = 0;
    return;
  }
  const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
  selected_sample_rate = take::default_rate_index(device);
  selected_channels = take::default_channels_index(device);
}

bool RecorderApp::select_device(std::string_view id, std::string_view name) {
  // Matching by id first, then by name; an empty id or name never matches, so two empty arguments
  // always return false. With duplicate names the first listed wins.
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
  // Without a default device the first is chosen, index 0 even when the list is empty;
  // select_device_defaults then zeroes the rest.
  selected_device =
      found == devices.end() ? 0 : static_cast<std::uint64_t>(found - devices.begin());
  select_device_defaults();
}

io::AnalysisSettings RecorderApp::analysis_settings() const {
  return {.fft_size = fft_size, .hop = hop(), .window = window_kind};
}

std::uint64_t RecorderApp::hop() const {
  // Example: 4096 samples at 75% overlap gives factor 25 and a hop of 1024. Overlap of 100 or more
  // gives 0, raised to 1 below so frames still advance.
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
  const std::uint32_t sample_rate = take::rate_at(device, selected_sample_rate);
  const std::uint16_t channels = take::channels_at(device, selected_channels);

  // Display cells are emptied before the take starts so no view shows the previous take's data at
  // the new rate.
  clips_acknowledged = 0;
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
    // The take names the channels (in the file's order) as it starts.
    std::lock_guard lock(meters->mutex);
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
  io::set_spectrum_choices(*analysis, spectrum_choices());
  io::WorkerShared cells{nullptr,   waveform,        spectrum, spectrogram, spectrogram_enabled,
                         peak_hold, peak_hold_epoch, analysis, meters,      loudness};
  // The backend the device list came from is used, since `device` belongs to that list even if
  // backend_choice changed since.
  take::TakeSpec spec{.backend = listed_choice_.value_or(backend_choice),
                      .sources = {device},
                      .sample_rate = sample_rate,
                      .channels = channels,
                      .output = take::compose_output_path(output_folder, output_path),
                      .analysis = analysis_settings(),
                      .frame_limit = std::nullopt,
                      .split = split_every};
  auto started = take::Take::start(std::move(spec), *backend, std::move(cells));
  if (!started) {
    stats.running->store(false, std::memory_order_release);
    status = "Start failed: " + started.error();
    return;
  }
  running_take.emplace(std::move(*started));
  take_source_name_ = device.name;
  // Forgetting the disk figures makes the first progress check of this take ask afresh.
  disk_checked_at_.reset();
  disk_free_bytes_.reset();
  // The panel's counters now come from this take.
  stats = running_take->stats();
  // The worker never writes over an existing file: the field shows the name it really took. A
  // split take's names come from the one typed, which stays for the next take's segments.
  if (split_every.kind == io::SplitEvery::Kind::Off) {
    output_path = name_taken(output_path, take::compose_output_path(output_folder, output_path),
                             running_take->path());
  }
  is_recording = true;
  status = "Recording...";
}

void RecorderApp::stop_recording() {
  is_recording = false;
  // With no take, only the backend's stream is stopped.
  if (!running_take) {
    auto stopped = backend->stop_stream();
    status = stopped ? "Stopped. Saved WAV file." : "Stop failed: " + stopped.error();
    return;
  }
  take::TakeOutcome outcome = running_take->stop();
  // The take is dropped before the status is set, and its outcome is kept for take_markers and the
  // folder button.
  running_take.reset();
  status = take::status_text(outcome);
  last_take = std::move(outcome);
}

void RecorderApp::add_marker() {
  if (running_take) running_take->add_marker();
}

std::vector<io::TakeMarker> RecorderApp::take_markers() const {
  if (running_take) return running_take->markers();
  if (last_take) return last_take->markers;
  return {};
}

void RecorderApp::poll_recording() {
  const auto now = std::chrono::steady_clock::now();
  if (is_recording) {
    // A take whose stream ended, whose source left the list or whose worker ended is stopped
    // through the normal sequence.
    const std::optional<take::TakeEnd> ended =
        running_take ? running_take->poll(now) : std::nullopt;
    // A running take that has not ended needs nothing else this frame; idle work waits.
    if (!ended) return;
    stop_recording();
    // The user may be looking elsewhere: the desktop says that the take stopped, and how much
    // of it was saved.
    if (notifier) notifier->notify("Recording stopped", take_source_name_ + ": " + status);
    // The server may have restarted: what Start offers next should be what is there now.
    if (*ended == take::TakeEnd::StreamEnded) relist_devices_quietly();
    return;
  }
  // At most once per interval; last_device_poll_ starts at the clock's zero, so the first idle
  // frame checks at once.
  const bool poll_devices = now - last_device_poll_ >= kDevicePollInterval;
  if (poll_devices) last_device_poll_ = now;
  if (folder_chooser) {
    if (auto answer = folder_chooser->poll()) {
      if (answer->kind == FolderChoice::Kind::Chosen) {
        output_folder = answer->path;
      } else if (answer->kind == FolderChoice::Kind::Failed) {
        status = "Cannot show a folder chooser: " + answer->error + ". Type the folder instead.";
      }
    }
  }
  // waitpid with WNOHANG returns 0 while the child runs; any other result (exited or unknown)
  // drops the pid, reaping finished openers.
  std::erase_if(opened_, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  if (poll_devices && backend && backend->devices_changed()) {
    relist_devices_quietly();
    // After a relist a device remembered from settings may have appeared.
    select_awaited_device();
  }
}

// Id, name and the chosen rate and channel values (not indices) are saved before the list is
// replaced, because indices can shift.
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
  // select_device resets rate and channels to the device's defaults; the loops below restore the
  // user's values.
  if (!select_device(id, name)) {
    select_default_device();
    return;
  }
  // The same device: the user's rate and channel count stay where it still offers them.
  const backend::AudioDeviceInfo& device = devices[static_cast<std::size_t>(selected_device)];
  // Example: the user had 44100 Hz; if the new list offers it, its index is chosen, else the
  // default stays. With duplicate values the last index wins.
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
  // Only a list from the same backend identifies the user's device; a new backend starts on its
  // default.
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
  // A failed listing leaves no devices and all indices at 0.
  if (!listed) {
    devices.clear();
    status = "Device refresh failed: " + listed.error();
    return;
  }
  devices = std::move(*listed);
  status = devices.empty() ? "No input devices found" : "Device list refreshed";
  // The previous choice is matched by id, then name, else the default device.
  if (!chosen || !select_device(chosen->id, chosen->name)) select_default_device();
}

}  // namespace velarion::app

namespace velarion::app {

std::expected<std::string, std::string> RecorderApp::planned_output_path() const {
  return take::preview_output_path(take::compose_output_path(output_folder, output_path));
}

const std::string& RecorderApp::planned_output_label() {
  // The fields are joined with NUL separators so "ab"+"c" and "a"+"bc" differ; the last take's
  // path is part of the key so the label is worked out again when a take ends.
  std::string key = output_folder;
  key += '\0';
  key += output_path;
  key += '\0';
  if (last_take) key += last_take->path;
  // An empty label always forces a recompute.
  if (key == planned_for_ && !planned_label_.empty()) return planned_label_;
  planned_for_ = std::move(key);
  const auto planned = planned_output_path();
  if (!planned) {
    planned_label_ = "No place for the take: " + planned.error();
  } else {
    std::error_code error;
    planned_label_ = "Takes go to: " + *planned;
    // The error_code overload does not throw; a file system error counts as not existing.
    if (std::filesystem::exists(*planned, error)) {
      planned_label_ += " (taken: the take gets a numbered name)";
    }
  }
  return planned_label_;
}

void RecorderApp::choose_output_folder() {
  // Nothing happens without a chooser or while one is already open.
  if (!folder_chooser || folder_chooser->is_open()) return;
  std::string start = take::expand_home(output_folder);
  if (start.empty()) {
    // With no folder typed, the chooser opens where the next take would go; if that cannot be
    // planned it starts with an empty path.
    if (auto planned = planned_output_path()) {
      start = std::filesystem::path(*planned).parent_path().string();
    }
  }
  folder_chooser->open("Where takes go", start);
}

bool RecorderApp::open_last_take_folder() {
  if (!last_take) return false;
  std::filesystem::path folder = std::filesystem::path(last_take->path).parent_path();
  // A take path with no folder part lies in the working folder.
  if (folder.empty()) folder = ".";
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    status = "Cannot open " + folder.string() + ": it is not there any more.";
    return false;
  }
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The folder is one argument of the opener, never a shell's text.
  const std::string where = folder.string();
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(where.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH for the opener; the pid is kept so poll_recording can reap it.
  if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
    status = std::string("Cannot open ") + where + ": " + opener + " cannot be run.";
    return false;
  }
  opened_.push_back(pid);
  return true;
}

}  // namespace velarion::app
