// Waveform and spectrum views, and the framed plot background they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ui/frequency_axis.hpp"
#include "ui/painter.hpp"

namespace velarion::ui {

inline constexpr float kWaveformHeight = 160.0f;
inline constexpr float kSpectrumHeight = 230.0f;

// The 28 grid frequencies of the spectrum (the shared axis' ticks).
std::span<const float> audio_precision_ticks();

// A plot's background: opaque, so a renderer can clear the area instead of shading it; the
// near-black that black at 92 % opacity gives over the panel.
inline constexpr Rgba kPlotBackground = Rgba::gray(1);

// Dark framed background of a plot.
void paint_plot_background(Painter& painter, const Rect& rect);

// The spectrum's frequency grid on its own: major and minor lines with their labels, for the
// ticks between f_min and f_max.
void draw_freq_grid(Painter& painter, const Rect& rect, float f_min, float f_max);

// The spectrum's live curve: 1.4 wide, light green.
inline constexpr float kCurveWidth = 1.4f;
inline constexpr Rgba kCurveColour{144, 238, 144, 255};
// The peak hold's trace: thinner, amber.
inline constexpr float kHeldCurveWidth = 1.0f;
inline constexpr Rgba kHeldCurveColour{255, 190, 60, 255};

// Oscilloscope strip: amplitude grid, time grid in tenths, one min-to-max stroke per column;
// with a pointer over it, the readout of the sample there.
void paint_waveform(Painter& painter, const Rect& rect, std::span<const float> samples,
                    std::optional<Vec2> pointer = std::nullopt);

// One shown trace: levels like the spectrum's, what the legend and readout call it, its colour.
struct SpectrumTrace {
  std::span<const float> db;
  std::string_view name;
  Rgba colour;
};
// The traces' colours in order: the live curve's green first.
inline constexpr Rgba kTraceColours[] = {
    kCurveColour,        {110, 190, 255, 255}, {255, 130, 130, 255}, {200, 150, 255, 255},
    {90, 220, 220, 255}, {255, 140, 210, 255}, {200, 230, 90, 255},  {220, 220, 220, 255}};

// One band of the Bands view: its edges, level and label ("1k").
struct BandBar {
  float lower_hz;
  float upper_hz;
  float db;
  std::string_view label;
};
inline constexpr Rgba kBandColour{110, 190, 255, 255};

// The part of the axes the spectrum shows: all of 20 Hz - 20 kHz and the display's level range
// unless zoomed.
struct SpectrumRange {
  float f_min = kAxisMinHz;
  float f_max = kAxisMaxHz;
  bool operator==(const SpectrumRange&) const = default;
  bool zoomed() const { return f_min != kAxisMinHz || f_max != kAxisMaxHz; }
};

// What the spectrum view draws over its plot: the peak hold's trace (mapped like the
// spectrum; none when empty) and, with a pointer over the plot, its readout. With `traces`,
// those are drawn instead of the spectrum itself, named in a legend when there are several,
// and the readout gives each one's level. `range` is the frequency range shown; `selection`
// the frequencies a drag is marking for a zoom.
struct SpectrumOverlay {
  std::span<const float> held_db;
  std::optional<Vec2> pointer;
  std::span<const SpectrumTrace> traces = {};
  SpectrumRange range = {};
  std::optional<std::pair<float, float>> selection = std::nullopt;
  // The Bands view: bars instead of the curves, the readout naming the band ("1k: -6.0 dBFS
  // A"), `band_note` after the level.
  std::span<const BandBar> bands = {};
  std::string_view band_note = {};
};

// The width of the strip at the plot's left edge, over the level labels, that the mouse wheel
// scrolls the level range in.
inline constexpr float kLevelAxisWidth = 60.0f;

// The legend's box: one line per trace, a stroke of its colour and its name, in the plot's
// upper right corner.
Rect legend_box(Painter& painter, const Rect& plot, std::span<const SpectrumTrace> traces);

// Spectrum on the 20 Hz - 20 kHz log axis with a decibel grid. Value i of n stands for
// value_frequency(i, n, display_nyquist(sample_rate)).
void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate,
                    const SpectrumOverlay& overlay = {});

// The same, allocating a full-width area in the current ImGui layout and painting into the
// current window, confined to that area, with the book's fonts (the current font without);
// the readout follows the pointer. draw_spectrum returns true when the plot was clicked.
void draw_waveform(std::span<const float> samples, const FontBook* fonts = nullptr);

// What the user did on the spectrum in a frame: a click (no drag), a drag across it that ends
// on a frequency range, a double-click, wheel notches over the level labels (up positive).
struct SpectrumInput {
  bool clicked = false;
  std::optional<std::pair<float, float>> zoom_to;
  bool restore = false;
  float level_scroll = 0.0f;
  Rect plot{};  // where the plot was drawn
};
// How far the pointer must move with the button down before it is a drag, not a click.
inline constexpr float kZoomDragMinimum = 4.0f;
// The spectrum with traces, zoom and legend (see SpectrumOverlay; its pointer and selection
// come from the mouse); `plot`, when given, receives the plot's rectangle.
SpectrumInput draw_spectrum_view(std::span<const float> spectrum_db, float floor_db,
                                 float ceiling_db, std::uint32_t sample_rate, const FontBook* fonts,
                                 SpectrumOverlay overlay, Rect* plot = nullptr);
bool draw_spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate, const FontBook* fonts = nullptr,
                   std::span<const float> held_db = {});

}  // namespace velarion::ui
