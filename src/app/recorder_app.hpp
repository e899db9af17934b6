#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_services.hpp"
#include "backend/backend.hpp"
#include "dsp/loudness.hpp"
#include "dsp/windows.hpp"
#include "io/worker.hpp"
#include "take/take.hpp"
#include "ui/level_range.hpp"
#include "ui/waveform.hpp"

namespace velarion::app {

class Widgets;
class PlotViews;
struct Settings;

using BackendFactory = backend::BackendFactory;

inline constexpr const char* kDefaultOutputPath = take::kDefaultOutputPath;

// What the views show while "Freeze" is on: copies of the display cells taken when it was
// switched on, with the sample rate they were computed at.
struct FrozenViews {
  std::vector<float> waveform;
  std::vector<float> spectrum;
  std::vector<float> held;
  std::uint64_t held_epoch = 0;
  std::vector<std::vector<float>> rows;
  std::vector<io::SpectrogramShared::Clock::time_point> computed_at;
  std::uint32_t sample_rate = 0;
  std::vector<std::vector<float>> traces;
  std::vector<dsp::TraceSource> sources;
  std::vector<float> bands;
  dsp::BandFraction band_fraction = dsp::BandFraction::ThirdOctave;
  dsp::FrequencyWeighting band_weighting = dsp::FrequencyWeighting::Z;
};

// The spectrum's zoom: the frequencies and levels it shows.
struct SpectrumZoom {
  ui::SpectrumRange range;
  float floor_db = ui::kDisplayFloorDb;
  float ceiling_db = ui::kDisplayCeilingDb;
  bool operator==(const SpectrumZoom&) const = default;
};

// A tone between two bins reads up to this much lower than on one, in dB, with the window.
double scalloping_loss(dsp::WindowKind kind);

// The bytes free to an unprivileged writer on the file system holding `folder`; none when it
// cannot be told.
std::optional<std::uint64_t> free_bytes_in(const std::string& folder);
// "0:05", "12:34"; "1:02:03" from an hour on.
std::string clock_text(double seconds);

// Every piece of user-interface state; owned and used by the UI thread only. The recording
// itself is the running take's; destroying the app during a take finalizes it.
class RecorderApp {
 public:
  RecorderApp();
  explicit RecorderApp(BackendFactory factory);
  RecorderApp(const RecorderApp&) = delete;
  RecorderApp& operator=(const RecorderApp&) = delete;

  // Recording control.
  void start_recording();
  void stop_recording();
  // A marker at this moment of the running take ("Marker N"); nothing while idle.
  void add_marker();
  // The running take's markers, else the last take's.
  std::vector<io::TakeMarker> take_markers() const;
  // Lists the devices of the chosen backend afresh. The same backend keeps the device the user
  // chose, found again by its id, then by its name (on its defaults); a new backend, or a chosen
  // device that has gone, starts on the system's default device.
  void refresh_backend_and_devices();
  // Points the rate and channel selections at the selected device's defaults (its own
  // format where offered, else 48000 Hz and 2 channels where offered, else the first).
  void select_device_defaults();
  // Called every frame (or tick): a take whose stream ended on its own (the server, the device
  // or the captured target went away) or whose worker ended (disk full) is stopped at once
  // through the normal stop sequence, and the status says why. While idle it lists the sources
  // again, keeping the selection, when the backend says they changed (at most once a second).
  void poll_recording();
  // Selects the device with this id, else the first with this name, on its defaults (as a click
  // on it does); false, and nothing changed, when none is listed.
  bool select_device(std::string_view id, std::string_view name);
  // Selects the system's default input device, else the first, on its defaults.
  void select_default_device();

  // A remembered device that was not connected at start: it stays the choice that is
  // remembered until the user picks another device or backend, and is selected, with its
  // remembered rate and channel count where it offers them, as soon as it is listed. The
  // selected device meanwhile is the fallback.
  struct AwaitedDevice {
    std::string id;
    std::string name;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
  };
  std::optional<AwaitedDevice> awaited_device;
  // Selects the awaited device if it is listed now, and stops waiting for it; false when there
  // is none or it is still absent.
  bool select_awaited_device();
  // One line the window shows under the status about the remembered settings (that they will
  // not be saved this session, say); empty for none.
  std::string settings_notice;
  // The analysis settings as the panel shows them.
  io::AnalysisSettings analysis_settings() const;

  // The upper part of the window, once per frame.
  void draw_controls(Widgets& ui);

  // The lower part of the window: waveform, spectrum and spectrogram under their labels.
  void draw_plots(Widgets& ui, PlotViews& views);

  // The number of samples between STFT frames for the current settings.
  std::uint64_t hop() const;

  // Restarts the peak hold from the spectrum shown now: a new epoch for the worker, and the
  // shown (and frozen) spectrum as the held values until the worker publishes its own.
  void reset_peak_hold();
  // Copies the display cells for "Freeze", each under its own lock.
  void freeze_views();
  // True while a sample reached full scale since the last Start or click on the peak bar.
  bool clip_latched() const;
  // The click on the peak bar or the meters: what clipped so far is acknowledged, on every
  // channel's meter too.
  void acknowledge_clips();
  // True while a sample of channel `channel` reached full scale since the last Start or
  // acknowledgement.
  bool channel_clip_latched(std::size_t channel) const;
  // The analyzer's controls, in the spectrogram switch's row: Channels, Averaging, Smoothing,
  // Reset, Export.
  void draw_analyzer_controls(Widgets& ui);
  // "Reset": averages and the peak hold start again.
  void reset_analysis();
  // What the spectrum shows, as the analyzer's row chooses it.
  io::SpectrumChoices spectrum_choices() const;
  // "Export": the shown spectrum as CSV beside the last take (or in the output folder), and a
  // PNG of the plot area asked of the program (see png_request); the status names the files.
  void export_spectrum();
  // The names of the shown traces, for the legend, the readout and the CSV's columns.
  std::vector<std::string> trace_names(std::span<const dsp::TraceSource> sources) const;
  // The spectrum as the user sees it: one column per shown trace (the mix when there are no
  // traces), frequency first, in the CSV's text.
  std::string spectrum_csv() const;
  // The spectrum view for the given data, with the zoom and traces; true when clicked.
  bool draw_spectrum_of(PlotViews& views, std::span<const float> mix, std::span<const float> held,
                        std::span<const std::vector<float>> traces,
                        std::span<const dsp::TraceSource> sources, std::uint32_t sample_rate,
                        std::span<const float> bands = {},
                        dsp::BandFraction band_fraction = dsp::BandFraction::ThirdOctave,
                        dsp::FrequencyWeighting band_weighting = dsp::FrequencyWeighting::Z);
  // Zoom, level scroll and restore from what the user did on the spectrum.
  void apply_spectrum_input(const ui::SpectrumInput& input);
  // The level axis' tooltip: dBFS and the window's scalloping loss.
  std::string level_axis_help() const;
  // The channel meters, under the peak bar.
  void draw_meters(Widgets& ui);
  // The running take's time, size and what the disk has left at its rate, beside the status,
  // and a warning row when that is short.
  void draw_take_progress(Widgets& ui);
  // The "Loudness" text, beside the dropped-sample count.
  void draw_loudness(Widgets& ui);
  // The latest loudness of the running or last take (its final values after Stop); nothing
  // before the first take reads any.
  std::optional<dsp::LoudnessReading> take_loudness() const;

  std::string status;
  // The Output row: the folder takes go to (empty: the working folder when it is writable,
  // else the recordings folder) and the file name (a full path ignores the folder).
  std::string output_folder;
  std::string output_path = kDefaultOutputPath;
  // The file a take started now would get (folder and name composed, "~" expanded), or why
  // there is none.
  std::expected<std::string, std::string> planned_output_path() const;
  // The status row's "Takes go to: …" text, worked out again only when the fields change or a
  // take ends (not on every frame); a name that is taken says the take gets a numbered one.
  const std::string& planned_output_label();
  // Opens the desktop's folder chooser for the Output row's folder.
  void choose_output_folder();
  // Shows the last take's folder in the file manager; false (and the status says why) when
  // it cannot be shown.
  bool open_last_take_folder();
  // The desktop's folder chooser and notifications (tests put stand-ins here).
  std::unique_ptr<FolderChooser> folder_chooser = make_folder_chooser();
  std::unique_ptr<Notifier> notifier = make_notifier();
  backend::BackendChoice backend_choice = backend::BackendChoice::default_choice();
  std::unique_ptr<backend::AudioBackend> backend;
  std::vector<backend::AudioDeviceInfo> devices;
  std::uint64_t selected_device = 0;
  std::uint64_t selected_sample_rate = 0;
  std::uint64_t selected_channels = 0;
  std::uint64_t fft_size = 4096;
  std::uint64_t fft_overlap_percent = 75;
  dsp::WindowKind window_kind = dsp::WindowKind::Hann;
  io::SampleCell waveform;
  io::SpectrumCell spectrum;
  io::RowsCell spectrogram;
  io::FlagCell spectrogram_enabled;
  bool is_recording = false;
  // The running (or last) take's statistics, as the panel shows them.
  backend::AudioStats stats;
  // Sample rate of the recording the display buffers come from (the views map their
  // frequencies with it); 0 before the first recording.
  std::uint32_t display_sample_rate = 0;
  // "Peak Hold": whether the worker keeps the held maxima and the spectrum draws them; the
  // epoch restarts them (Start, switching it on, a click on the spectrum).
  io::FlagCell peak_hold;
  io::CounterCell peak_hold_epoch;
  // The analysis settings the running take's worker follows (FFT size, overlap, window).
  io::AnalysisCell analysis;
  // "Freeze": the views draw these copies instead of the live cells while set.
  std::optional<FrozenViews> frozen;
  // stats.clipped_samples as of the last click on the peak bar (0 at Start).
  std::uint64_t clips_acknowledged = 0;
  // What became of the last take; none before the first one ends.
  std::optional<take::TakeOutcome> last_take;
  // The channel meters and loudness the worker publishes; the meters' names are set at Start.
  io::MetersCell meters;
  io::LoudnessCell loudness;
  // The analyzer's choices (the running take follows them) and the spectrum's zoom.
  dsp::TraceMode trace_mode = dsp::TraceMode::Mix;
  dsp::SpectrumProcessing spectrum_processing;
  // The Bands view: 0 off, 1 octaves, 3 third octaves; its frequency weighting.
  std::uint8_t band_view = 0;
  dsp::FrequencyWeighting band_weighting = dsp::FrequencyWeighting::Z;
  SpectrumZoom spectrum_zoom;
  // Where the plot area's picture is to be written: the program reads the frame back after
  // drawing it and writes the file, then reports through png_written.
  std::optional<std::string> png_request;
  // Where the spectrum's plot lay in the last frame (window coordinates).
  ui::Rect spectrum_plot{};
  // Called by the program with the PNG's outcome (an error text, or empty when written).
  void png_written(const std::string& path, const std::string& error);
  // Each channel's clipped samples as of the last acknowledgement (zeros at Start).
  std::vector<std::uint64_t> channel_clips_acknowledged;
  // The take while it runs; declared after `backend`, which it records through, so it ends
  // first.
  std::optional<take::Take> running_take;
  // "Split every": the next take is written as numbered segments of this length or size.
  io::SplitEvery split_every{};
  // Asked for the free space of the take's folder, at most once per kDiskCheckInterval of
  // `progress_clock`; replaceable so the figure can be given rather than measured.
  static constexpr auto kDiskCheckInterval = std::chrono::seconds(1);
  std::function<std::optional<std::uint64_t>(const std::string& folder)> disk_free = free_bytes_in;
  std::function<std::chrono::steady_clock::time_point()> progress_clock =
      std::chrono::steady_clock::now;
  // Below this the panel warns that the disk is running out.
  static constexpr double kDiskWarningSeconds = 600.0;

 private:
  // Lists the sources again with the same backend, keeping the selection; a listing that fails
  // or finds nothing leaves the shown list as it is (Start then says what is wrong).
  void relist_devices_quietly();
  friend std::string apply_settings(const Settings& settings, RecorderApp& app);

  // planned_output_label's text and the fields and take it was worked out for.
  std::string planned_label_;
  std::string planned_for_;
  // The source's name of the running (or last) take, as the window listed it.
  std::string take_source_name_;
  // File managers started by "Open folder", reaped once they exit.
  std::vector<int> opened_;
  BackendFactory factory_;
  std::chrono::steady_clock::time_point last_device_poll_{};
  // The disk figure of the running take: when it was asked (none yet this take) and the answer.
  std::optional<std::chrono::steady_clock::time_point> disk_checked_at_;
  std::optional<std::uint64_t> disk_free_bytes_;
  // The backend the device list came from: a refresh of the same one keeps the selection.
  std::optional<backend::BackendChoice> listed_choice_;
};

}  // namespace velarion::app
