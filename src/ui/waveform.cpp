// The waveform view and the plot background.
#include "ui/waveform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <imgui.h>

#include "ui/plot_labels.hpp"
#include "ui/readout.hpp"

namespace velarion::ui {

namespace {

constexpr Rgba kBorder = Rgba::gray(110);

float amplitude_y(const Rect& rect, float v) {
  const float t = (v + 1.0f) * 0.5f;
  return (1.0f - t) * rect.bottom + t * rect.top;
}

void paint_amplitude_grid(Painter& painter, const Rect& rect, PlotLabels& labels) {
  constexpr std::array<float, 5> kLevels{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  char label[16];
  for (const float level : kLevels) {
    const float y = amplitude_y(rect, level);
    // The zero line is thicker and lighter than the other levels.
    if (level == 0.0f) {
      painter.line({rect.left, y}, {rect.right, y}, 1.1f, Rgba::gray(90));
    } else {
      painter.line({rect.left, y}, {rect.right, y}, 0.7f, Rgba::gray(45));
    }
    // The plus flag gives signed labels such as +0.5 and -1.0, placed 9 points above their line.
    std::snprintf(label, sizeof label, "%+.1f", static_cast<double>(level));
    labels.add({rect.left + 4.0f, y - 9.0f}, kLabelSize, kLabelColour, label, LabelPriority::Level);
  }
}

void paint_time_grid(Painter& painter, const Rect& rect, PlotLabels& labels) {
  char label[16];
  // Ten lines at 0%..90% of the width; the right edge has none here, only the border.
  for (int i = 0; i < 10; ++i) {
    const float frac = static_cast<float>(i) / 10.0f;
    const float x = (1.0f - frac) * rect.left + frac * rect.right;
    painter.line({x, rect.top}, {x, rect.bottom}, 0.7f, Rgba::gray(35));
    std::snprintf(label, sizeof label, "%d%%", i * 10);
    // 0% and 50% get HalfDecade priority, the rest Minor.
    labels.add({x + 2.0f, rect.top + 2.0f}, 9.0f, Rgba::gray(180), label,
               i == 0 || i == 5 ? LabelPriority::HalfDecade : LabelPriority::Minor);
  }
}

void paint_min_max_columns(Painter& painter, const Rect& rect, std::span<const float> samples) {
  constexpr Rgba kStroke{173, 216, 230, 255};
  const auto pixels = static_cast<std::size_t>(std::max(rect.width(), 1.0f));
  const std::size_t n = samples.size();
  // Samples per column by integer division, at least 1: 48,000 samples over 600 points give chunks
  // of 80 and 600 columns, one point apart.
  const std::size_t chunk = std::max<std::size_t>(std::max<std::size_t>(n, 1) / pixels, 1);
  std::size_t column = 0;
  for (std::size_t start = 0; start < n; start += chunk, ++column) {
    const std::size_t end = std::min(start + chunk, n);
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    // fmin/fmax ignore a NaN operand, so a NaN never wins.
    for (std::size_t k = start; k < end; ++k) {
      lo = std::fmin(lo, samples[k]);
      hi = std::fmax(hi, samples[k]);
    }
    const float x = rect.left + static_cast<float>(column);
    // Each column is one vertical line from its minimum to its maximum, drawn at its column offset
    // from the left edge.
    painter.line({x, amplitude_y(rect, lo)}, {x, amplitude_y(rect, hi)}, 1.0f, kStroke);
  }
}

}  // namespace

void paint_plot_background(Painter& painter, const Rect& rect) {
  // Filled first, then a one-point border over the fill's edge.
  painter.rect_filled(rect, kPlotBackground);
  painter.rect_outline(rect, 1.0f, kBorder);
}

void paint_waveform(Painter& painter, const Rect& rect, std::span<const float> samples,
                    std::optional<Vec2> pointer) {
  paint_plot_background(painter, rect);
  PlotLabels labels(rect);
  paint_amplitude_grid(painter, rect, labels);
  // Time lines and columns appear only when there are samples; the amplitude grid always does.
  if (!samples.empty()) paint_time_grid(painter, rect, labels);
  if (!samples.empty()) paint_min_max_columns(painter, rect, samples);
  // Over the columns: a loud signal would otherwise hide a label's sign and make -0.5 read 0.5.
  labels.paint(painter);
  // The readout comes after the labels, so it lies on top of everything.
  if (pointer) paint_readout(painter, rect, *pointer, waveform_readout(rect, *pointer, samples));
}

void draw_waveform(std::span<const float> samples, const FontBook* fonts) {
  const Rect rect = allocate_plot_area(kWaveformHeight);
  const std::optional<Vec2> pointer = hovered_pointer();
  ImGuiPainter painter(ImGui::GetWindowDrawList(), fonts);
  // The clip confines grid, columns and readout to the allocated area.
  painter.push_clip(rect);
  paint_waveform(painter, rect, samples, pointer);
  painter.pop_clip();
}

}  // namespace velarion::ui
