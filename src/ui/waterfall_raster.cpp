// Rasterising spectrogram rows by the cell rule, redrawn only when the input changed.
#include "ui/waterfall_raster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ui/frequency_axis.hpp"
#include "ui/waterfall_colour.hpp"

namespace velarion::ui {

namespace {

// pack puts blue in the low byte, so only on a little-endian machine do the bytes lie B, G, R, A
// in memory.
static_assert(std::endian::native == std::endian::little,
              "packed pixels assume B, G, R, A byte order in memory");

// Smallest index c in [0, count] whose texel centre origin + c + 0.5 is at or after v.
std::uint32_t first_centre_at_or_after(float origin, float v, std::uint32_t count) {
  // A NaN bound returns count, so any span it ends or starts becomes empty at the top.
  if (std::isnan(v)) return count;
  const auto centre = [origin](std::uint32_t c) { return origin + (static_cast<float>(c) + 0.5f); };
  // The guess can be off by float rounding; the two loops correct it. With origin 10 and v 12.3:
  // ceil(1.8) = 2, centre(1) = 11.5 < 12.3 and centre(2) = 12.5 >= 12.3, so 2 is returned
  // unchanged.
  const float guess = std::ceil(v - origin - 0.5f);
  std::uint32_t c = 0;
  // Guesses at or past count clamp to count; zero, negative and NaN guesses leave c at 0.
  if (guess >= static_cast<float>(count)) {
    c = count;
  } else if (guess > 0.0f) {
    c = static_cast<std::uint32_t>(guess);
  }
  while (c > 0 && centre(c - 1) >= v) --c;
  while (c < count && centre(c) < v) ++c;
  return c;
}

}  // namespace

bool waterfall_cell_span(const Rect& rect, std::size_t j, std::size_t n, float nyquist,
                         CellSpan& out) {
  const float f0 = value_frequency(j, n, nyquist);
  // Frequencies outside the 20 Hz..20 kHz axis are dropped before any x is computed.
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
  // The minimum width of one point keeps at least one texel centre inside every drawn span.
  out = {x0, std::max(x1, x0 + 1.0f)};
  return true;
}

Rgba RgbaImage::pixel(std::uint32_t x, std::uint32_t y) const {
  // Row-major, with y widened to size_t before the multiply so a large image's index does not wrap
  // in 32 bits.
  return unpack(pixels[std::size_t{y} * width + x]);
}

std::uint32_t image_extent(float length) {
  // Zero, negative and NaN lengths all give 0; otherwise rounds up, so 100.2 gives 101.
  if (!(length > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::ceil(length));
}

bool WaterfallRaster::same_input(const Rect& rect, std::span<const std::vector<float>> rows,
                                 float floor_db, float ceiling_db, float nyquist) const {
  // Before the first remember_input nothing matches, so the first update always draws.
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
  // values_ holds the rows back to back, so stored advances by each row's length; memcmp compares
  // bit patterns, which is why a NaN level matches itself.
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
  // Column runs depend only on the rectangle, the Nyquist frequency and the row length, so a
  // change of levels or values alone keeps the cache.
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
  // A linear search keyed on row length; a miss builds the entry below.
  for (const auto& entry : column_runs_) {
    if (entry.length == length) return entry;
  }
  // Paint the cells of one row into a column-owner map (later cells win), then keep the
  // map as runs of columns sharing one value.
  const std::uint32_t width = image_.width;
  // Columns whose centres fall at or past the right edge stay out, which confines the image to the
  // plot.
  const std::uint32_t visible = first_centre_at_or_after(rect_.left, rect_.right, width);
  std::vector<std::int32_t> owner(width, -1);
  // A one-value row is laid out as if it had two, by the cell rule.
  const std::size_t n = std::max<std::size_t>(length, 2);
  for (std::size_t j = 0; j < length; ++j) {
    CellSpan span{};
    if (!waterfall_cell_span(rect_, j, n, nyquist_, span)) continue;
    const std::uint32_t begin = first_centre_at_or_after(rect_.left, span.x0, visible);
    const std::uint32_t end = first_centre_at_or_after(rect_.left, span.x1, visible);
    // std::max turns a reversed span into an empty fill; later values overwrite earlier ones,
    // matching the painting order.
    std::fill(owner.begin() + begin, owner.begin() + std::max(begin, end),
              static_cast<std::int32_t>(j));
  }
  ColumnRuns entry{length, {}, true, {}};
  // Groups neighbouring columns with one owner into runs; uncovered columns (-1) make no run.
  // Owners [-1, 0, 0, 1, -1] give runs (0, 1..3) and (1, 3..4), still contiguous.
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
    // Lists, for every column from the first run's begin to the last run's end, the index of its
    // run.
    for (std::uint32_t k = 0; k < entry.runs.size(); ++k) {
      entry.run_of_column.insert(entry.run_of_column.end(), entry.runs[k].end - entry.runs[k].begin,
                                 k);
    }
  }
  // The returned reference lasts only until a later miss appends and may reallocate; draw uses it
  // within one row.
  column_runs_.push_back(std::move(entry));
  return column_runs_.back();
}

void WaterfallRaster::draw(std::span<const std::vector<float>> rows) {
  // Cleared to zero, fully transparent, so texels no cell covers show the grid beneath.
  std::fill(image_.pixels.begin(), image_.pixels.end(), 0u);
  if (rows.empty() || image_.width == 0 || image_.height == 0) return;
  const ColourTable& table = colour_table();
  const float row_h = rect_.height() / static_cast<float>(rows.size());
  // Rows overlap by rounding the band up rather than leaving gaps; at height 240 with 7 rows,
  // row_h is about 34.29 and each band 35 texels, and a later row overwrites the overlap.
  const float band = std::ceil(row_h);
  // Texel rows whose centres lie at or below the bottom edge stay out.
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
    // Only the band's first texel row is coloured; the rows after it are copied from it.
    std::uint32_t* first = image_.pixels.data() + std::size_t{r0} * image_.width;
    run_colours_.resize(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
      // One colour per run, not per column, found through the step table.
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
        // Contiguous runs cover first begin to last end without gaps, so one copy serves the whole
        // row.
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
  // The Nyquist frequency is compared as the float it becomes, so two sample rates that give the
  // same value count as unchanged.
  if (same_input(rect, rows, floor_db, ceiling_db, nyquist)) return false;
  remember_input(rect, rows, floor_db, ceiling_db, nyquist);
  // Sized from the unscaled width and height of the rectangle given here, which the view has
  // already scaled to pixels.
  image_.width = image_extent(rect.width());
  image_.height = image_extent(rect.height());
  image_.pixels.resize(std::size_t{image_.width} * image_.height);
  draw(rows);
  return true;
}

RgbaImage rasterize_waterfall(const Rect& rect, std::span<const std::vector<float>> rows,
                              float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  WaterfallRaster raster;
  // A fresh raster, so the image is always drawn; it is returned by value from the raster's copy.
  raster.update(rect, rows, floor_db, ceiling_db, sample_rate);
  return raster.image();
}

}  // namespace velarion::ui
