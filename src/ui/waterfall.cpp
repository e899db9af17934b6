#include "ui/waterfall.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui.h>

namespace velarion::ui {

namespace {

static_assert(std::endian::native == std::endian::little,
              "packed pixels assume R, G, B, A byte order in memory");

constexpr Rgba kBackground{0, 0, 0, 235};
constexpr Rgba kBorder = Rgba::gray(110);
constexpr Rgba kGrid = Rgba::gray(40);

constexpr std::array<float, 28> kTicks{20,   30,   40,   50,   60,   70,   80,    90,   100,  200,
                                       300,  400,  500,  600,  700,  800,  900,   1000, 2000, 3000,
                                       4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000};

constexpr std::uint32_t pack(Rgba c) {
  return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 |
         std::uint32_t{c.a} << 24;
}

float clamp01(float t) {
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

float level_t(float db, float floor_db, float ceiling_db) {
  return clamp01((db - floor_db) / (ceiling_db - floor_db));
}

std::uint8_t channel(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

float red_curve(float t) {
  return 255.0f * std::pow(t, 0.8f);
}
float green_curve(float t) {
  return 220.0f * t;
}
float blue_curve(float t) {
  return 80.0f * std::pow(t, 1.8f);
}

Rgba colour_of_t(float t) {
  return {channel(red_curve(t)), channel(green_curve(t)), channel(blue_curve(t)), kCellAlpha};
}

// The colour curves are increasing, so the truncated colour is constant between the points
// where one channel steps up. The table holds those points and the colour between them,
// found with the same float expressions; a level within a few ulps of a step point is
// computed directly, which keeps the result identical to colour_of_t even where the math
// library's rounding wobbles right at a step.
class ColourTable {
 public:
  ColourTable() {
    add_steps(red_curve, 255);
    add_steps(green_curve, 220);
    add_steps(blue_curve, 80);
    std::sort(steps_.begin(), steps_.end());
    steps_.erase(std::unique(steps_.begin(), steps_.end()), steps_.end());
    colours_.resize(steps_.size() + 1);
    for (std::size_t i = 0; i <= steps_.size(); ++i) {
      const std::uint32_t lo = i == 0 ? 0u : std::bit_cast<std::uint32_t>(steps_[i - 1]);
      const std::uint32_t hi = i == steps_.size() ? std::bit_cast<std::uint32_t>(1.0f)
                                                  : std::bit_cast<std::uint32_t>(steps_[i]);
      colours_[i] = pack(colour_of_t(std::bit_cast<float>(lo + (hi - lo) / 2)));
    }
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const float start = static_cast<float>(b) / static_cast<float>(kBuckets);
      const float end = static_cast<float>(b + 1) / static_cast<float>(kBuckets);
      const std::size_t i = static_cast<std::size_t>(
          std::upper_bound(steps_.begin(), steps_.end(), start) - steps_.begin());
      bucket_start_[b] = static_cast<std::uint16_t>(i);
      // A bucket inside one interval and clear of the guard zones answers in one look-up.
      const bool clear_below = i == 0 || std::bit_cast<std::uint32_t>(start) >=
                                             std::bit_cast<std::uint32_t>(steps_[i - 1]) + kGuard;
      const bool clear_above =
          i == steps_.size() ||
          std::bit_cast<std::uint32_t>(end) - 1 + kGuard <= std::bit_cast<std::uint32_t>(steps_[i]);
      bucket_interval_[b] =
          clear_below && clear_above ? static_cast<std::uint16_t>(i) : kLookCloser;
    }
    zero_ = pack(colour_of_t(0.0f));
    one_ = pack(colour_of_t(1.0f));
    nan_ = pack(colour_of_t(std::nanf("")));
  }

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
    if (near_lower || near_upper) return pack(colour_of_t(t));
    return colours_[i];
  }

 private:
  static constexpr std::size_t kBuckets = 8192;
  static constexpr std::uint32_t kGuard = 64;  // ulps
  static constexpr std::uint16_t kLookCloser = 0xffff;

  // For k = 1 .. top: the smallest t in [0, 1] whose truncated curve value reaches k.
  template <typename Curve>
  void add_steps(Curve curve, int top) {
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
      steps_.push_back(std::bit_cast<float>(hi));
    }
  }

  std::vector<float> steps_;
  std::vector<std::uint32_t> colours_;  // colours_[i]: between steps_[i - 1] and steps_[i]
  std::array<std::uint16_t, kBuckets> bucket_start_{};  // first step at or after the start
  // The interval a whole bucket lies in, well clear of its steps; else kLookCloser.
  std::array<std::uint16_t, kBuckets> bucket_interval_{};
  std::uint32_t zero_ = 0;
  std::uint32_t one_ = 0;
  std::uint32_t nan_ = 0;
};

const ColourTable& colour_table() {
  static const ColourTable table;
  return table;
}

// Smallest index c in [0, count] whose texel centre origin + c + 0.5 is at or after v.
std::uint32_t first_centre_at_or_after(float origin, float v, std::uint32_t count) {
  if (std::isnan(v)) return count;
  const auto centre = [origin](std::uint32_t c) { return origin + (static_cast<float>(c) + 0.5f); };
  const float guess = std::ceil(v - origin - 0.5f);
  std::uint32_t c = 0;
  if (guess >= static_cast<float>(count)) {
    c = count;
  } else if (guess > 0.0f) {
    c = static_cast<std::uint32_t>(guess);
  }
  while (c > 0 && centre(c - 1) >= v) --c;
  while (c < count && centre(c) < v) ++c;
  return c;
}

// The cell of value j in a row of n (n >= 2) values, or false when the value is not drawn.
struct CellSpan {
  float x0;
  float x1;
};

bool cell_span(const Rect& rect, std::size_t j, std::size_t n, float nyquist, CellSpan& out) {
  const float f0 = value_frequency(j, n, nyquist);
  if (f0 < kAxisMinHz || f0 > kAxisMaxHz) return false;
  const float x0 = freq_to_x(rect, std::min(f0, kAxisMaxHz), kAxisMinHz, kAxisMaxHz);
  // The last value marks the top of the band: one point wide at its own frequency. (Up to
  // the right edge, as the next frequency would give, it would smear over everything above
  // the recording's Nyquist frequency when that is below 20 kHz.)
  float x1 = x0;
  if (j + 1 < n) {
    const float f1 = std::clamp(value_frequency(j + 1, n, nyquist), kAxisMinHz, kAxisMaxHz);
    x1 = freq_to_x(rect, f1, kAxisMinHz, kAxisMaxHz);
  }
  out = {x0, std::max(x1, x0 + 1.0f)};
  return true;
}

float row_height(const Rect& rect, std::size_t rows) {
  return rect.height() / static_cast<float>(rows);
}

}  // namespace

std::span<const float> freq_ticks() {
  return kTicks;
}

Rgba waterfall_colour(float db, float floor_db, float ceiling_db) {
  return colour_of_t(level_t(db, floor_db, ceiling_db));
}

Rgba cell_colour(float t) {
  return colour_of_t(t);
}

Rgba cell_colour_lookup(float t) {
  const std::uint32_t p = colour_table().colour(t);
  return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
}

Rgba RgbaImage::pixel(std::uint32_t x, std::uint32_t y) const {
  const std::uint32_t p = pixels[std::size_t{y} * width + x];
  return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
}

std::uint32_t image_extent(float length) {
  if (!(length > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::ceil(length));
}

bool WaterfallRaster::same_input(const Rect& rect, std::span<const std::vector<float>> rows,
                                 float floor_db, float ceiling_db, float nyquist) const {
  if (!valid_) return false;
  // Bitwise comparisons: a NaN level equals itself, and -0.0 differs from 0.0 harmlessly.
  const auto bits_equal = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  if (!bits_equal(rect.left, rect_.left) || !bits_equal(rect.top, rect_.top) ||
      !bits_equal(rect.right, rect_.right) || !bits_equal(rect.bottom, rect_.bottom) ||
      !bits_equal(floor_db, floor_db_) || !bits_equal(ceiling_db, ceiling_db_) ||
      !bits_equal(nyquist, nyquist_) || rows.size() != row_lengths_.size()) {
    return false;
  }
  const float* stored = values_.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t len = rows[i].size();
    if (len != row_lengths_[i]) return false;
    if (len != 0 && std::memcmp(rows[i].data(), stored, len * sizeof(float)) != 0) return false;
    stored += len;
  }
  return true;
}

void WaterfallRaster::remember_input(const Rect& rect, std::span<const std::vector<float>> rows,
                                     float floor_db, float ceiling_db, float nyquist) {
  const auto bits_equal = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  const bool same_geometry = valid_ && bits_equal(rect.left, rect_.left) &&
                             bits_equal(rect.top, rect_.top) &&
                             bits_equal(rect.right, rect_.right) &&
                             bits_equal(rect.bottom, rect_.bottom) && bits_equal(nyquist, nyquist_);
  if (!same_geometry) column_runs_.clear();
  rect_ = rect;
  floor_db_ = floor_db;
  ceiling_db_ = ceiling_db;
  nyquist_ = nyquist;
  row_lengths_.clear();
  values_.clear();
  for (const auto& row : rows) {
    row_lengths_.push_back(row.size());
    values_.insert(values_.end(), row.begin(), row.end());
  }
  valid_ = true;
}

const WaterfallRaster::ColumnRuns& WaterfallRaster::runs_for(std::size_t length) {
  for (const auto& entry : column_runs_) {
    if (entry.length == length) return entry;
  }
  // Paint the cells of one row into a column-owner map (later cells win), then keep the
  // map as runs of columns sharing one value.
  const std::uint32_t width = image_.width;
  const std::uint32_t visible = first_centre_at_or_after(rect_.left, rect_.right, width);
  std::vector<std::int32_t> owner(width, -1);
  const std::size_t n = std::max<std::size_t>(length, 2);
  for (std::size_t j = 0; j < length; ++j) {
    CellSpan span{};
    if (!cell_span(rect_, j, n, nyquist_, span)) continue;
    const std::uint32_t begin = first_centre_at_or_after(rect_.left, span.x0, visible);
    const std::uint32_t end = first_centre_at_or_after(rect_.left, span.x1, visible);
    std::fill(owner.begin() + begin, owner.begin() + std::max(begin, end),
              static_cast<std::int32_t>(j));
  }
  ColumnRuns entry{length, {}, true, {}};
  for (std::uint32_t c = 0; c < width;) {
    const std::int32_t j = owner[c];
    std::uint32_t end = c + 1;
    while (end < width && owner[end] == j) ++end;
    if (j >= 0) {
      if (!entry.runs.empty() && entry.runs.back().end != c) entry.contiguous = false;
      entry.runs.push_back({static_cast<std::uint32_t>(j), c, end});
    }
    c = end;
  }
  if (entry.contiguous && !entry.runs.empty()) {
    for (std::uint32_t k = 0; k < entry.runs.size(); ++k) {
      entry.run_of_column.insert(entry.run_of_column.end(), entry.runs[k].end - entry.runs[k].begin,
                                 k);
    }
  }
  column_runs_.push_back(std::move(entry));
  return column_runs_.back();
}

void WaterfallRaster::draw(std::span<const std::vector<float>> rows) {
  std::fill(image_.pixels.begin(), image_.pixels.end(), 0u);
  if (rows.empty() || image_.width == 0 || image_.height == 0) return;
  const ColourTable& table = colour_table();
  const float row_h = row_height(rect_, rows.size());
  const float band = std::ceil(row_h);
  const std::uint32_t visible_rows =
      first_centre_at_or_after(rect_.top, rect_.bottom, image_.height);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.empty()) continue;
    const float y0 = rect_.top + static_cast<float>(i) * row_h;
    const std::uint32_t r0 = first_centre_at_or_after(rect_.top, y0, visible_rows);
    const std::uint32_t r1 = first_centre_at_or_after(rect_.top, y0 + band, visible_rows);
    if (r0 >= r1) continue;
    const ColumnRuns& columns = runs_for(row.size());
    const auto& runs = columns.runs;
    if (runs.empty()) continue;
    std::uint32_t* first = image_.pixels.data() + std::size_t{r0} * image_.width;
    run_colours_.resize(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
      run_colours_[k] = table.colour(level_t(row[runs[k].value], floor_db_, ceiling_db_));
    }
    if (columns.contiguous) {
      // One pass over the columns; avoids a short, unpredictable fill per run.
      std::uint32_t* out = first + runs.front().begin;
      for (const std::uint32_t k : columns.run_of_column) *out++ = run_colours_[k];
    } else {
      for (std::size_t k = 0; k < runs.size(); ++k) {
        std::fill(first + runs[k].begin, first + runs[k].end, run_colours_[k]);
      }
    }
    // The band's other texel rows are the same.
    for (std::uint32_t r = r0 + 1; r < r1; ++r) {
      std::uint32_t* line = image_.pixels.data() + std::size_t{r} * image_.width;
      if (columns.contiguous) {
        const std::uint32_t begin = runs.front().begin;
        std::memcpy(line + begin, first + begin, (runs.back().end - begin) * sizeof(std::uint32_t));
      } else {
        for (const Run& run : runs) {
          std::memcpy(line + run.begin, first + run.begin,
                      (run.end - run.begin) * sizeof(std::uint32_t));
        }
      }
    }
  }
}

bool WaterfallRaster::update(const Rect& rect, std::span<const std::vector<float>> rows,
                             float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  const float nyquist = display_nyquist(sample_rate);
  if (same_input(rect, rows, floor_db, ceiling_db, nyquist)) return false;
  remember_input(rect, rows, floor_db, ceiling_db, nyquist);
  image_.width = image_extent(rect.width());
  image_.height = image_extent(rect.height());
  image_.pixels.resize(std::size_t{image_.width} * image_.height);
  draw(rows);
  return true;
}

RgbaImage rasterize_waterfall(const Rect& rect, std::span<const std::vector<float>> rows,
                              float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  WaterfallRaster raster;
  raster.update(rect, rows, floor_db, ceiling_db, sample_rate);
  return raster.image();
}

void paint_waterfall_grid(Painter& painter, const Rect& rect) {
  painter.rect_filled(rect, kBackground);
  painter.rect_outline(rect, 1.0f, kBorder);
  char label[16];
  for (const float f : freq_ticks()) {
    if (f < kAxisMinHz || f > kAxisMaxHz) continue;
    const float x = freq_to_x(rect, f, kAxisMinHz, kAxisMaxHz);
    painter.line({x, rect.top}, {x, rect.bottom}, 0.7f, kGrid);
    const auto k = static_cast<int>(f);
    const bool labelled = k == 20 || k == 50 || k == 100 || k == 200 || k == 500 || k == 1000 ||
                          k == 2000 || k == 5000 || k == 10000 || k == 20000;
    if (!labelled) continue;
    if (k < 1000) {
      std::snprintf(label, sizeof label, "%d", k);
    } else {
      std::snprintf(label, sizeof label, "%dk", k / 1000);
    }
    painter.text({x + 2.0f, rect.bottom - 14.0f}, 10.0f, kLabelColour, label);
  }
}

void WaterfallView::paint(Painter& painter, const Rect& rect,
                          std::span<const std::vector<float>> rows, float floor_db,
                          float ceiling_db, std::uint32_t sample_rate, TextureUploader& uploader) {
  paint_waterfall_grid(painter, rect);
  if (rows.empty()) return;
  const bool redrawn = raster_.update(rect, rows, floor_db, ceiling_db, sample_rate);
  const RgbaImage& image = raster_.image();
  if (image.width == 0 || image.height == 0) return;
  if (redrawn || !uploaded_) {
    texture_ = uploader.upload(image);
    uploaded_ = true;
  }
  painter.image({rect.left, rect.top, rect.left + static_cast<float>(image.width),
                 rect.top + static_cast<float>(image.height)},
                texture_);
}

void paint_waterfall(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
                     float floor_db, float ceiling_db, std::uint32_t sample_rate,
                     WaterfallView& view, TextureUploader& uploader) {
  view.paint(painter, rect, rows, floor_db, ceiling_db, sample_rate, uploader);
}

void draw_waterfall(std::span<const std::vector<float>> rows, float floor_db, float ceiling_db,
                    std::uint32_t sample_rate, WaterfallView& view, TextureUploader& uploader) {
  const Rect rect = allocate_plot_area(kWaterfallHeight);
  ImGuiPainter painter(ImGui::GetWindowDrawList());
  painter.push_clip(rect);
  view.paint(painter, rect, rows, floor_db, ceiling_db, sample_rate, uploader);
  painter.pop_clip();
}

void paint_waterfall_cells_reference(Painter& painter, const Rect& rect,
                                     std::span<const std::vector<float>> rows, float floor_db,
                                     float ceiling_db, std::uint32_t sample_rate) {
  paint_waterfall_grid(painter, rect);
  if (rows.empty()) return;
  const float nyquist = display_nyquist(sample_rate);
  const float row_h = row_height(rect, rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.empty()) continue;
    const float y = rect.top + static_cast<float>(i) * row_h;
    const std::size_t n = std::max<std::size_t>(row.size(), 2);
    for (std::size_t j = 0; j < row.size(); ++j) {
      CellSpan span{};
      if (!cell_span(rect, j, n, nyquist, span)) continue;
      painter.rect_filled({span.x0, y, span.x1, y + std::ceil(row_h)},
                          waterfall_colour(row[j], floor_db, ceiling_db));
    }
  }
}

}  // namespace velarion::ui
