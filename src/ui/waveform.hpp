// Waveform and spectrum views, and the framed plot background they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// What the spectrum view draws over its plot: the peak hold's trace (mapped like the
// spectrum; none when empty) and, with a pointer over the plot, its readout.
struct SpectrumOverlay {
  std::span<const float> held_db;
  std::optional<Vec2> pointer;
};

// Spectrum on the 20 Hz - 20 kHz log axis with a decibel grid. Value i of n stands for
// value_frequency(i, n, display_nyquist(sample_rate)).
void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate,
                    const SpectrumOverlay& overlay = {});

// The same, allocating a full-width area in the current ImGui layout and painting into the
// current window, confined to that area, with the book's fonts (the current font without);
// the readout follows the pointer. draw_spectrum returns true when the plot was clicked.
void draw_waveform(std::span<const float> samples, const FontBook* fonts = nullptr);
bool draw_spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate, const FontBook* fonts = nullptr,
                   std::span<const float> held_db = {});

}  // namespace velarion::ui
