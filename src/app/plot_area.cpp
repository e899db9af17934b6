// The plot area: the three views under their labels, each drawn while its buffer is locked.
#include <mutex>

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "app/widgets.hpp"
#include "ui/level_range.hpp"

namespace velarion::app {

namespace {
constexpr float kFloorDb = ui::kDisplayFloorDb;
constexpr float kCeilingDb = ui::kDisplayCeilingDb;
}  // namespace

void RecorderApp::draw_plots(Widgets& ui, PlotViews& views) {
  // One lock at a time, in the order waveform, spectrum, spectrogram; each view draws the
  // data in place while its lock is held.
  {
    std::lock_guard lock(waveform->mutex);
    ui.label("Waveform");
    views.waveform(waveform->value);
  }
  ui.separator();
  {
    std::lock_guard lock(spectrum->mutex);
    ui.label("Spectrum");
    views.spectrum(spectrum->value, kFloorDb, kCeilingDb, display_sample_rate);
  }
  ui.separator();
  if (!spectrogram_enabled->load(std::memory_order_relaxed)) {
    ui.label("Spectrogram disabled");
    return;
  }
  std::lock_guard lock(spectrogram->mutex);
  ui.label("Spectrogram");
  views.spectrogram(spectrogram->value, kFloorDb, kCeilingDb, display_sample_rate);
}

}  // namespace velarion::app
