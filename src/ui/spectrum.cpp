// The spectrum view: levels over the shared log-frequency axis, with a decibel grid.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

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
  // Every comparison with NaN is false, so NaN falls through both tests and is returned unchanged.
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

float level_y(const Rect& rect, float db, float floor_db, float ceiling_db) {
  const float t = clamp01((db - floor_db) / (ceiling_db - floor_db));
  // At floor_db t is 0 and the result is rect.bottom; at ceiling_db it is rect.top. Values outside
  // the range stick to those edges.
  return (1.0f - t) * rect.bottom + t * rect.top;
}

void paint_level_grid(Painter& painter, const Rect& rect, float floor_db, float ceiling_db,
                      PlotLabels& labels) {
  char label[24];
  // Every 20 dB between the range's ends, on the same levels as the full range's grid.
  const float first = kDisplayFloorDb +
                      std::ceil((floor_db - kDisplayFloorDb) / kLevelGridStepDb) * kLevelGridStepDb;
  for (float level = first; level <= ceiling_db; level += kLevelGridStepDb) {
    const float y = level_y(rect, level, floor_db, ceiling_db);
    // Levels that are a multiple of 40 dB, by integer truncation, get the heavier line; the others
    // get the thinner one.
    const float width = static_cast<int>(level) % 40 == 0 ? 1.0f : 0.7f;
    painter.line({rect.left, y}, {rect.right, y}, width, Rgba::gray(55));
    std::snprintf(label, sizeof label, "%.0f dBFS", static_cast<double>(level));
    // The label sits 9 points above its line, at the left edge.
    labels.add({rect.left + 4.0f, y - 9.0f}, kLabelSize, kLabelColour, label, LabelPriority::Level);
  }
}

void paint_spectrum_curve(Painter& painter, const Rect& rect, std::span<const float> db,
                          float floor_db, float ceiling_db, float nyquist, float width, Rgba colour,
                          const SpectrumRange& range) {
  std::vector<Vec2> points;
  points.reserve(db.size());
  const float low = std::max(range.f_min, kAxisMinHz);
  for (std::size_t i = 0; i < db.size(); ++i) {
    const float f = value_frequency(i, db.size(), nyquist);
    // Values below kAxisMinHz, or below the zoomed range, are skipped. The exception is the one
    // value just before the range when zoomed, provided it lies on the drawn axis itself.
    if (f < low) {
      // Zoomed: the value just left of the range starts the curve at the left edge.
      const float next = value_frequency(i + 1, db.size(), nyquist);
      if (!(range.zoomed() && next >= low && f >= kAxisMinHz)) continue;
    }
    // Capping at f_max puts the first value past the axis exactly on the right edge.
    const float x = freq_to_x(rect, std::min(f, range.f_max), range.f_min, range.f_max);
    points.push_back({x, level_y(rect, db[i], floor_db, ceiling_db)});
    // Above the axis every value would pile up on the right edge; the first one there ends
    // the curve at the edge.
    if (f > range.f_max) break;
  }
  painter.polyline(points, width, colour);
}

// "1.05k", "950": a zoomed axis' tick.
std::string fine_tick_label(float f) {
  char text[24];
  if (f < 1000.0f) {
    // %g drops trailing zeros, so 950 reads "950" and 1050 reads "1.05k" rather than "1.050000k".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
  } else {
    std::snprintf(text, sizeof text, "%gk", static_cast<double>(f) / 1000.0);
  }
  return text;
}

// A zoomed range narrower than a decade gets evenly spaced ticks of a round step (1, 2 or 5
// times a power of ten) instead of the decade grid, every one labelled.
void paint_zoomed_frequency_grid(Painter& painter, const Rect& rect, const SpectrumRange& range,
                                 PlotLabels& labels) {
  // A range spanning a decade or more keeps the usual log grid with its own label priorities.
  if (range.f_max / range.f_min >= 10.0f) {
    paint_frequency_grid(painter, rect, range.f_min, range.f_max, kSpectrumGridStyle, labels);
    return;
  }
  const float span = range.f_max - range.f_min;
  // For a 300 Hz span the decade is 100. A step of 100 gives only 3 ticks, so the loop takes 50,
  // which gives 6. If no divisor reaches 4 ticks, the step stays at decade / 50.
  const float decade = std::pow(10.0f, std::floor(std::log10(span)));
  float step = decade;
  for (const float divisor : {1.0f, 2.0f, 5.0f, 10.0f, 20.0f, 50.0f}) {
    step = decade / divisor;
    if (span / step >= 4.0f) break;
  }
  // The first tick is the first multiple of the step at or above f_min. The loop below stops past
  // f_max, or after 40 ticks at most.
  const float first = std::ceil(range.f_min / step) * step;
  for (int i = 0; i < 40; ++i) {
    const float f = first + static_cast<float>(i) * step;
    if (f > range.f_max) break;
    const float x = freq_to_x(rect, f, range.f_min, range.f_max);
    painter.line({x, rect.top}, {x, rect.bottom}, kSpectrumGridStyle.minor_width, Rgba::gray(70));
    labels.add({x + 2.0f, rect.bottom - 14.0f}, kLabelSize, kLabelColour, fine_tick_label(f),
               LabelPriority::HalfDecade);
  }
}

void paint_legend(Painter& painter, const Rect& plot, std::span<const SpectrumTrace> traces) {
  const Rect box = legend_box(painter, plot, traces);
  painter.rect_filled(box, kReadoutFill);
  painter.rect_outline(box, 1.0f, kReadoutBorder);
  float y = box.top + kReadoutPadding;
  for (const SpectrumTrace& trace : traces) {
    // The colour swatch is centred on the text line, 14 points long, and the name starts 18 points
    // in.
    const float mid = y + kLabelSize * 0.6f;
    painter.line({box.left + kReadoutPadding, mid}, {box.left + kReadoutPadding + 14.0f, mid}, 2.0f,
                 trace.colour);
    painter.text({box.left + kReadoutPadding + 18.0f, y}, kLabelSize, kReadoutText, trace.name);
    y += kLabelSize + kReadoutLineGap;
  }
}

}  // namespace

Rect legend_box(Painter& painter, const Rect& plot, std::span<const SpectrumTrace> traces) {
  float width = 0.0f;
  for (const SpectrumTrace& trace : traces) {
    width = std::max(width, painter.text_width(kLabelSize, trace.name));
  }
  // The 18 points leave room for the swatch and the gap before the name.
  width += 18.0f + 2.0f * kReadoutPadding;
  const auto count = static_cast<float>(traces.size());
  const float height =
      count * kLabelSize + (count - 1.0f) * kReadoutLineGap + 2.0f * kReadoutPadding;
  // The legend is anchored at the plot's top-right corner, 4 points inside the readout margin, and
  // snapped to whole points like the readout box.
  const float left = std::floor(plot.right - kReadoutMargin - 4.0f - width);
  const float top = std::floor(plot.top + kReadoutMargin + 4.0f);
  return {left, top, left + std::ceil(width), top + std::ceil(height)};
}

std::span<const float> audio_precision_ticks() {
  return frequency_ticks();
}

void draw_freq_grid(Painter& painter, const Rect& rect, float f_min, float f_max) {
  // The grid gets a label set of its own, so only its own labels compete for space.
  PlotLabels labels(rect);
  paint_frequency_grid(painter, rect, f_min, f_max, kSpectrumGridStyle, labels);
  labels.paint(painter);
}

void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate,
                    const SpectrumOverlay& overlay) {
  // Paint order: background, grid lines, bars or curves, held trace, selection band, all labels,
  // legend, readout. Each later layer covers the earlier ones.
  paint_plot_background(painter, rect);
  const SpectrumRange& range = overlay.range;
  // Both axes' labels are laid out together, over all grid lines and the curves.
  PlotLabels labels(rect);
  if (range.zoomed()) {
    paint_zoomed_frequency_grid(painter, rect, range, labels);
  } else {
    paint_frequency_grid(painter, rect, kAxisMinHz, kAxisMaxHz, kSpectrumGridStyle, labels);
  }
  paint_level_grid(painter, rect, floor_db, ceiling_db, labels);
  const float nyquist = display_nyquist(sample_rate);
  // Band bars replace every curve. Named traces replace the live spectrum.
  if (!overlay.bands.empty()) {
    for (const BandBar& band : overlay.bands) {
      const float x0 =
          freq_to_x(rect, std::max(band.lower_hz, range.f_min), range.f_min, range.f_max);
      const float x1 =
          freq_to_x(rect, std::min(band.upper_hz, range.f_max), range.f_min, range.f_max);
      // Bars narrower than 2 points are skipped. The 1-point inset on each side leaves a gap
      // between neighbouring bars.
      if (x1 - x0 < 2.0f) continue;
      const float y = level_y(rect, band.db, floor_db, ceiling_db);
      // A bar whose level is at or below the floor has y at rect.bottom and is not drawn.
      if (y < rect.bottom) painter.rect_filled({x0 + 1.0f, y, x1 - 1.0f, rect.bottom}, kBandColour);
    }
  } else if (overlay.traces.empty()) {
    if (spectrum_db.size() >= 2) {
      paint_spectrum_curve(painter, rect, spectrum_db, floor_db, ceiling_db, nyquist, kCurveWidth,
                           kCurveColour, range);
    }
  } else {
    for (const SpectrumTrace& trace : overlay.traces) {
      if (trace.db.size() < 2) continue;
      paint_spectrum_curve(painter, rect, trace.db, floor_db, ceiling_db, nyquist, kCurveWidth,
                           trace.colour, range);
    }
  }
  // The held trace over the live curve, so it shows where the two meet.
  if (overlay.held_db.size() >= 2) {
    paint_spectrum_curve(painter, rect, overlay.held_db, floor_db, ceiling_db, nyquist,
                         kHeldCurveWidth, kHeldCurveColour, range);
  }
  if (overlay.selection) {
    // The range a drag marks, as a light band over the curves.
    const float a = freq_to_x(rect, overlay.selection->first, range.f_min, range.f_max);
    const float b = freq_to_x(rect, overlay.selection->second, range.f_min, range.f_max);
    painter.rect_filled({std::min(a, b), rect.top, std::max(a, b), rect.bottom},
                        Rgba{200, 200, 255, 50});
  }
  // Over the curves: a noisy spectrum would otherwise cover the frequency labels at the bottom.
  labels.paint(painter);
  // A single trace needs no legend; its readout line carries no name either.
  if (overlay.traces.size() > 1) paint_legend(painter, rect, overlay.traces);
  if (overlay.pointer && !overlay.bands.empty()) {
    std::vector<std::string> lines;
    if (contains(rect, *overlay.pointer)) {
      const float f = frequency_at_x(rect, overlay.pointer->x, range.f_min, range.f_max);
      lines.push_back(frequency_text(f));
      for (const BandBar& band : overlay.bands) {
        // The test includes the lower edge and excludes the upper one, so a frequency on a shared
        // edge reads only the upper band.
        if (f < band.lower_hz || f >= band.upper_hz) continue;
        // Appended, not built with operator+: GCC 12 at -O3 warns (-Werror=restrict) on that.
        std::string line(band.label);
        line.append(": ");
        line.append(level_text(band.db));
        if (!overlay.band_note.empty()) {
          line.append(" ");
          line.append(overlay.band_note);
        }
        lines.push_back(std::move(line));
      }
    }
    paint_readout(painter, rect, *overlay.pointer, lines);
  } else if (overlay.pointer) {
    std::vector<std::string> lines;
    // A lone spectrum on the full axis uses spectrum_readout. Otherwise the live spectrum becomes
    // one unnamed trace, so it still reads as a bare level.
    if (overlay.traces.empty() && !range.zoomed()) {
      lines = spectrum_readout(rect, *overlay.pointer, spectrum_db, sample_rate);
    } else {
      std::vector<NamedLevels> named;
      if (overlay.traces.empty()) named.push_back({spectrum_db, ""});
      for (const SpectrumTrace& trace : overlay.traces) named.push_back({trace.db, trace.name});
      lines = traces_readout(rect, *overlay.pointer, named, sample_rate, range.f_min, range.f_max);
    }
    paint_readout(painter, rect, *overlay.pointer, lines);
  }
}

// The overlay is taken by value because the pointer and the drag selection are filled in here
// before painting. The plot rect also goes out through plot when that pointer is given.
SpectrumInput draw_spectrum_view(std::span<const float> spectrum_db, float floor_db,
                                 float ceiling_db, std::uint32_t sample_rate, const FontBook* fonts,
                                 SpectrumOverlay overlay, Rect* plot) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // A button, not a bare area: it takes the drag that zooms and, over the level labels, the
  // wheel that would otherwise scroll the plots.
  ImGui::InvisibleButton("spectrum_plot", {width, kSpectrumHeight});
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const Rect rect{min.x, min.y, max.x, max.y};
  if (plot != nullptr) *plot = rect;
  SpectrumInput input;
  input.plot = rect;
  const ImGuiIO& io = ImGui::GetIO();
  const bool hovered = ImGui::IsItemHovered();
  overlay.pointer =
      hovered ? std::optional<Vec2>(Vec2{io.MousePos.x, io.MousePos.y}) : std::nullopt;
  // MouseClickedPos[0] is where the left button last went down, so drag is the horizontal distance
  // from the press.
  const float from_x = io.MouseClickedPos[0].x;
  const float drag = io.MousePos.x - from_x;
  const auto frequency = [&](float x) {
    return frequency_at_x(rect, x, overlay.range.f_min, overlay.range.f_max);
  };
  // While the button is held past the threshold, the band shows the range the drag would zoom to.
  if (ImGui::IsItemActive() && std::fabs(drag) > kZoomDragMinimum) {
    overlay.selection = std::pair{frequency(from_x), frequency(io.MousePos.x)};
  }
  if (ImGui::IsItemDeactivated()) {
    if (std::fabs(drag) > kZoomDragMinimum) {
      const float a = frequency(from_x);
      const float b = frequency(io.MousePos.x);
      // The ends are sorted, so a drag to the left zooms the same as one to the right.
      input.zoom_to = std::pair{std::min(a, b), std::max(a, b)};
    } else if (hovered) {
      input.clicked = true;
    }
  }
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) input.restore = true;
  // Only over the level-axis strip at the left is the wheel claimed for level scrolling; elsewhere
  // it still scrolls the window.
  if (hovered && io.MousePos.x < rect.left + kLevelAxisWidth) {
    ImGui::SetItemUsingMouseWheel();
    input.level_scroll = io.MouseWheel;
  }
  ImGuiPainter painter(ImGui::GetWindowDrawList(), fonts);
  // The clip keeps lines and labels that run past the plot, such as an off-edge curve point, from
  // drawing outside it.
  painter.push_clip(rect);
  paint_spectrum(painter, rect, spectrum_db, floor_db, ceiling_db, sample_rate, overlay);
  painter.pop_clip();
  return input;
}

// A simpler view with no zoom, bands or traces: only the held curve and the pointer readout. It
// reports a click on the plot.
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
