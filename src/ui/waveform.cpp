#include "ui/waveform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <imgui.h>

namespace velarion::ui {

namespace {

constexpr Rgba kBackground{0, 0, 0, 235};
constexpr Rgba kBorder = Rgba::gray(110);
constexpr float kLabelSize = 10.0f;

// NaN passes through, as the views' rules expect.
float clamp01(float t) {
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

float lerp_edges(float near_edge, float far_edge, float t) {
  return (1.0f - t) * near_edge + t * far_edge;
}

float amplitude_y(const Rect& rect, float v) {
  const float t = (v + 1.0f) * 0.5f;
  return lerp_edges(rect.bottom, rect.top, t);
}

float level_y(const Rect& rect, float db, float floor_db, float ceiling_db) {
  const float t = clamp01((db - floor_db) / (ceiling_db - floor_db));
  return lerp_edges(rect.bottom, rect.top, t);
}

constexpr std::array<float, 28> kTicks{20,   30,   40,   50,   60,   70,   80,    90,   100,  200,
                                       300,  400,  500,  600,  700,  800,  900,   1000, 2000, 3000,
                                       4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000};

void paint_amplitude_grid(Painter& painter, const Rect& rect) {
  constexpr std::array<float, 5> kLevels{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  char label[16];
  for (const float level : kLevels) {
    const float y = amplitude_y(rect, level);
    if (level == 0.0f) {
      painter.line({rect.left, y}, {rect.right, y}, 1.1f, Rgba::gray(90));
    } else {
      painter.line({rect.left, y}, {rect.right, y}, 0.7f, Rgba::gray(45));
    }
    std::snprintf(label, sizeof label, "%+.1f", static_cast<double>(level));
    painter.text({rect.left + 4.0f, y - 9.0f}, kLabelSize, kLabelColour, label);
  }
}

void paint_time_grid(Painter& painter, const Rect& rect) {
  char label[16];
  for (int i = 0; i < 10; ++i) {
    const float frac = static_cast<float>(i) / 10.0f;
    const float x = lerp_edges(rect.left, rect.right, frac);
    painter.line({x, rect.top}, {x, rect.bottom}, 0.7f, Rgba::gray(35));
    std::snprintf(label, sizeof label, "%d%%", i * 10);
    painter.text({x + 2.0f, rect.top + 2.0f}, 9.0f, Rgba::gray(180), label);
  }
}

void paint_min_max_columns(Painter& painter, const Rect& rect, std::span<const float> samples) {
  constexpr Rgba kStroke{173, 216, 230, 255};
  const auto pixels = static_cast<std::size_t>(std::max(rect.width(), 1.0f));
  const std::size_t n = samples.size();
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
    painter.line({x, amplitude_y(rect, lo)}, {x, amplitude_y(rect, hi)}, 1.0f, kStroke);
  }
}

void paint_level_grid(Painter& painter, const Rect& rect, float floor_db, float ceiling_db) {
  constexpr std::array<float, 9> kLevels{-140, -120, -100, -80, -60, -40, -20, 0, 20};
  char label[24];
  for (const float level : kLevels) {
    const float y = level_y(rect, level, floor_db, ceiling_db);
    const float width = static_cast<int>(level) % 40 == 0 ? 1.0f : 0.7f;
    painter.line({rect.left, y}, {rect.right, y}, width, Rgba::gray(55));
    std::snprintf(label, sizeof label, "%.0f dB", static_cast<double>(level));
    painter.text({rect.left + 4.0f, y - 9.0f}, kLabelSize, kLabelColour, label);
  }
}

void paint_spectrum_curve(Painter& painter, const Rect& rect, std::span<const float> db,
                          float floor_db, float ceiling_db, float nyquist) {
  constexpr Rgba kCurve{144, 238, 144, 255};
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
  painter.polyline(points, 1.4f, kCurve);
}

}  // namespace

float display_nyquist(std::uint32_t sample_rate) {
  const std::uint32_t rate = sample_rate == 0 ? 40000 : sample_rate;
  return static_cast<float>(rate) / 2.0f;
}

float value_frequency(std::size_t i, std::size_t n, float nyquist) {
  return static_cast<float>(i) / static_cast<float>(n - 1) * nyquist;
}

float freq_to_x(const Rect& rect, float f, float f_min, float f_max) {
  const float t =
      clamp01((std::log10(f) - std::log10(f_min)) / (std::log10(f_max) - std::log10(f_min)));
  return lerp_edges(rect.left, rect.right, t);
}

std::span<const float> audio_precision_ticks() {
  return kTicks;
}

void paint_plot_background(Painter& painter, const Rect& rect) {
  painter.rect_filled(rect, kBackground);
  painter.rect_outline(rect, 1.0f, kBorder);
}

void draw_freq_grid(Painter& painter, const Rect& rect, float f_min, float f_max) {
  char label[24];
  for (const float f : audio_precision_ticks()) {
    if (f < f_min || f > f_max) continue;
    const float x = freq_to_x(rect, f, f_min, f_max);
    const auto k = static_cast<std::int32_t>(f);
    const bool major = k == 20 || k == 100 || k == 1000 || k == 10000 || k == 20000 ||
                       (f >= 100.0f && k % 1000 == 0) || (f < 1000.0f && k % 100 == 0);
    if (major) {
      painter.line({x, rect.top}, {x, rect.bottom}, 1.1f, Rgba::gray(85));
    } else {
      painter.line({x, rect.top}, {x, rect.bottom}, 0.7f, Rgba::gray(45));
    }
    const bool named = k == 50 || k == 200 || k == 500 || k == 2000 || k == 5000;
    if (!major && !named) continue;
    if (f >= 1000.0f) {
      if (k % 1000 == 0) {
        std::snprintf(label, sizeof label, "%dk", static_cast<int>(f / 1000.0f));
      } else {
        std::snprintf(label, sizeof label, "%.1fk", static_cast<double>(f / 1000.0f));
      }
    } else {
      std::snprintf(label, sizeof label, "%d", static_cast<int>(k));
    }
    painter.text({x + 2.0f, rect.bottom - 14.0f}, kLabelSize, kLabelColour, label);
  }
}

void paint_waveform(Painter& painter, const Rect& rect, std::span<const float> samples) {
  paint_plot_background(painter, rect);
  paint_amplitude_grid(painter, rect);
  if (samples.empty()) return;
  paint_time_grid(painter, rect);
  paint_min_max_columns(painter, rect, samples);
}

void paint_spectrum(Painter& painter, const Rect& rect, std::span<const float> spectrum_db,
                    float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  paint_plot_background(painter, rect);
  draw_freq_grid(painter, rect, kAxisMinHz, kAxisMaxHz);
  paint_level_grid(painter, rect, floor_db, ceiling_db);
  if (spectrum_db.size() < 2) return;
  paint_spectrum_curve(painter, rect, spectrum_db, floor_db, ceiling_db,
                       display_nyquist(sample_rate));
}

void draw_waveform(std::span<const float> samples) {
  const Rect rect = allocate_plot_area(kWaveformHeight);
  ImGuiPainter painter(ImGui::GetWindowDrawList());
  painter.push_clip(rect);
  paint_waveform(painter, rect, samples);
  painter.pop_clip();
}

void draw_spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate) {
  const Rect rect = allocate_plot_area(kSpectrumHeight);
  ImGuiPainter painter(ImGui::GetWindowDrawList());
  painter.push_clip(rect);
  paint_spectrum(painter, rect, spectrum_db, floor_db, ceiling_db, sample_rate);
  painter.pop_clip();
}

}  // namespace velarion::ui
