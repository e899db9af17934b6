#pragma once

// Spectrogram view: the recent spectra as a scrolling time-frequency image, oldest row on
// top, on the same 20 Hz - 20 kHz log axis as the spectrum view (it shares freq_to_x).
//
// The rows are rasterised into one RGBA image at the plot's size (one texel per point) and
// drawn as a single textured quad over the background and grid. Cell rule, per row i of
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

#include <cstdint>
#include <span>
#include <vector>

#include "ui/painter.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {

inline constexpr float kWaterfallHeight = 240.0f;
inline constexpr std::uint8_t kCellAlpha = 235;

// The 28 tick frequencies, 20 Hz to 20 kHz.
std::span<const float> freq_ticks();

// Colour of a level: t = (db - floor) / (ceiling - floor) clamped to 0..1; red 255 t^0.8,
// green 220 t, blue 80 t^1.8, each clamped to 0..255 and truncated (NaN gives 0); alpha 235.
Rgba waterfall_colour(float db, float floor_db, float ceiling_db);

// The same rule for t already computed: evaluated directly, and through the precomputed
// step table the raster uses (which must give identical colours).
Rgba cell_colour(float t);
Rgba cell_colour_lookup(float t);

// RGBA8 image, top row first; each pixel's bytes in memory are R, G, B, A (not premultiplied).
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
  std::vector<std::uint32_t> run_colours_;  // scratch: colour of each run of the current row  //
                                            // valid for rect_ and nyquist_
};

// One-shot rasterisation (tests, tools).
RgbaImage rasterize_waterfall(const Rect& rect, std::span<const std::vector<float>> rows,
                              float floor_db, float ceiling_db, std::uint32_t sample_rate);

// Implemented by the shell: puts the image into the view's texture (creating or resizing
// it as needed) and returns the handle to draw it with. Called only when the image changed.
// The texture should be sampled with nearest filtering, so texels stay exact.
class TextureUploader {
 public:
  virtual ~TextureUploader() = default;
  virtual TextureId upload(const RgbaImage& image) = 0;
};

// What the spectrogram keeps between frames: the raster and the texture it was uploaded to.
// The application owns one per spectrogram view.
class WaterfallView {
 public:
  // Paints background, border, grid, labels and, when there are rows, the image quad.
  void paint(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
             float floor_db, float ceiling_db, std::uint32_t sample_rate,
             TextureUploader& uploader);
  // Forces the next paint to upload again (for instance after the texture was recreated).
  void invalidate_texture() { uploaded_ = false; }
  const WaterfallRaster& raster() const { return raster_; }

 private:
  WaterfallRaster raster_;
  TextureId texture_ = 0;
  bool uploaded_ = false;
};

// Background, border, 28 grid lines and 10 labels.
void paint_waterfall_grid(Painter& painter, const Rect& rect);

void paint_waterfall(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
                     float floor_db, float ceiling_db, std::uint32_t sample_rate,
                     WaterfallView& view, TextureUploader& uploader);

// Allocates a full-width area of kWaterfallHeight in the current ImGui layout and paints
// the view into the current window, confined to that area.
void draw_waterfall(std::span<const std::vector<float>> rows, float floor_db, float ceiling_db,
                    std::uint32_t sample_rate, WaterfallView& view, TextureUploader& uploader);

// Reference and benchmark baseline only: the grid, then one filled rectangle per cell
// (x0, y0) .. (max(x1, x0 + 1), y0 + ceil(row_h)) by the cell rule above, in painting order.
// Far too slow for every frame (up to ~184,000 rectangles).
void paint_waterfall_cells_reference(Painter& painter, const Rect& rect,
                                     std::span<const std::vector<float>> rows, float floor_db,
                                     float ceiling_db, std::uint32_t sample_rate);

}  // namespace velarion::ui
