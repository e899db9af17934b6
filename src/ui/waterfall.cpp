// The spectrogram view: grid and labels, and the raster drawn as one textured quad.
#include "ui/waterfall.hpp"

#include <imgui.h>

#include "ui/plot_labels.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {

namespace {

// Multiplies every edge by the scale, turning a rectangle in points into one in display pixels; at
// scale 2 a left edge of 10 becomes 20.
Rect scaled(const Rect& rect, float scale) {
  return {rect.left * scale, rect.top * scale, rect.right * scale, rect.bottom * scale};
}

}  // namespace

std::span<const float> freq_ticks() {
  return frequency_ticks();
}

// Background first, then grid lines, then the labels last so they sit above the lines; used for an
// empty spectrogram and by the reference painter.
void paint_waterfall_grid(Painter& painter, const Rect& rect) {
  paint_plot_background(painter, rect);
  PlotLabels labels(rect);
  paint_frequency_grid(painter, rect, kAxisMinHz, kAxisMaxHz, kSpectrogramGridStyle, labels);
  labels.paint(painter);
}

void WaterfallView::paint(Painter& painter, const Rect& rect,
                          std::span<const std::vector<float>> rows, float floor_db,
                          float ceiling_db, std::uint32_t sample_rate, TextureUploader& uploader,
                          float pixel_scale) {
  // With no rows the raster is neither updated nor uploaded, so the texture kept from an earlier
  // frame is left as it was.
  if (rows.empty()) {
    paint_waterfall_grid(painter, rect);
    return;
  }
  // The labels go over the image, which would otherwise hide them.
  paint_plot_background(painter, rect);
  PlotLabels labels(rect);
  paint_frequency_grid(painter, rect, kAxisMinHz, kAxisMaxHz, kSpectrogramGridStyle, labels);
  // NaN also fails the test, so zero, negative and NaN scales all fall back to 1, and the
  // divisions below never divide by zero.
  const float scale = pixel_scale > 0.0f ? pixel_scale : 1.0f;
  // The raster works in display pixels, so it gets the scaled rectangle; update returns true only
  // when it had to draw the image again.
  const bool redrawn = raster_.update(scaled(rect, scale), rows, floor_db, ceiling_db, sample_rate);
  const RgbaImage& image = raster_.image();
  if (image.width != 0 && image.height != 0) {
    // Uploads after a redraw, or when nothing has been uploaded yet or invalidate_texture cleared
    // the flag; otherwise the stored handle is reused.
    if (redrawn || !uploaded_) {
      texture_ = uploader.upload(image);
      uploaded_ = true;
    }
    // The quad is the image's size divided back into points; since image_extent rounds up, a
    // 100.3-point width at scale 1 gives 101 texels and a quad 0.7 points past the right edge,
    // which draw_waterfall's clip trims.
    painter.image({rect.left, rect.top, rect.left + static_cast<float>(image.width) / scale,
                   rect.top + static_cast<float>(image.height) / scale},
                  texture_);
  }
  labels.paint(painter);
}

void paint_waterfall(Painter& painter, const Rect& rect, std::span<const std::vector<float>> rows,
                     float floor_db, float ceiling_db, std::uint32_t sample_rate,
                     WaterfallView& view, TextureUploader& uploader) {
  // No pixel scale is passed, so the default 1 applies: one texel per point.
  view.paint(painter, rect, rows, floor_db, ceiling_db, sample_rate, uploader);
}

void paint_spectrogram_readout(Painter& painter, const Rect& rect, Vec2 pointer,
                               std::span<const std::vector<float>> rows,
                               std::span<const ReadoutClock::time_point> computed_at,
                               ReadoutClock::time_point now) {
  paint_readout(painter, rect, pointer, spectrogram_readout(rect, pointer, rows, computed_at, now));
}

void draw_waterfall(std::span<const std::vector<float>> rows, float floor_db, float ceiling_db,
                    std::uint32_t sample_rate, WaterfallView& view, TextureUploader& uploader,
                    const FontBook* fonts, std::span<const ReadoutClock::time_point> computed_at) {
  const Rect rect = allocate_plot_area(kWaterfallHeight);
  const std::optional<Vec2> pointer = hovered_pointer();
  ImGuiPainter painter(ImGui::GetWindowDrawList(), fonts);
  // The clip is pushed before painting and popped after, so the image quad and the readout stay
  // inside the plot area.
  painter.push_clip(rect);
  // Only the horizontal framebuffer scale is used, for both axes.
  view.paint(painter, rect, rows, floor_db, ceiling_db, sample_rate, uploader,
             ImGui::GetIO().DisplayFramebufferScale.x);
  if (pointer) {
    // Painted after the view so the readout lies above the image and labels.
    paint_spectrogram_readout(painter, rect, *pointer, rows, computed_at, ReadoutClock::now());
  }
  painter.pop_clip();
}

}  // namespace velarion::ui
