// A painter that records every call, for tests of what the plot views paint.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::testing {

using ui::Painter;
using ui::Rect;
using ui::Rgba;
using ui::TextureId;
using ui::Vec2;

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

// Records every call exactly, for tests.
class RecordingPainter final : public Painter {
 public:
  void rect_filled(const Rect& rect, Rgba colour) override;
  void rect_outline(const Rect& rect, float width, Rgba colour) override;
  void line(Vec2 from, Vec2 to, float width, Rgba colour) override;
  void polyline(std::span<const Vec2> points, float width, Rgba colour) override;
  void text(Vec2 pos, float size, Rgba colour, std::string_view text) override;
  // A monospace model: 0.6 of the size per character.
  float text_width(float size, std::string_view text) override;
  void image(const Rect& rect, TextureId texture) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;

  std::vector<paint::Call> calls;
};

}  // namespace velarion::testing

namespace velarion::ui {
std::ostream& operator<<(std::ostream& os, const Vec2& v);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const Rgba& c);
}  // namespace velarion::ui
