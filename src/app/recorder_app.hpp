#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "dsp/loudness.hpp"
#include "dsp/windows.hpp"
#include "io/worker.hpp"

namespace velarion::app {

class Widgets;
class PlotViews;

// Makes the backend for a choice; create_backend in the program, a fake in tests.
using BackendFactory =
    std::function<std::unique_ptr<backend::AudioBackend>(backend::BackendChoice)>;

inline constexpr const char* kDefaultOutputPath = "recorded_rf64_auto.wav";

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
};

// Every piece of user-interface state; owned and used by the UI thread only.
class RecorderApp {
 public:
  RecorderApp();
  explicit RecorderApp(BackendFactory factory);
  RecorderApp(const RecorderApp&) = delete;
  RecorderApp& operator=(const RecorderApp&) = delete;

  // Recording control.
  void start_recording();
  void stop_recording();
  void refresh_backend_and_devices();
  // Points the rate and channel selections at the selected device's defaults (its own
  // format where offered, else 48000 Hz and 2 channels where offered, else the first).
  void select_device_defaults();
  // Called every frame: a worker that ended on its own while recording (file not
  // creatable, disk full) is stopped at once so the failure shows in the status.
  void stop_if_worker_ended();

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
  // The channel meters, under the peak bar.
  void draw_meters(Widgets& ui);
  // The "Loudness" text, beside the dropped-sample count.
  void draw_loudness(Widgets& ui);
  // The latest loudness of the running or last take (its final values after Stop); nothing
  // before the first take reads any.
  std::optional<dsp::LoudnessReading> take_loudness() const;

  std::string status;
  std::string output_path = kDefaultOutputPath;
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
  backend::AudioStats stats;
  io::FlagCell worker_stop;
  std::optional<io::WorkerHandle> worker_handle;
  // Sample rate of the recording the display buffers come from (the views map their
  // frequencies with it); 0 before the first recording.
  std::uint32_t display_sample_rate = 0;
  // "Peak Hold": whether the worker keeps the held maxima and the spectrum draws them; the
  // epoch restarts them (Start, switching it on, a click on the spectrum).
  io::FlagCell peak_hold;
  io::CounterCell peak_hold_epoch;
  // "Freeze": the views draw these copies instead of the live cells while set.
  std::optional<FrozenViews> frozen;
  // stats.clipped_samples as of the last click on the peak bar (0 at Start).
  std::uint64_t clips_acknowledged = 0;
  // The channel meters and loudness the worker publishes; the meters' names are set at Start.
  io::MetersCell meters;
  io::LoudnessCell loudness;
  // Each channel's clipped samples as of the last acknowledgement (zeros at Start).
  std::vector<std::uint64_t> channel_clips_acknowledged;

 private:
  BackendFactory factory_;
};

}  // namespace velarion::app
