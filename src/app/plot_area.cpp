// The plot area: the three views under their labels, each drawn while its buffer is locked, or
// from the frozen copies while "Freeze" is on.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/fft.hpp"
#include "dsp/octave_bands.hpp"

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "app/widgets.hpp"
#include "ui/level_range.hpp"

namespace velarion::app {

namespace {
constexpr float kFloorDb = ui::kDisplayFloorDb;
constexpr float kCeilingDb = ui::kDisplayCeilingDb;
// One wheel notch over the level labels moves the range by this much, within these bounds.
constexpr float kLevelScrollDb = 10.0f;
constexpr float kLowestFloorDb = -200.0f;
constexpr float kHighestCeilingDb = 40.0f;
// The narrowest frequency range a drag zooms to: a twentieth of an octave.
constexpr float kNarrowestZoomRatio = 1.0353f;
}  // namespace

void RecorderApp::apply_spectrum_input(const ui::SpectrumInput& input) {
  if (input.restore) {
    spectrum_zoom = SpectrumZoom{};
    return;
  }
  if (input.zoom_to) {
    float low = std::clamp(input.zoom_to->first, ui::kAxisMinHz, ui::kAxisMaxHz);
    float high = std::clamp(input.zoom_to->second, ui::kAxisMinHz, ui::kAxisMaxHz);
    if (high / low < kNarrowestZoomRatio) {
      const float centre = std::sqrt(low * high);
      low = centre / std::sqrt(kNarrowestZoomRatio);
      high = centre * std::sqrt(kNarrowestZoomRatio);
    }
    spectrum_zoom.range = {low, high};
  }
  if (input.level_scroll != 0.0f) {
    float shift = std::round(input.level_scroll) * kLevelScrollDb;
    if (shift == 0.0f) shift = input.level_scroll > 0.0f ? kLevelScrollDb : -kLevelScrollDb;
    shift = std::clamp(shift, kLowestFloorDb - spectrum_zoom.floor_db,
                       kHighestCeilingDb - spectrum_zoom.ceiling_db);
    spectrum_zoom.floor_db += shift;
    spectrum_zoom.ceiling_db += shift;
  }
}

std::string RecorderApp::level_axis_help() const {
  char text[320];
  std::snprintf(text, sizeof text,
                "Levels in dBFS: a sine reads its own level (0 dBFS at full scale) at every FFT "
                "size. Between two bins it reads up to %.2f dB lower with the %s window (its "
                "scalloping loss).\nWheel here: move the level range. Drag across the plot: "
                "zoom. Double-click: the full view.",
                scalloping_loss(window_kind), std::string(window_kind.display_name()).c_str());
  return text;
}

bool RecorderApp::draw_spectrum_of(PlotViews& views, std::span<const float> mix,
                                   std::span<const float> held,
                                   std::span<const std::vector<float>> traces,
                                   std::span<const dsp::TraceSource> sources,
                                   std::uint32_t sample_rate, std::span<const float> bands,
                                   dsp::BandFraction band_fraction,
                                   dsp::FrequencyWeighting band_weighting) {
  // Nothing extra is made while the spectrum shows the plain mix.
  std::vector<std::string> names;
  std::vector<ui::SpectrumTrace> shown;
  if (!traces.empty() && traces.size() == sources.size()) {
    names = trace_names(sources);
    shown.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
      shown.push_back({traces[i], names[i], ui::kTraceColours[i % std::size(ui::kTraceColours)]});
    }
  }
  // The Bands view, while chosen and its levels have come.
  std::vector<ui::BandBar> bars;
  std::vector<std::string> labels;
  std::string note;
  if (band_view != 0 && !bands.empty()) {
    const std::vector<dsp::OctaveBand> layout = dsp::octave_bands(band_fraction);
    if (layout.size() == bands.size()) {
      labels.reserve(layout.size());
      for (const dsp::OctaveBand& band : layout) labels.push_back(dsp::band_label(band.nominal_hz));
      for (std::size_t i = 0; i < layout.size(); ++i) {
        bars.push_back({static_cast<float>(layout[i].lower_hz),
                        static_cast<float>(layout[i].upper_hz), bands[i], labels[i]});
      }
      note = std::string(dsp::weighting_name(band_weighting));
    }
  }
  const std::string help = level_axis_help();
  const SpectrumShown view{mix,
                           held,
                           shown,
                           spectrum_zoom.range,
                           spectrum_zoom.floor_db,
                           spectrum_zoom.ceiling_db,
                           sample_rate,
                           help,
                           bars,
                           note};
  const ui::SpectrumInput input = views.spectrum_view(view);
  if (input.plot.right > input.plot.left) spectrum_plot = input.plot;
  apply_spectrum_input(input);
  return input.clicked;
}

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
    clicked = draw_spectrum_of(views, frozen->spectrum, held_of(frozen->held, frozen->held_epoch),
                               frozen->traces, frozen->sources, frozen->sample_rate, frozen->bands,
                               frozen->band_fraction, frozen->band_weighting);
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
      clicked =
          draw_spectrum_of(views, spectrum->value, held_of(spectrum->held, spectrum->held_epoch),
                           spectrum->traces, spectrum->sources, display_sample_rate,
                           spectrum->bands, spectrum->band_fraction, spectrum->band_weighting);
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
