// The spectrum view: levels over the shared log-frequency axis, with a decibel grid.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <imgui.h>

#include "soft_render/stroke_profile.hpp"
#include "ui/level_range.hpp"
#include "ui/plot_labels.hpp"
#include "ui/readout.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {

namespace {

// The live curve is the densest shape in the window; the atlas carries its stroke's profile.
static_assert(std::ranges::find(kProfiledStrokeWidths, kCurveWidth) !=
              std::ranges::end(kProfiledStrokeWidths));

// NaN passes through, as the views' rules expect.
float clamp01(float t) {
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

float level_y(const Rect& rect, float db, float floor_db, float ceiling_db) {
  const float t = clamp01((db - floor_db) / (ceiling_db - floor_db));
  return (1.0f - t) * rect.bottom + t * rect.top;
}

void paint_level_grid(Painter& painter, const Rect& rect, float floor_db, float ceiling_db,
                      PlotLabels& labels) {
  char label[24];
  for (float level = kDisplayFloorDb; level <= kDisplayCeilingDb; level += kLevelGridStepDb) {
    const float y = level_y(rect, level, floor_db, ceiling_db);
    const float width = static_cast<int>(level) % 40 == 0 ? 1.0f : 0.7f;
    painter.line({rect.left, y}, {rect.right, y}, width, Rgba::gray(55));
    std::snprintf(label, sizeof label, "%.0f dBFS", static_cast<double>(level));
    labels.add({rect.left + 4.0f, y - 9.0f}, kLabelSize, kLabelColour, label, LabelPriority::Level);
  }
}

void paint_spectrum_curve(Painter& painter, const Rect& rect, std::span<const float> db,
                          float floor_db, float ceiling_db, float nyquist, float width,
                          Rgba colour) {
  std::vector<Vec2> points;
  points.reserve(db.size());
  for (std::size_t i = 0; i < db.size(); ++i) {
    const float f = value_frequency(i, db.size(), nyquist);
    if (f < kAxisMinHz) continue;
    const float x = freq_to_x(rect, std::min(f, kAxisMaxHz), kAxisMinHz, kAxisMaxHz);
    points.push_back({x, level_y(rect, db[i], floor_db, ceiling_db)});
    // Above the axis every value would pile up on the right edge; the first one there ends
    // the curve at the edge.
    if (f > kAxisMaxHz) break;
  }
  painter.polyline(points, width, colour);
}

}  // namespace

std::span<const float> audio_precision_ticks() {
  return frequency_ticks();
}

void draw_freq_grid(Painter& painter, const Rect& rect, float f_min, float f_max) {
  PlotLabels labels(rect);
  paint_frequency_grid(painter, rect, f_min, f_max, kSpectrumGridStyle, labels);
  labels.paint(painter);
}

void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate,
                    const SpectrumOverlay& overlay) {
  paint_plot_background(painter, rect);
  // Both axes' labels are laid out together, over all grid lines and the curves.
  PlotLabels labels(rect);
  paint_frequency_grid(painter, rect, kAxisMinHz, kAxisMaxHz, kSpectrumGridStyle, labels);
  paint_level_grid(painter, rect, floor_db, ceiling_db, labels);
  const float nyquist = display_nyquist(sample_rate);
  if (spectrum_db.size() >= 2) {
    paint_spectrum_curve(painter, rect, spectrum_db, floor_db, ceiling_db, nyquist, kCurveWidth,
                         kCurveColour);
  }
  // The held trace over the live curve, so it shows where the two meet.
  if (overlay.held_db.size() >= 2) {
    paint_spectrum_curve(painter, rect, overlay.held_db, floor_db, ceiling_db, nyquist,
                         kHeldCurveWidth, kHeldCurveColour);
  }
  // Over the curves: a noisy spectrum would otherwise cover the frequency labels at the bottom.
  labels.paint(painter);
  if (overlay.pointer) {
    const auto lines = spectrum_readout(rect, *overlay.pointer, spectrum_db, sample_rate);
    paint_readout(painter, rect, *overlay.pointer, lines);
  }
}

bool draw_spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate, const FontBook* fonts,
                   std::span<const float> held_db) {
  const Rect rect = allocate_plot_area(kSpectrumHeight);
  const SpectrumOverlay overlay{held_db, hovered_pointer()};
  const bool clicked = plot_clicked();
  ImGuiPainter painter(ImGui::GetWindowDrawList(), fonts);
  painter.push_clip(rect);
  paint_spectrum(painter, rect, spectrum_db, floor_db, ceiling_db, sample_rate, overlay);
  painter.pop_clip();
  return clicked;
}

}  // namespace velarion::ui
