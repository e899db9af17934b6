// The shared logarithmic frequency axis: ticks, mapping, labels and grid.
#include "ui/frequency_axis.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace velarion::ui {

namespace {

// Ascending order, so paint_frequency_grid draws lines and adds labels from left to right; every
// value is whole, which keeps the integer comparisons below exact.
constexpr std::array<float, 28> kTicks{20,   30,   40,   50,   60,   70,   80,    90,   100,  200,
                                       300,  400,  500,  600,  700,  800,  900,   1000, 2000, 3000,
                                       4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000};

// NaN passes through, as the views' rules expect.
float clamp01(float t) {
  // Values below 0 or above 1 are pinned to the nearest end, e.g. -0.2 becomes 0.
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

bool is_half_decade(std::int32_t k) {
  return k == 50 || k == 200 || k == 500 || k == 2000 || k == 5000;
}

bool is_decade(std::int32_t k) {
  return k == 100 || k == 1000 || k == 10000;
}

bool labelled(float f, FrequencyGridStyle::Labels labels) {
  // Truncation is exact for the whole-hertz ticks: 50 becomes 50, so 50 is labelled in both
  // styles.
  const auto k = static_cast<std::int32_t>(f);
  switch (labels) {
    case FrequencyGridStyle::Labels::MajorAndHalfDecades:
      return is_major_tick(f) || is_half_decade(k);
    case FrequencyGridStyle::Labels::OneTwoFive:
      return k == 20 || k == 20000 || is_decade(k) || is_half_decade(k);
  }
  // Reached only for a value outside the two enumerators.
  return false;
}

}  // namespace

std::span<const float> frequency_ticks() {
  return kTicks;
}

float freq_to_x(const Rect& rect, float f, float f_min, float f_max) {
  // With f_min 20 and f_max 20000, f = 1000 gives t = (3 - 1.301) / 3 ≈ 0.566, a little right of
  // the middle.
  const float t =
      clamp01((std::log10(f) - std::log10(f_min)) / (std::log10(f_max) - std::log10(f_min)));
  return (1.0f - t) * rect.left + t * rect.right;
}

float frequency_at_x(const Rect& rect, float x, float f_min, float f_max) {
  const float t = clamp01((x - rect.left) / (rect.right - rect.left));
  // The middle x gives t = 0.5, log_f = 1.301 + 1.5 = 2.801, about 632 Hz.
  const float log_f = std::log10(f_min) + t * (std::log10(f_max) - std::log10(f_min));
  return std::pow(10.0f, log_f);
}

float display_nyquist(std::uint32_t sample_rate) {
  const std::uint32_t rate = sample_rate == 0 ? 40000 : sample_rate;
  return static_cast<float>(rate) / 2.0f;
}

float value_frequency(std::size_t i, std::size_t n, float nyquist) {
  // The first value is 0 Hz and the last is nyquist; with n = 513 and nyquist 24000, i = 256 gives
  // 12000 Hz.
  return static_cast<float>(i) / static_cast<float>(n - 1) * nyquist;
}

bool is_major_tick(float f) {
  const auto k = static_cast<std::int32_t>(f);
  // Among the ticks, every hundred from 100 to 900 and every thousand from 1k to 20k is major,
  // along with 20; only 30 to 90 are minor.
  return k == 20 || k == 100 || k == 1000 || k == 10000 || k == 20000 ||
         (f >= 100.0f && k % 1000 == 0) || (f < 1000.0f && k % 100 == 0);
}

std::string tick_label(float f) {
  char text[24];
  const auto k = static_cast<std::int32_t>(f);
  if (f < 1000.0f) {
    // Below 1 kHz whole hertz, e.g. 500 gives "500"; whole kilohertz drop the decimal (2000 gives
    // "2k"), and others keep one (1500 gives "1.5k").
    std::snprintf(text, sizeof text, "%d", static_cast<int>(k));
  } else if (k % 1000 == 0) {
    std::snprintf(text, sizeof text, "%dk", static_cast<int>(f / 1000.0f));
  } else {
    std::snprintf(text, sizeof text, "%.1fk", static_cast<double>(f / 1000.0f));
  }
  return text;
}

LabelPriority tick_priority(float f) {
  const auto k = static_cast<std::int32_t>(f);
  // The decade, axis-end and half-decade sets share no value, so the order of these checks does
  // not matter; 300 falls through to Minor.
  if (is_decade(k)) return LabelPriority::Decade;
  if (k == 20 || k == 20000) return LabelPriority::AxisEnd;
  if (is_half_decade(k)) return LabelPriority::HalfDecade;
  return LabelPriority::Minor;
}

void paint_frequency_grid(Painter& painter, const Rect& rect, float f_min, float f_max,
                          const FrequencyGridStyle& style, PlotLabels& labels) {
  for (const float f : frequency_ticks()) {
    // Skipped rather than drawn, because freq_to_x would clamp an out-of-range tick onto the
    // rectangle's edge.
    if (f < f_min || f > f_max) continue;
    const float x = freq_to_x(rect, f, f_min, f_max);
    if (is_major_tick(f)) {
      painter.line({x, rect.top}, {x, rect.bottom}, style.major_width, style.major_colour);
    } else {
      painter.line({x, rect.top}, {x, rect.bottom}, style.minor_width, style.minor_colour);
    }
    if (labelled(f, style.labels)) {
      labels.add({x + 2.0f, rect.bottom - 14.0f}, kLabelSize, kLabelColour, tick_label(f),
                 tick_priority(f));
    }
  }
}

}  // namespace velarion::ui
