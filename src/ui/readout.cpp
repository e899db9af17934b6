// The pointer's readouts: texts computed from what the views draw, and their box.
#include "ui/readout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>

#include "ui/frequency_axis.hpp"

namespace velarion::ui {

std::string frequency_text(float hz) {
  char text[32];
  // 999.5 Hz and up would print as "1000 Hz": they read in kilohertz.
  if (hz < 999.5f) {
    // %.0f rounds, so 999.4 Hz reads "999 Hz", while 999.6 Hz takes the other branch and reads
    // "1.00 kHz".
    std::snprintf(text, sizeof text, "%.0f Hz", static_cast<double>(hz));
  } else {
    std::snprintf(text, sizeof text, "%.2f kHz", static_cast<double>(hz) / 1000.0);
  }
  return text;
}

std::string level_text(float db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dBFS", static_cast<double>(db));
  return text;
}

std::string age_text(float seconds) {
  char text[32];
  // Negative ages are clamped before formatting, so they never print as "-0.0 s ago".
  std::snprintf(text, sizeof text, "%.1f s ago", static_cast<double>(std::max(seconds, 0.0f)));
  return text;
}

std::string sample_text(float value) {
  char text[32];
  // The + flag prints the sign for positive values too, so readings line up whatever their sign.
  std::snprintf(text, sizeof text, "%+.4f", static_cast<double>(value));
  return text;
}

bool contains(const Rect& rect, Vec2 point) {
  // The right and bottom edges are excluded: a point at x == right is outside.
  return point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
         point.y < rect.bottom;
}

std::optional<std::size_t> value_at_frequency(float f, std::size_t n, float nyquist) {
  // The negated comparisons also return nothing when f or nyquist is NaN, not only when they are
  // zero or negative.
  if (n < 2 || !(f > 0.0f) || !(nyquist > 0.0f)) return std::nullopt;
  const float last = value_frequency(n - 1, n, nyquist);
  const float step = value_frequency(1, n, nyquist);
  // Past the last value by more than half a step there is nothing to read.
  if (f > last + step * 0.5f) return std::nullopt;
  // The value at or below f is found by its linear position between 0 Hz and nyquist, capped at
  // the last index.
  const float position = f / nyquist * static_cast<float>(n - 1);
  auto lo = static_cast<std::size_t>(std::min(position, static_cast<float>(n - 1)));
  if (lo >= n - 1) return n - 1;
  const std::size_t hi = lo + 1;
  const float f_lo = value_frequency(lo, n, nyquist);
  const float f_hi = value_frequency(hi, n, nyquist);
  // Nearest on the log axis: f is nearer f_lo when f / f_lo < f_hi / f.
  if (f_lo < kAxisMinHz || f * f >= f_lo * f_hi) return hi;
  return lo;
}

std::vector<std::string> spectrum_readout(const Rect& rect, Vec2 pointer,
                                          std::span<const float> spectrum_db,
                                          std::uint32_t sample_rate) {
  if (!contains(rect, pointer)) return {};
  const float f = frequency_at_x(rect, pointer.x, kAxisMinHz, kAxisMaxHz);
  std::vector<std::string> lines{frequency_text(f)};
  // The frequency line is always present while the pointer is inside the plot. The level is added
  // only where value_at_frequency finds a value.
  if (const auto i = value_at_frequency(f, spectrum_db.size(), display_nyquist(sample_rate))) {
    lines.push_back(level_text(spectrum_db[*i]));
  }
  return lines;
}

std::vector<std::string> traces_readout(const Rect& rect, Vec2 pointer,
                                        std::span<const NamedLevels> traces,
                                        std::uint32_t sample_rate, float f_min, float f_max) {
  if (!contains(rect, pointer)) return {};
  const float f = frequency_at_x(rect, pointer.x, f_min, f_max);
  std::vector<std::string> lines{frequency_text(f)};
  const float nyquist = display_nyquist(sample_rate);
  for (const NamedLevels& trace : traces) {
    const auto i = value_at_frequency(f, trace.db.size(), nyquist);
    if (!i) continue;
    // This tests how many traces were passed, not how many have a value here. A lone trace gets
    // the bare level even if others would have been skipped.
    if (traces.size() == 1) {
      lines.push_back(level_text(trace.db[*i]));
    } else {
      lines.push_back(std::string(trace.name) + ": " + level_text(trace.db[*i]));
    }
  }
  return lines;
}

std::vector<std::string> spectrogram_readout(const Rect& rect, Vec2 pointer,
                                             std::span<const std::vector<float>> rows,
                                             std::span<const ReadoutClock::time_point> computed_at,
                                             ReadoutClock::time_point now) {
  if (!contains(rect, pointer)) return {};
  std::vector<std::string> lines{
      frequency_text(frequency_at_x(rect, pointer.x, kAxisMinHz, kAxisMaxHz))};
  // Without rows, or with a time for each row missing, only the frequency line is shown.
  if (rows.empty() || computed_at.size() != rows.size()) return lines;
  // Rows are drawn oldest at the top, each rect height / rows high.
  const float row_h = rect.height() / static_cast<float>(rows.size());
  // With rect height 200 and 50 rows, each row is 4 high, so a pointer 10 below the top reads row
  // 2. The clamp keeps rounding at the bottom edge inside the last row.
  const float at = std::floor((pointer.y - rect.top) / row_h);
  const auto row =
      static_cast<std::size_t>(std::clamp(at, 0.0f, static_cast<float>(rows.size() - 1)));
  const std::chrono::duration<float> age = now - computed_at[row];
  lines.push_back(age_text(age.count()));
  return lines;
}

std::vector<std::string> waveform_readout(const Rect& rect, Vec2 pointer,
                                          std::span<const float> samples) {
  if (!contains(rect, pointer) || samples.empty()) return {};
  // The columns as the view draws them: column i at left + i, `chunk` samples each.
  const auto pixels = static_cast<std::size_t>(std::max(rect.width(), 1.0f));
  const std::size_t chunk =
      std::max<std::size_t>(samples.size() / std::max<std::size_t>(pixels, 1), 1);
  const auto column =
      static_cast<std::size_t>(std::max(std::floor(pointer.x - rect.left + 0.5f), 0.0f));
  const std::size_t index = column * chunk;
  // Columns past the data, such as column 150 of a 100-sample buffer, have no sample and give no
  // readout.
  if (index >= samples.size()) return {};
  return {sample_text(samples[index])};
}

Rect readout_box(const Rect& plot, Vec2 pointer, float width, float height) {
  float left = pointer.x + kReadoutOffset;
  // The box flips to the left of the pointer only when the right side would cross the margin. With
  // plot right 500, pointer x 450 and width 80: 462 + 80 > 498, so left becomes 450 − 12 − 80 =
  // 358.
  if (left + width > plot.right - kReadoutMargin) left = pointer.x - kReadoutOffset - width;
  float top = pointer.y + kReadoutOffset;
  if (top + height > plot.bottom - kReadoutMargin) top = pointer.y - kReadoutOffset - height;
  // Inside the plot even where neither side has room; the left and top edges win.
  left = std::min(left, plot.right - kReadoutMargin - width);
  // max runs after min, so for a box wider than the plot the left margin holds and the box
  // overflows on the right.
  left = std::max(left, plot.left + kReadoutMargin);
  top = std::min(top, plot.bottom - kReadoutMargin - height);
  top = std::max(top, plot.top + kReadoutMargin);
  left = std::floor(left);
  top = std::floor(top);
  // The position is floored and the size ceiled, so the box never ends up smaller than its text.
  return {left, top, left + std::ceil(width), top + std::ceil(height)};
}

void paint_readout(Painter& painter, const Rect& plot, Vec2 pointer,
                   std::span<const std::string> lines) {
  if (lines.empty()) return;
  painter.line({pointer.x, plot.top}, {pointer.x, plot.bottom}, 1.0f, kReadoutCursor);
  float text_width = 0.0f;
  for (const std::string& line : lines) {
    text_width = std::max(text_width, painter.text_width(kReadoutTextSize, line));
  }
  const auto count = static_cast<float>(lines.size());
  const float width = text_width + 2.0f * kReadoutPadding;
  // For two lines: 2 × 12 + 1 × 2 + 2 × 4 = 34 points high.
  const float height =
      count * kReadoutTextSize + (count - 1.0f) * kReadoutLineGap + 2.0f * kReadoutPadding;
  const Rect box = readout_box(plot, pointer, width, height);
  painter.rect_filled(box, kReadoutFill);
  painter.rect_outline(box, 1.0f, kReadoutBorder);
  float y = box.top + kReadoutPadding;
  for (const std::string& line : lines) {
    painter.text({box.left + kReadoutPadding, y}, kReadoutTextSize, kReadoutText, line);
    y += kReadoutTextSize + kReadoutLineGap;
  }
}

std::optional<Vec2> hovered_pointer() {
  // IsItemHovered refers to the item submitted last, so this must be called right after the plot
  // area is allocated.
  if (!ImGui::IsItemHovered()) return std::nullopt;
  const ImVec2 mouse = ImGui::GetMousePos();
  return Vec2{mouse.x, mouse.y};
}

bool plot_clicked() {
  return ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

}  // namespace velarion::ui
