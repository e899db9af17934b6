// The spectrogram's colour map: the curves and the construction of their step table.
#include "ui/waterfall_colour.hpp"

#include <algorithm>

namespace velarion::ui {

namespace {

float clamp01(float t) {
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

std::uint8_t channel(float v) {
  // Written as a negated comparison so NaN takes this branch; values inside 0..255 are truncated,
  // so 219.9 gives 219.
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Each curve rises over 0..1 and reaches 255, 220 and 80 at t = 1, the top values the constructor
// passes to add_steps.
float red_curve(float t) {
  return 255.0f * std::pow(t, 0.8f);
}
float green_curve(float t) {
  return 220.0f * t;
}
float blue_curve(float t) {
  return 80.0f * std::pow(t, 1.8f);
}

// For k = 1 .. top: the smallest t in [0, 1] whose truncated curve value reaches k.
template <typename Curve>
void add_steps(std::vector<float>& steps, Curve curve, int top) {
  // For non-negative floats the bit patterns, read as unsigned integers, sort like the values, so
  // bisecting between 0 and the bits of 1.0 finds the exact smallest float in about 30 steps; the
  // invariants hold at the ends because each curve is 0 at 0 and reaches top at 1.
  for (int k = 1; k <= top; ++k) {
    std::uint32_t lo = 0;                                   // curve(lo) < k
    std::uint32_t hi = std::bit_cast<std::uint32_t>(1.0f);  // curve(hi) >= k
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (channel(curve(std::bit_cast<float>(mid))) >= k) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    steps.push_back(std::bit_cast<float>(hi));
  }
}

}  // namespace

float level_t(float db, float floor_db, float ceiling_db) {
  // Equal floor and ceiling give an infinite quotient, clamped to 0 or 1, or 0/0 = NaN when db
  // equals them; NaN passes clamp01 unchanged because both comparisons are false.
  return clamp01((db - floor_db) / (ceiling_db - floor_db));
}

Rgba cell_colour(float t) {
  return {channel(red_curve(t)), channel(green_curve(t)), channel(blue_curve(t)), kCellAlpha};
}

Rgba waterfall_colour(float db, float floor_db, float ceiling_db) {
  return cell_colour(level_t(db, floor_db, ceiling_db));
}

Rgba cell_colour_lookup(float t) {
  return unpack(colour_table().colour(t));
}

ColourTable::ColourTable() {
  add_steps(steps_, red_curve, 255);
  add_steps(steps_, green_curve, 220);
  add_steps(steps_, blue_curve, 80);
  // Merged from all three channels, sorted and deduplicated, each step is a point where at least
  // one channel rises; there are at most 255 + 220 + 80 = 555, so indices fit in 16 bits and never
  // reach kLookCloser.
  std::sort(steps_.begin(), steps_.end());
  steps_.erase(std::unique(steps_.begin(), steps_.end()), steps_.end());
  colours_.resize(steps_.size() + 1);
  for (std::size_t i = 0; i <= steps_.size(); ++i) {
    const std::uint32_t lo = i == 0 ? 0u : std::bit_cast<std::uint32_t>(steps_[i - 1]);
    const std::uint32_t hi = i == steps_.size() ? std::bit_cast<std::uint32_t>(1.0f)
                                                : std::bit_cast<std::uint32_t>(steps_[i]);
    // Each interval's colour is cell_colour at the bit midpoint between its bounding steps, so it
    // comes from the same float expressions.
    colours_[i] = pack(cell_colour(std::bit_cast<float>(lo + (hi - lo) / 2)));
  }
  for (std::size_t b = 0; b < kBuckets; ++b) {
    const float start = static_cast<float>(b) / static_cast<float>(kBuckets);
    const float end = static_cast<float>(b + 1) / static_cast<float>(kBuckets);
    // upper_bound counts the steps at or below start, which is the index of the interval holding
    // the bucket's start.
    const std::size_t i = static_cast<std::size_t>(
        std::upper_bound(steps_.begin(), steps_.end(), start) - steps_.begin());
    bucket_start_[b] = static_cast<std::uint16_t>(i);
    // A bucket inside one interval and clear of the guard zones answers in one look-up.
    const bool clear_below = i == 0 || std::bit_cast<std::uint32_t>(start) >=
                                           std::bit_cast<std::uint32_t>(steps_[i - 1]) + kGuard;
    const bool clear_above = i == steps_.size() || std::bit_cast<std::uint32_t>(end) - 1 + kGuard <=
                                                       std::bit_cast<std::uint32_t>(steps_[i]);
    bucket_interval_[b] = clear_below && clear_above ? static_cast<std::uint16_t>(i) : kLookCloser;
  }
  // Computed directly for colour's early returns; nan_ has every colour channel 0.
  zero_ = pack(cell_colour(0.0f));
  one_ = pack(cell_colour(1.0f));
  nan_ = pack(cell_colour(std::nanf("")));
}

const ColourTable& colour_table() {
  // A function-local static: built once, on the first call, with initialisation the language makes
  // thread-safe.
  static const ColourTable table;
  return table;
}

}  // namespace velarion::ui
