// The log frequency axis (20 Hz - 20 kHz) the spectrum and spectrogram views share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ui/painter.hpp"
#include "ui/plot_labels.hpp"

namespace velarion::ui {

inline constexpr float kAxisMinHz = 20.0f;
inline constexpr float kAxisMaxHz = 20000.0f;

// The 28 grid frequencies: 20 to 90 Hz in tens, 100 to 900 Hz in hundreds, 1 to 10 kHz in
// thousands, and 20 kHz.
std::span<const float> frequency_ticks();

// x of frequency f on a log axis from f_min (left edge) to f_max (right edge), clamped to
// the rectangle.
float freq_to_x(const Rect& rect, float f, float f_min, float f_max);

// The inverse of freq_to_x: the frequency at x (clamped to the rectangle) on the same axis.
float frequency_at_x(const Rect& rect, float x, float f_min, float f_max);

// Highest frequency of a recording's spectra: half its sample rate. An unknown rate (0)
// counts as 40 kHz, so the values span the axis' 0 - 20 kHz.
float display_nyquist(std::uint32_t sample_rate);

// Frequency of value `i` of `n` values spread evenly from 0 Hz to `nyquist` (n >= 2).
float value_frequency(std::size_t i, std::size_t n, float nyquist);

// A grid line is major at 20 Hz, every hundred below 1 kHz and every thousand above.
bool is_major_tick(float f);

// Label text: below 1 kHz the frequency in Hz (500), above it in kHz (1k, 20k; 1.5k when
// not whole).
std::string tick_label(float f);

LabelPriority tick_priority(float f);

// How a view draws the grid: line strokes and which ticks carry a label.
struct FrequencyGridStyle {
  enum class Labels {
    MajorAndHalfDecades,  // every major line, and 50, 200, 500, 2k, 5k
    OneTwoFive,           // 20, 50, 100, 200, 500, 1k, 2k, 5k, 10k, 20k
  };
  float major_width;
  Rgba major_colour;
  float minor_width;
  Rgba minor_colour;
  Labels labels;
};

inline constexpr FrequencyGridStyle kSpectrumGridStyle{
    1.1f, Rgba::gray(85), 0.7f, Rgba::gray(45), FrequencyGridStyle::Labels::MajorAndHalfDecades};
inline constexpr FrequencyGridStyle kSpectrogramGridStyle{
    0.7f, Rgba::gray(40), 0.7f, Rgba::gray(40), FrequencyGridStyle::Labels::OneTwoFive};

// Paints the full-height lines of the ticks between f_min and f_max and adds their labels,
// at (x + 2, bottom - 14), to `labels`.
void paint_frequency_grid(Painter& painter, const Rect& rect, float f_min, float f_max,
                          const FrequencyGridStyle& style, PlotLabels& labels);

}  // namespace velarion::ui
