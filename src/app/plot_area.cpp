// The plot area: the three views under their labels, each drawn while its buffer is locked, or
// from the frozen copies while "Freeze" is on.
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
  // The held trace is drawn only while "Peak Hold" is on, and only values of the latest reset:
  // after a reset the older ones stay hidden until the worker publishes fresh ones.
  const bool hold = peak_hold->load(std::memory_order_relaxed);
  const std::uint64_t epoch = peak_hold_epoch->load(std::memory_order_relaxed);
  const auto held_of = [&](const std::vector<float>& held,
                           std::uint64_t held_epoch) -> std::span<const float> {
    if (!hold || held_epoch != epoch) return {};
    return held;
  };
  const bool spectrogram_on = spectrogram_enabled->load(std::memory_order_relaxed);
  bool clicked = false;

  if (frozen) {
    ui.label("Waveform");
    views.waveform(frozen->waveform);
    ui.separator();
    ui.label("Spectrum");
    clicked = views.spectrum(frozen->spectrum, held_of(frozen->held, frozen->held_epoch), kFloorDb,
                             kCeilingDb, frozen->sample_rate);
    ui.separator();
    if (!spectrogram_on) {
      ui.label("Spectrogram disabled");
    } else {
      ui.label("Spectrogram");
      views.spectrogram(frozen->rows, frozen->computed_at, kFloorDb, kCeilingDb,
                        frozen->sample_rate);
    }
  } else {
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
      clicked = views.spectrum(spectrum->value, held_of(spectrum->held, spectrum->held_epoch),
                               kFloorDb, kCeilingDb, display_sample_rate);
    }
    ui.separator();
    if (!spectrogram_on) {
      ui.label("Spectrogram disabled");
    } else {
      std::lock_guard lock(spectrogram->mutex);
      ui.label("Spectrogram");
      views.spectrogram(spectrogram->value, spectrogram->computed_at, kFloorDb, kCeilingDb,
                        display_sample_rate);
    }
  }
  // After every lock is released: the reset takes the spectrum's lock itself.
  if (clicked) reset_peak_hold();
}

}  // namespace velarion::app
