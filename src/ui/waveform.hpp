#pragma once

// Waveform and spectrum views, and the plot background and log-frequency grid they share.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ui/painter.hpp"

namespace velarion::ui {

inline constexpr float kWaveformHeight = 160.0f;
inline constexpr float kSpectrumHeight = 230.0f;
// The frequency axis of the spectrum and spectrogram views, logarithmic.
inline constexpr float kAxisMinHz = 20.0f;
inline constexpr float kAxisMaxHz = 20000.0f;
inline constexpr Rgba kLabelColour{220, 220, 220, 255};

// Highest frequency of a recording's spectra: half its sample rate. An unknown rate (0)
// counts as 40 kHz, so the values span the axis' 0 - 20 kHz.
float display_nyquist(std::uint32_t sample_rate);

// Frequency of value `i` of `n` values spread evenly from 0 Hz to `nyquist` (n >= 2).
float value_frequency(std::size_t i, std::size_t n, float nyquist);

// x of frequency f on a log axis from f_min (left edge) to f_max (right edge), clamped to
// the rectangle.
float freq_to_x(const Rect& rect, float f, float f_min, float f_max);

// The 28 grid frequencies, 20 Hz to 20 kHz.
std::span<const float> audio_precision_ticks();

// Dark framed background of a plot.
void paint_plot_background(Painter& painter, const Rect& rect);

// Frequency grid lines with their labels, for the ticks between f_min and f_max.
void draw_freq_grid(Painter& painter, const Rect& rect, float f_min, float f_max);

// Oscilloscope strip: amplitude grid, time grid in tenths, one min-to-max stroke per column.
void paint_waveform(Painter& painter, const Rect& rect, std::span<const float> samples);

// Spectrum on the 20 Hz - 20 kHz log axis with a decibel grid. Value i of n stands for
// value_frequency(i, n, display_nyquist(sample_rate)).
void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate);

// The same, allocating a full-width area in the current ImGui layout and painting into the
// current window, confined to that area.
void draw_waveform(std::span<const float> samples);
void draw_spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate);

}  // namespace velarion::ui
