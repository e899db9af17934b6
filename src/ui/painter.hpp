// The narrow drawing interface the plot views paint through, and its ImGui implementation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct ImDrawList;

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
  ImDrawList* draw_list_;
  const FontBook* fonts_;
  std::vector<float> scratch_;  // reused polyline run buffer (pairs of x, y)
};

// Allocates an area of the full available width and the given height in the current ImGui
// layout. It reacts to hovering only (clicks fall through) and yields its rectangle.
Rect allocate_plot_area(float height);

}  // namespace velarion::ui
