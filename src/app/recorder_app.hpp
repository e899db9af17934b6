#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "dsp/windows.hpp"
#include "io/worker.hpp"

namespace velarion::app {

class Widgets;
class PlotViews;

// Makes the backend for a choice; create_backend in the program, a fake in tests.
using BackendFactory =
    std::function<std::unique_ptr<backend::AudioBackend>(backend::BackendChoice)>;

inline constexpr const char* kDefaultOutputPath = "recorded_rf64_auto.wav";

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
  io::SampleCell spectrum;
  io::RowsCell spectrogram;
  io::FlagCell spectrogram_enabled;
  bool is_recording = false;
  backend::AudioStats stats;
  io::FlagCell worker_stop;
  std::optional<io::WorkerHandle> worker_handle;
  // Sample rate of the recording the display buffers come from (the views map their
  // frequencies with it); 0 before the first recording.
  std::uint32_t display_sample_rate = 0;

 private:
  BackendFactory factory_;
};

}  // namespace velarion::app
