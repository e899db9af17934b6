// The spectrogram's colour map: a level in dB to an RGBA colour, and its step table.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

inline constexpr std::uint8_t kCellAlpha = 235;

// Colour of a level: t = (db - floor) / (ceiling - floor) clamped to 0..1; red 255 t^0.8,
// green 220 t, blue 80 t^1.8, each clamped to 0..255 and truncated (NaN gives 0); alpha 235.
Rgba waterfall_colour(float db, float floor_db, float ceiling_db);

// The t of that rule (NaN stays NaN).
float level_t(float db, float floor_db, float ceiling_db);

// The same rule for t already computed: evaluated directly, and through the precomputed
// step table the raster uses (which must give identical colours).
Rgba cell_colour(float t);
Rgba cell_colour_lookup(float t);

// A colour as one 32-bit word whose bytes in memory are B, G, R, A: the order Mesa's software
// renderer samples along its fast path.
constexpr std::uint32_t pack(Rgba c) {
  return std::uint32_t{c.b} | std::uint32_t{c.g} << 8 | std::uint32_t{c.r} << 16 |
         std::uint32_t{c.a} << 24;
}
constexpr Rgba unpack(std::uint32_t p) {
  return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 24)};
}

// The colour curves are increasing, so the truncated colour is constant between the points
// where one channel steps up. The table holds those points and the colour between them,
// found with the same float expressions; a level within a few ulps of a step point is
// computed directly, which keeps the result identical to cell_colour even where the math
// library's rounding wobbles right at a step.
class ColourTable {
 public:
  ColourTable();

  std::uint32_t colour(float t) const {
    if (std::isnan(t)) return nan_;
    if (t <= 0.0f) return zero_;
    if (t >= 1.0f) return one_;
    // t * kBuckets is exact, so the bucket never starts past t.
    const std::size_t bucket = std::min(static_cast<std::size_t>(t * kBuckets), kBuckets - 1);
    if (const std::uint16_t i = bucket_interval_[bucket]; i != kLookCloser) return colours_[i];
    std::size_t i = bucket_start_[bucket];
    while (i < steps_.size() && steps_[i] <= t) ++i;
    const auto bits = std::bit_cast<std::uint32_t>(t);
    const bool near_lower = i > 0 && bits - std::bit_cast<std::uint32_t>(steps_[i - 1]) < kGuard;
    const bool near_upper =
        i < steps_.size() && std::bit_cast<std::uint32_t>(steps_[i]) - bits < kGuard;
    if (near_lower || near_upper) return pack(cell_colour(t));
    return colours_[i];
  }

 private:
  static constexpr std::size_t kBuckets = 8192;
  static constexpr std::uint32_t kGuard = 64;  // ulps
  static constexpr std::uint16_t kLookCloser = 0xffff;

  std::vector<float> steps_;
  std::vector<std::uint32_t> colours_;  // colours_[i]: between steps_[i - 1] and steps_[i]
  std::array<std::uint16_t, kBuckets> bucket_start_{};  // first step at or after the start
  // The interval a whole bucket lies in, well clear of its steps; else kLookCloser.
  std::array<std::uint16_t, kBuckets> bucket_interval_{};
  std::uint32_t zero_ = 0;
  std::uint32_t one_ = 0;
  std::uint32_t nan_ = 0;
};

// The one table, built on first use.
const ColourTable& colour_table();

}  // namespace velarion::ui
