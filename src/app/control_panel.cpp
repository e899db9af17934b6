#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include "app/analysis_choices.hpp"
#include "app/recorder_app.hpp"
#include "app/split_choices.hpp"
#include "app/widgets.hpp"
#include "take/outcome_text.hpp"

namespace velarion::app {

namespace {

// Follows the peak text while the clip latch is lit.
constexpr const char* kClippedSuffix = " - Clipped";

std::string rate_text(std::uint32_t rate) {
  return std::to_string(rate) + " Hz";
}
std::string overlap_text(std::uint64_t percent) {
  return std::to_string(percent) + "%";
}

// "Input Peak: ", the level with exactly three decimals and the same in dBFS, as the meters
// beside it read: "Input Peak: 0.300 (-10.5 dBFS)", "Input Peak: 0.000 (-inf dBFS)".
std::string peak_text(float level) {
  char buffer[64];
  const double linear = static_cast<double>(level);
  if (linear > 0.0) {
    const double db = std::round(20.0 * std::log10(linear) * 10.0) / 10.0;
    std::snprintf(buffer, sizeof buffer, "Input Peak: %.3f (%.1f dBFS)", linear,
                  db == 0.0 ? 0.0 : db);
  } else {
    std::snprintf(buffer, sizeof buffer, "Input Peak: %.3f (-inf dBFS)", linear);
  }
  return buffer;
}

// "Markers: Marker 1 at 0:02.0, Marker 2 at 1:04.2"; the latest few when there are many.
std::string markers_line(const std::vector<io::TakeMarker>& markers) {
  constexpr std::size_t kShown = 4;
  std::string line = "Markers: ";
  const std::size_t first = markers.size() > kShown ? markers.size() - kShown : 0;
  if (first > 0) line += std::to_string(first) + " more, ";
  for (std::size_t i = first; i < markers.size(); ++i) {
    const double seconds = markers[i].seconds;
    const auto minutes = static_cast<std::uint64_t>(seconds / 60.0);
    char at[48];
    std::snprintf(at, sizeof at, " at %llu:%04.1f", static_cast<unsigned long long>(minutes),
                  seconds - 60.0 * static_cast<double>(minutes));
    line += (i == first ? "" : ", ") + markers[i].name + at;
  }
  return line;
}

// "3 h 12 min", "45 min", "under 1 min": the disk's time left, to the minute.
std::string minutes_text(double seconds) {
  const auto minutes = static_cast<std::uint64_t>(seconds / 60.0);
  if (minutes == 0) return "under 1 min";
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace

std::optional<std::uint64_t> free_bytes_in(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

std::string clock_text(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::max(seconds, 0.0));
  char buffer[48];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return buffer;
}

void RecorderApp::draw_controls(Widgets& ui) {
  ui.heading("Velarion");
  // What decides what is recorded stays as the take was started while it runs, so the window
  // always shows the take; the analysis choices apply to the running take at once.
  const bool choosing = !is_recording;

  ui.begin_row();
  ui.label("Folder:");
  ui.text_edit("output_folder", output_folder, choosing);
  if (ui.button("Folder\u2026", choosing && !(folder_chooser && folder_chooser->is_open()))) {
    choose_output_folder();
  }
  ui.label("File:");
  ui.text_edit("output_path", output_path, choosing);
  ui.end_row();
  ui.separator();

  ui.begin_row();
  ui.label("Backend:");
  const backend::BackendChoice previous_choice = backend_choice;
  if (ui.begin_combo("backend_combo", backend_choice.display_name(), choosing)) {
    for (backend::BackendChoice choice : backend::BackendChoice::all()) {
      if (ui.selectable(choice.display_name(), backend_choice == choice)) backend_choice = choice;
    }
    ui.end_combo();
  }
  if (backend_choice != previous_choice && choosing) {
    // Another backend is another choice of source: the remembered device is no longer awaited.
    awaited_device.reset();
    refresh_backend_and_devices();
  }
  if (ui.button("Refresh Devices", choosing)) {
    refresh_backend_and_devices();
    select_awaited_device();
  }
  ui.end_row();
  ui.separator();

  if (devices.empty()) {
    ui.label("No devices available.");
    if (!settings_notice.empty()) ui.label(settings_notice);
    return;
  }

  // The combo shows the clamped entry before the index itself is brought into range.
  ui.begin_row();
  ui.label("Device:");
  const std::size_t shown =
      static_cast<std::size_t>(std::min<std::uint64_t>(selected_device, devices.size() - 1));
  const std::string device_text = shown < devices.size() ? devices[shown].name : "N/A";
  if (ui.begin_combo("device_combo", device_text, choosing)) {
    bool clicked = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (ui.selectable(devices[i].name, selected_device == i)) {
        selected_device = i;
        clicked = true;
      }
    }
    ui.end_combo();
    // A device just chosen starts on its own format, not on the lists' first entries, and is
    // the choice from now on, in place of a remembered one still awaited.
    if (clicked) {
      select_device_defaults();
      awaited_device.reset();
    }
  }
  ui.end_row();
  if (awaited_device) {
    const std::string& awaited =
        awaited_device->name.empty() ? awaited_device->id : awaited_device->name;
    ui.label("\"" + awaited + "\" is not connected: \"" + device_text + "\" is used until it is.");
  }

  if (selected_device >= devices.size()) selected_device = 0;
  const auto rates = devices[static_cast<std::size_t>(selected_device)].sample_rates;
  const auto channels = devices[static_cast<std::size_t>(selected_device)].channel_counts;
  if (selected_sample_rate >= rates.size()) selected_sample_rate = 0;
  if (selected_channels >= channels.size()) selected_channels = 0;

  ui.begin_row();
  ui.label("Sample Rate:");
  const std::string rate_selected =
      rates.empty() ? "N/A" : rate_text(rates[static_cast<std::size_t>(selected_sample_rate)]);
  if (ui.begin_combo("sample_rate_combo", rate_selected, choosing)) {
    for (std::size_t i = 0; i < rates.size(); ++i) {
      if (ui.selectable(rate_text(rates[i]), selected_sample_rate == i)) selected_sample_rate = i;
    }
    ui.end_combo();
  }
  ui.end_row();

  ui.begin_row();
  ui.label("Channels:");
  const std::string channels_selected =
      channels.empty() ? "N/A"
                       : std::to_string(channels[static_cast<std::size_t>(selected_channels)]);
  if (ui.begin_combo("channels_combo", channels_selected, choosing)) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (ui.selectable(std::to_string(channels[i]), selected_channels == i)) {
        selected_channels = i;
      }
    }
    ui.end_combo();
  }
  ui.end_row();

  ui.begin_row();
  const io::AnalysisSettings shown_analysis = analysis_settings();
  ui.label("FFT Size:");
  if (ui.begin_combo("fft_size_combo", std::to_string(fft_size), true)) {
    for (std::uint64_t size : kFftSizes) {
      if (ui.selectable(std::to_string(size), fft_size == size)) fft_size = size;
    }
    ui.end_combo();
  }
  ui.label("Overlap:");
  if (ui.begin_combo("fft_overlap_combo", overlap_text(fft_overlap_percent), true)) {
    for (std::uint64_t percent : kOverlaps) {
      if (ui.selectable(overlap_text(percent), fft_overlap_percent == percent)) {
        fft_overlap_percent = percent;
      }
    }
    ui.end_combo();
  }
  ui.label("Window:");
  if (ui.begin_combo("window_combo", window_kind.display_name(), true)) {
    for (dsp::WindowKind kind : dsp::WindowKind::all()) {
      if (ui.selectable(kind.display_name(), window_kind == kind)) window_kind = kind;
    }
    ui.end_combo();
  }
  // The running take's worker takes the new analysis at its next publication.
  if (is_recording && analysis_settings() != shown_analysis) {
    io::set_analysis(*analysis, analysis_settings());
  }
  bool hold = peak_hold->load(std::memory_order_relaxed);
  if (ui.checkbox("Peak Hold", hold)) {
    peak_hold->store(hold, std::memory_order_relaxed);
    if (hold) reset_peak_hold();  // held from the moment it is switched on
  }
  ui.end_row();

  ui.begin_row();
  bool enabled = spectrogram_enabled->load(std::memory_order_relaxed);
  if (ui.checkbox("Enable Spectrogram", enabled)) {
    spectrogram_enabled->store(enabled, std::memory_order_relaxed);
    if (!enabled) {
      {
        std::lock_guard lock(spectrogram->mutex);
        spectrogram->clear();
      }
      if (frozen) {
        frozen->rows.clear();
        frozen->computed_at.clear();
      }
    }
  }
  bool freeze = frozen.has_value();
  if (ui.checkbox("Freeze", freeze)) {
    // Off resumes at the newest data: the views read the live cells again.
    if (freeze) {
      freeze_views();
    } else {
      frozen.reset();
    }
  }
  // In the same row, so the plots keep their place under the panel.
  draw_analyzer_controls(ui);
  ui.end_row();
  ui.separator();

  // The shortcuts are read once a frame, before the buttons, so a key and a click in one frame
  // do one thing each.
  const bool key_record = ui.shortcut_pressed('R');
  const bool key_marker = ui.shortcut_pressed('M');
  ui.begin_row();
  const bool start = ui.button("Start Recording", !is_recording) || (key_record && !is_recording);
  ui.tooltip("Start a take (R, when no text field has the keyboard)");
  if (start) start_recording();
  // Read again: the frame in which a start succeeds already offers Stop (the key did its one
  // thing).
  if (ui.button("Stop Recording", is_recording) || (key_record && !start && is_recording)) {
    stop_recording();
  }
  ui.tooltip("Stop and save the take (R, when no text field has the keyboard)");
  if (ui.button("Marker", is_recording) || (key_marker && is_recording)) add_marker();
  ui.tooltip("Mark this moment of the take (M, when no text field has the keyboard)");
  ui.label("Split every:");
  const auto split_at = std::ranges::find_if(
      kSplitChoices, [&](const SplitChoice& choice) { return choice.every == split_every; });
  const std::string split_text =
      split_at == kSplitChoices.end() ? std::string("Custom") : std::string(split_at->label);
  if (ui.begin_combo("split_combo", split_text, !is_recording)) {
    for (const SplitChoice& choice : kSplitChoices) {
      if (ui.selectable(choice.label, choice.every == split_every)) split_every = choice.every;
    }
    ui.end_combo();
  }
  ui.end_row();
  ui.separator();

  if (running_take) {
    draw_take_progress(ui);
  } else {
    // Where Start puts the take, before it is started: on the status row, so the panel is as
    // tall idle as while recording.
    ui.begin_row();
    ui.label("Status: " + status);
    ui.label(planned_output_label());
    ui.end_row();
  }
  if (!settings_notice.empty()) ui.label(settings_notice);
  if (last_take && !is_recording) {
    ui.begin_row();
    ui.label(take::last_take_line(*last_take));
    if (last_take->length_known && ui.button("Open folder", true)) open_last_take_folder();
    ui.end_row();
  }
  if (const auto markers = take_markers(); !markers.empty()) ui.label(markers_line(markers));

  const float level =
      static_cast<float>(stats.peak_milli->load(std::memory_order_relaxed)) / 1000.0F;
  // Lit from a full-scale sample until the next Start or a click on the bar.
  const bool clipped = clip_latched();
  const std::string peak = clipped ? peak_text(level) + kClippedSuffix : peak_text(level);
  if (ui.progress_bar(std::clamp(level, 0.0F, 1.0F), peak, clipped)) acknowledge_clips();
  draw_meters(ui);
  ui.begin_row();
  ui.label("Dropped Samples: " +
           std::to_string(stats.dropped_samples->load(std::memory_order_relaxed)));
  // Audio that never reached us (the source or the server dropped it), at the take's rate.
  ui.label("Lost at source: " +
           take::format_losses(stats.lost_frames->load(std::memory_order_relaxed),
                               stats.gaps->load(std::memory_order_relaxed),
                               stats.overflows->load(std::memory_order_relaxed),
                               display_sample_rate));
  draw_loudness(ui);
  ui.end_row();
}

void RecorderApp::draw_meters(Widgets& ui) {
  std::vector<std::string> names;
  std::vector<dsp::ChannelLevel> levels;
  {
    std::lock_guard lock(meters->mutex);
    names = meters->names;
    levels = meters->value;
  }
  // Before the first take: the channels a take would record now, in the file's order.
  if (names.empty() && selected_device < devices.size()) {
    const auto& device = devices[static_cast<std::size_t>(selected_device)];
    if (selected_channels < device.channel_counts.size()) {
      names = io::file_channel_layout(
                  device.channel_counts[static_cast<std::size_t>(selected_channels)],
                  device.channel_names)
                  .names;
    }
  }
  constexpr float kSilent = -std::numeric_limits<float>::infinity();
  std::vector<ChannelMeter> rows;
  rows.reserve(names.size());
  for (std::size_t ch = 0; ch < names.size(); ++ch) {
    // Levels move only while recording; a clip mark stays lit after Stop until acknowledged.
    const bool live = is_recording && ch < levels.size();
    const std::uint64_t clips = ch < levels.size() ? levels[ch].clipped : 0;
    const std::uint64_t acknowledged =
        ch < channel_clips_acknowledged.size() ? channel_clips_acknowledged[ch] : 0;
    rows.push_back({names[ch], live ? levels[ch].rms_db : kSilent,
                    live ? levels[ch].peak_db : kSilent, clips > acknowledged});
  }
  if (!rows.empty() && ui.channel_meters(rows)) acknowledge_clips();
}

void RecorderApp::draw_take_progress(Widgets& ui) {
  const take::TakeSpec& spec = running_take->spec();
  const std::uint32_t rate = spec.sample_rate;
  // The file grows by four bytes a sample, whatever its header does.
  const double bytes_per_second = static_cast<double>(rate) * spec.channels * 4.0;
  // A statvfs each frame would cost for nothing: the figure moves slowly.
  const auto now = progress_clock();
  if (!disk_checked_at_ || now - *disk_checked_at_ >= kDiskCheckInterval) {
    disk_checked_at_ = now;
    std::filesystem::path folder = std::filesystem::path(running_take->path()).parent_path();
    if (folder.empty()) folder = ".";
    disk_free_bytes_ = disk_free ? disk_free(folder.string()) : std::nullopt;
  }

  ui.begin_row();
  ui.label("Status: " + status);
  const double elapsed =
      rate == 0 ? 0.0
                : static_cast<double>(running_take->frames_written()) / static_cast<double>(rate);
  ui.label(clock_text(elapsed));
  ui.tooltip("The take's length so far");
  ui.label(take::format_size(running_take->bytes_written()));
  ui.tooltip("The size of the take's files so far");
  std::optional<double> seconds_left;
  if (disk_free_bytes_ && bytes_per_second > 0.0) {
    seconds_left = static_cast<double>(*disk_free_bytes_) / bytes_per_second;
    ui.label("Disk: " + minutes_text(*seconds_left) + " left");
    ui.tooltip("How long the free space of the take's folder lasts at this take's rate");
  }
  ui.end_row();
  if (seconds_left && *seconds_left < kDiskWarningSeconds) {
    ui.warning("Less than 10 minutes of disk space left (" + minutes_text(*seconds_left) +
               " at this take's rate).");
  }
}

void RecorderApp::draw_loudness(Widgets& ui) {
  // Always there, so the plots below stay where they are when a take starts: blank levels
  // until a take reads some, the last take's after Stop.
  std::string text;
  {
    std::lock_guard lock(loudness->mutex);
    text = loudness->error.empty() ? dsp::loudness_row_text(loudness->value) : loudness->error;
  }
  ui.label("Loudness: " + text);
}

}  // namespace velarion::app
