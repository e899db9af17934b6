// Spectrogram view: recent spectra as a scrolling time-frequency image, oldest row on top.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ui/frequency_axis.hpp"
#include "ui/painter.hpp"
#include "ui/readout.hpp"
#include "ui/waterfall_colour.hpp"
#include "ui/waterfall_raster.hpp"

namespace velarion::ui {

inline constexpr float kWaterfallHeight = 240.0f;

// The 28 tick frequencies, 20 Hz to 20 kHz (the shared axis' ticks).
std::span<const float> freq_ticks();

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
  // Paints background, border, grid, when there are rows the image quad, and the labels over
  // it. The image has one texel per display pixel: `pixel_scale` pixels to the point.
  void paint(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
             float floor_db, float ceiling_db, std::uint32_t sample_rate, TextureUploader& uploader,
             float pixel_scale = 1.0f);
  // Forces the next paint to upload again (for instance after the texture was recreated).
  void invalidate_texture() { uploaded_ = false; }
  const WaterfallRaster& raster() const { return raster_; }

 private:
  WaterfallRaster raster_;
  TextureId texture_ = 0;
  bool uploaded_ = false;
};

// Background, border, 28 grid lines and the labels 20, 50, 100, 200, 500, 1k, 2k, 5k, 10k
// and 20k (those that have room).
void paint_waterfall_grid(Painter& painter, const Rect& rect);

void paint_waterfall(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
                     float floor_db, float ceiling_db, std::uint32_t sample_rate,
                     WaterfallView& view, TextureUploader& uploader);

// The readout of the pointer over the spectrogram: its frequency and how long before `now`
// the row under it was computed (`computed_at`, one time per row).
void paint_spectrogram_readout(Painter& painter, const Rect& rect, Vec2 pointer,
                               std::span<const std::vector<float>> rows,
                               std::span<const ReadoutClock::time_point> computed_at,
                               ReadoutClock::time_point now);

// Allocates a full-width area of kWaterfallHeight in the current ImGui layout and paints
// the view into the current window, confined to that area, with the book's fonts (the
// current font without) and at the display's framebuffer scale; the readout follows the
// pointer.
void draw_waterfall(std::span<const std::vector<float>> rows, float floor_db, float ceiling_db,
                    std::uint32_t sample_rate, WaterfallView& view, TextureUploader& uploader,
                    const FontBook* fonts = nullptr,
                    std::span<const ReadoutClock::time_point> computed_at = {});

}  // namespace velarion::ui
