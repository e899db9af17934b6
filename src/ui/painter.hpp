// The narrow drawing interface the plot views paint through, and its ImGui implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct ImDrawList;
struct ImDrawCmd;
struct ImDrawData;

namespace velarion::ui {

class FontBook;

// A point in screen points, y growing downwards.
struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
};

// A plot rectangle in screen points.
struct Rect {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;

  float width() const { return right - left; }
  float height() const { return bottom - top; }
};

// 8-bit RGBA, not premultiplied.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  static constexpr Rgba gray(std::uint8_t level) { return {level, level, level, 255}; }
  bool operator==(const Rgba&) const = default;
};

// Handle of a texture owned by the renderer (for OpenGL the texture name).
using TextureId = std::uintptr_t;

// The few drawing operations the plot views need. Rectangles have square corners.
class Painter {
 public:
  virtual ~Painter() = default;

  virtual void rect_filled(const Rect& rect, Rgba colour) = 0;
  // Outline whose stroke lies inside the rectangle's edge.
  virtual void rect_outline(const Rect& rect, float width, Rgba colour) = 0;
  virtual void line(Vec2 from, Vec2 to, float width, Rgba colour) = 0;
  // Open polyline through the points in order.
  virtual void polyline(std::span<const Vec2> points, float width, Rgba colour) = 0;
  // Monospace text of the given pixel size, anchored at its left-top corner.
  virtual void text(Vec2 pos, float size, Rgba colour, std::string_view text) = 0;
  // Width the text would take at that size (no painting).
  virtual float text_width(float size, std::string_view text) = 0;
  // The whole texture stretched over the rectangle, colours as stored.
  virtual void image(const Rect& rect, TextureId texture) = 0;
  // Confines later drawing to the rectangle (intersected with the current confinement).
  virtual void push_clip(const Rect& rect) = 0;
  virtual void pop_clip() = 0;
};

// Draws into an ImGui draw list. Text uses the monospace font the book holds for its size,
// or the current font when there is no book. Shapes with a non-finite coordinate cannot be
// rendered and are left out; a polyline is split around such points.
class ImGuiPainter final : public Painter {
 public:
  explicit ImGuiPainter(ImDrawList* draw_list, const FontBook* fonts = nullptr);

  void rect_filled(const Rect& rect, Rgba colour) override;
  void rect_outline(const Rect& rect, float width, Rgba colour) override;
  void line(Vec2 from, Vec2 to, float width, Rgba colour) override;
  void polyline(std::span<const Vec2> points, float width, Rgba colour) override;
  void text(Vec2 pos, float size, Rgba colour, std::string_view text) override;
  float text_width(float size, std::string_view text) override;
  void image(const Rect& rect, TextureId texture) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;

 private:
  // Text, outlines and other shapes go into separate draw commands, so a renderer can shade
  // plain shapes without the font atlas that text and ImGui's thin outlines sample.
  enum class Kind { Unset, Text, Outline, Shapes };
  void begin(Kind kind);

  ImDrawList* draw_list_;
  const FontBook* fonts_;
  Kind last_ = Kind::Unset;
  std::vector<Vec2> scratch_;  // reused polyline run buffer
};

// Thins a polyline for drawing: a run of consecutive points in one pixel column (at
// `pixels_per_point`) draws as a stroke from the lowest to the highest of them, so only the
// run's first point, those with the smallest and the largest y, and its last point are kept,
// in their order. Moves the kept points to the front and returns how many there are.
std::size_t keep_column_extremes(std::span<Vec2> points, float pixels_per_point);

// A renderer's faster way to fill a rectangle with an opaque colour, run when the draw list is
// rendered: the command's clip rectangle is the area and its user data the colour, packed as
// ImGui packs vertex colours. Software renderers clear a rectangle many times faster than they
// shade a quad over it.
using OpaqueFill = void (*)(const ImDrawList* list, const ImDrawCmd* cmd);

// Opaque fills of every ImGuiPainter go through `fill` from now on; nullptr draws them as
// quads again.
void set_opaque_fill(OpaqueFill fill);

// The colour an opaque-fill command carries.
Rgba opaque_fill_colour(const ImDrawCmd& cmd);

// Framebuffer pixels [x0, x1) x [y0, y1), rows counted from the top.
struct PixelBox {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PixelBox&) const = default;
};

// The pixels whose centres lie inside `rect` (in points) once it is placed on a framebuffer of
// `width` x `height` pixels showing the display from `origin` at `scale` pixels per point: the
// pixels a quad over the rectangle would cover. Empty when nothing is left.
PixelBox covered_pixels(const Rect& rect, Vec2 origin, Vec2 scale, int width, int height);

// The pixels an opaque-fill command of `data` clears on a `width` x `height` framebuffer: those
// its clip rectangle covers.
PixelBox opaque_fill_pixels(const ImDrawCmd& cmd, const ImDrawData& data, int width, int height);

// Allocates an area of the full available width and the given height in the current ImGui
// layout. It reacts to hovering only (clicks fall through) and yields its rectangle.
Rect allocate_plot_area(float height);

}  // namespace velarion::ui
