// What the views show under the pointer: texts read off the drawn data, and the box they sit in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

// The clock the spectrogram rows are stamped with.
using ReadoutClock = std::chrono::steady_clock;

// The box: text size, its corner's distance from the pointer, inner padding, gap between
// lines and the smallest distance kept from the plot's edges.
inline constexpr float kReadoutTextSize = 12.0f;
inline constexpr float kReadoutOffset = 12.0f;
inline constexpr float kReadoutPadding = 4.0f;
inline constexpr float kReadoutLineGap = 2.0f;
inline constexpr float kReadoutMargin = 2.0f;
inline constexpr Rgba kReadoutFill{16, 16, 16, 240};
inline constexpr Rgba kReadoutBorder = Rgba::gray(150);
inline constexpr Rgba kReadoutText{245, 245, 245, 255};
// The thin vertical line that marks where the reading applies.
inline constexpr Rgba kReadoutCursor{210, 210, 210, 120};

// "440 Hz" below 1 kHz (whole hertz), "1.00 kHz" from there on (two decimals).
std::string frequency_text(float hz);
// "-12.3 dBFS".
std::string level_text(float db);
// "2.3 s ago"; a negative age (a clock step) reads as 0.0.
std::string age_text(float seconds);
// "+0.5000": a sample with its sign and four decimals.
std::string sample_text(float value);

bool contains(const Rect& rect, Vec2 point);

// The value of an n-value spectrum spread from 0 Hz to `nyquist` that the readout reads at
// frequency f: the one nearest on the log axis, leaving out values below 20 Hz (never drawn)
// when a drawn one is as near; none above the last value or for fewer than 2 values.
std::optional<std::size_t> value_at_frequency(float f, std::size_t n, float nyquist);

// The readouts, one text per line; empty when the pointer is outside the plot. Spectrum: the
// frequency at the pointer on the spectrum's axis and, where the spectrum has a value, that
// value's level.
std::vector<std::string> spectrum_readout(const Rect& rect, Vec2 pointer,
                                          std::span<const float> spectrum_db,
                                          std::uint32_t sample_rate);
// The same over a zoomed axis (f_min to f_max) for several named traces: the frequency, then
// one line per trace with a value there ("L: -12.3 dBFS"; the bare level for a single trace).
struct NamedLevels {
  std::span<const float> db;
  std::string_view name;
};
std::vector<std::string> traces_readout(const Rect& rect, Vec2 pointer,
                                        std::span<const NamedLevels> traces,
                                        std::uint32_t sample_rate, float f_min, float f_max);
// Spectrogram: the frequency at the pointer and how long before `now` the spectrum of the
// row under the pointer was computed (when there are rows with times).
std::vector<std::string> spectrogram_readout(const Rect& rect, Vec2 pointer,
                                             std::span<const std::vector<float>> rows,
                                             std::span<const ReadoutClock::time_point> computed_at,
                                             ReadoutClock::time_point now);
// Waveform: the value of the first sample of the column drawn under the pointer; nothing where
// no column is.
std::vector<std::string> waveform_readout(const Rect& rect, Vec2 pointer,
                                          std::span<const float> samples);

// Where a box of that size goes: right of and below the pointer, on the other side where it
// would leave the plot, always inside the plot (at kReadoutMargin from its edges where it
// fits), on whole points so its text stays crisp.
Rect readout_box(const Rect& plot, Vec2 pointer, float width, float height);

// The vertical line at the pointer and the lines in their box; nothing for no lines.
void paint_readout(Painter& painter, const Rect& plot, Vec2 pointer,
                   std::span<const std::string> lines);

// Where the pointer is when it hovers the plot area allocated last in the current ImGui
// layout (nothing when it does not, or when a popup covers it), and whether the primary
// button was clicked on it in this frame.
std::optional<Vec2> hovered_pointer();
bool plot_clicked();

}  // namespace velarion::ui
