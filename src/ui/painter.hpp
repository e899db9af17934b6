#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct ImDrawList;
struct ImFont;

namespace velarion::ui {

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
  // The whole texture stretched over the rectangle, colours as stored.
  virtual void image(const Rect& rect, TextureId texture) = 0;
  // Confines later drawing to the rectangle (intersected with the current confinement).
  virtual void push_clip(const Rect& rect) = 0;
  virtual void pop_clip() = 0;
};

// What RecordingPainter records: one alternative per Painter operation, arguments as given.
namespace paint {
struct RectFilled {
  Rect rect;
  Rgba colour;
};
struct RectOutline {
  Rect rect;
  float width = 0.0f;
  Rgba colour;
};
struct Line {
  Vec2 from;
  Vec2 to;
  float width = 0.0f;
  Rgba colour;
};
struct Polyline {
  std::vector<Vec2> points;
  float width = 0.0f;
  Rgba colour;
};
struct Text {
  Vec2 pos;
  float size = 0.0f;
  Rgba colour;
  std::string text;
};
struct Image {
  Rect rect;
  TextureId texture = 0;
};
struct PushClip {
  Rect rect;
};
struct PopClip {};

using Call = std::variant<RectFilled, RectOutline, Line, Polyline, Text, Image, PushClip, PopClip>;

// Equality treats NaN coordinates as equal to NaN so NaN-producing paths can be checked exactly.
bool operator==(const RectFilled& a, const RectFilled& b);
bool operator==(const RectOutline& a, const RectOutline& b);
bool operator==(const Line& a, const Line& b);
bool operator==(const Polyline& a, const Polyline& b);
bool operator==(const Text& a, const Text& b);
bool operator==(const Image& a, const Image& b);
bool operator==(const PushClip& a, const PushClip& b);
bool operator==(const PopClip& a, const PopClip& b);

// The same operation with the same colours and texts, every number within `tolerance`
// (NaN matching NaN): for checking against hand-computed coordinates.
bool approx_equal(const Call& a, const Call& b, float tolerance);

std::ostream& operator<<(std::ostream& os, const Call& call);
std::string to_string(const Call& call);
}  // namespace paint

std::ostream& operator<<(std::ostream& os, const Vec2& v);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const Rgba& c);

// Records every call exactly, for tests.
class RecordingPainter final : public Painter {
 public:
  void rect_filled(const Rect& rect, Rgba colour) override;
  void rect_outline(const Rect& rect, float width, Rgba colour) override;
  void line(Vec2 from, Vec2 to, float width, Rgba colour) override;
  void polyline(std::span<const Vec2> points, float width, Rgba colour) override;
  void text(Vec2 pos, float size, Rgba colour, std::string_view text) override;
  void image(const Rect& rect, TextureId texture) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;

  std::vector<paint::Call> calls;
};

// Draws into an ImGui draw list. Text uses the given monospace font, or the current font
// when none is given (ImGui's built-in font is monospace). Shapes with a non-finite
// coordinate cannot be rendered and are left out; a polyline is split around such points.
class ImGuiPainter final : public Painter {
 public:
  explicit ImGuiPainter(ImDrawList* draw_list, ImFont* font = nullptr);

  void rect_filled(const Rect& rect, Rgba colour) override;
  void rect_outline(const Rect& rect, float width, Rgba colour) override;
  void line(Vec2 from, Vec2 to, float width, Rgba colour) override;
  void polyline(std::span<const Vec2> points, float width, Rgba colour) override;
  void text(Vec2 pos, float size, Rgba colour, std::string_view text) override;
  void image(const Rect& rect, TextureId texture) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;

 private:
  ImDrawList* draw_list_;
  ImFont* font_;
  std::vector<float> scratch_;  // reused polyline run buffer (pairs of x, y)
};

// Allocates an area of the full available width and the given height in the current ImGui
// layout. It reacts to hovering only (clicks fall through) and yields its rectangle.
Rect allocate_plot_area(float height);

}  // namespace velarion::ui
