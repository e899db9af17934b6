// The spectrogram raster: the rows of spectra painted into one RGBA image by the cell rule.
#pragma once

// The rows are rasterised into one RGBA image at the plot's size in pixels (one texel per
// pixel) and drawn as a single textured quad over the background and grid. Cell rule, per row i of
// R (0 = oldest, later rows painted over earlier ones) and value j of a row of length L,
// with n = max(L, 2), nyquist = display_nyquist(sample_rate) and row_h = height / R:
//   f0 = value_frequency(j, n, nyquist); values with f0 < 20 Hz or f0 > 20 kHz are not
//   drawn (above 20 kHz they would all sit on the right edge, outside the plot);
//   x0 = freq_to_x(f0); x1 = freq_to_x(f1 clamped to 20 Hz..20 kHz) with f1 the next value's
//   frequency, or x1 = x0 for the last value (one point wide at the Nyquist frequency; at
//   20 kHz that lies right of the plot); the cell spans x0 .. max(x1, x0 + 1) and
//   y0 = top + i * row_h .. y0 + ceil(row_h); later cells of a row paint over earlier.
// Pixel rule: texel (c, r) belongs to a cell when its centre (left + c + 0.5,
// top + r + 0.5) lies in the cell's half-open span [x0, x1) x [y0, y1) and inside the plot
// rectangle (the view's confinement). A cell at least one point wide always covers at least
// one texel centre, so no drawn value disappears. Texels no cell covers stay fully
// transparent so the grid beneath shows through.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

// The horizontal span of value j in a row of n (n >= 2) values by the cell rule, or false
// when the value is not drawn.
struct CellSpan {
  float x0;
  float x1;
};
bool waterfall_cell_span(const Rect& rect, std::size_t j, std::size_t n, float nyquist,
                         CellSpan& out);

// 8-bit RGBA image, top row first; each pixel's bytes in memory are B, G, R, A (not
// premultiplied), as `pack` makes them.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;

  Rgba pixel(std::uint32_t x, std::uint32_t y) const;
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
};

// Size of the image covering a plot rectangle: its width and height rounded up (0 when empty).
std::uint32_t image_extent(float length);

// Rasterises spectrogram rows by the cell rule, keeping the image and what it was drawn
// from, so an unchanged input costs one comparison and no drawing.
class WaterfallRaster {
 public:
  // Brings the image up to date with the inputs; returns true when it was drawn anew.
  bool update(const Rect& rect, std::span<const std::vector<float>> rows, float floor_db,
              float ceiling_db, std::uint32_t sample_rate);
  const RgbaImage& image() const { return image_; }

 private:
  struct Run {
    std::uint32_t value;  // index into the row
    std::uint32_t begin;  // first texel column
    std::uint32_t end;    // one past the last texel column
  };
  struct ColumnRuns {
    std::size_t length;  // row length these runs serve
    std::vector<Run> runs;
    bool contiguous;  // no uncovered column between the first and the last run
    std::vector<std::uint32_t> run_of_column;  // when contiguous, from the first run's begin
  };

  bool same_input(const Rect& rect, std::span<const std::vector<float>> rows, float floor_db,
                  float ceiling_db, float nyquist) const;
  void remember_input(const Rect& rect, std::span<const std::vector<float>> rows, float floor_db,
                      float ceiling_db, float nyquist);
  const ColumnRuns& runs_for(std::size_t length);
  void draw(std::span<const std::vector<float>> rows);

  RgbaImage image_;
  bool valid_ = false;
  Rect rect_;
  float floor_db_ = 0.0f;
  float ceiling_db_ = 0.0f;
  float nyquist_ = 0.0f;
  std::vector<std::size_t> row_lengths_;
  std::vector<float> values_;  // the rows drawn, back to back
  std::vector<ColumnRuns> column_runs_;
  std::vector<std::uint32_t> run_colours_;  // scratch: colour of each run of the current row
};

// One-shot rasterisation (tests, tools).
RgbaImage rasterize_waterfall(const Rect& rect, std::span<const std::vector<float>> rows,
                              float floor_db, float ceiling_db, std::uint32_t sample_rate);

}  // namespace velarion::ui
