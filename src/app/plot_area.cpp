#include <mutex>

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "app/widgets.hpp"

namespace velarion::app {

namespace {
constexpr float kFloorDb = -140.0F;
constexpr float kCeilingDb = 20.0F;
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
