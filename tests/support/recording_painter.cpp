// Recording painter and the printing of its calls.
#include "recording_painter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <sstream>

namespace velarion::ui {

std::ostream& operator<<(std::ostream& os, const Vec2& v) {
  return os << '(' << v.x << ", " << v.y << ')';
}
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << '[' << r.left << ", " << r.top << " .. " << r.right << ", " << r.bottom << ']';
}
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  // int{} prints each channel as a number rather than as a character.
  return os << "rgba(" << int{c.r} << ',' << int{c.g} << ',' << int{c.b} << ',' << int{c.a} << ')';
}

}  // namespace velarion::ui

namespace velarion::testing {

namespace {

// Exact equality, except that NaN matches NaN; 0 and -0 also match, as == treats them as equal.
bool same(float a, float b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}
bool same(Vec2 a, Vec2 b) {
  return same(a.x, b.x) && same(a.y, b.y);
}
bool same(const Rect& a, const Rect& b) {
  return same(a.left, b.left) && same(a.top, b.top) && same(a.right, b.right) &&
         same(a.bottom, b.bottom);
}

}  // namespace

namespace paint {

bool operator==(const RectFilled& a, const RectFilled& b) {
  return same(a.rect, b.rect) && a.colour == b.colour;
}
bool operator==(const RectOutline& a, const RectOutline& b) {
  return same(a.rect, b.rect) && same(a.width, b.width) && a.colour == b.colour;
}
bool operator==(const Line& a, const Line& b) {
  return same(a.from, b.from) && same(a.to, b.to) && same(a.width, b.width) && a.colour == b.colour;
}
// Sizes are compared first, so std::equal never reads past the end of b.points.
bool operator==(const Polyline& a, const Polyline& b) {
  return a.points.size() == b.points.size() &&
         std::equal(a.points.begin(), a.points.end(), b.points.begin(),
                    [](Vec2 p, Vec2 q) { return same(p, q); }) &&
         same(a.width, b.width) && a.colour == b.colour;
}
bool operator==(const Text& a, const Text& b) {
  return same(a.pos, b.pos) && same(a.size, b.size) && a.colour == b.colour && a.text == b.text;
}
bool operator==(const Image& a, const Image& b) {
  return same(a.rect, b.rect) && a.texture == b.texture;
}
bool operator==(const PushClip& a, const PushClip& b) {
  return same(a.rect, b.rect);
}
bool operator==(const PopClip&, const PopClip&) {
  return true;
}

namespace {

// Absolute tolerance per number: with tol 0.01, 1.004 matches 1.0 and 1.02 does not; the exact
// test is kept because two equal infinities differ by NaN, which no tolerance accepts.
struct Near {
  float tol;
  bool operator()(float a, float b) const {
    return (std::isnan(a) && std::isnan(b)) || a == b || std::fabs(a - b) <= tol;
  }
  bool operator()(Vec2 a, Vec2 b) const { return (*this)(a.x, b.x) && (*this)(a.y, b.y); }
  bool operator()(const Rect& a, const Rect& b) const {
    return (*this)(a.left, b.left) && (*this)(a.top, b.top) && (*this)(a.right, b.right) &&
           (*this)(a.bottom, b.bottom);
  }
  bool operator()(const RectFilled& a, const RectFilled& b) const {
    return (*this)(a.rect, b.rect) && a.colour == b.colour;
  }
  bool operator()(const RectOutline& a, const RectOutline& b) const {
    return (*this)(a.rect, b.rect) && (*this)(a.width, b.width) && a.colour == b.colour;
  }
  bool operator()(const Line& a, const Line& b) const {
    return (*this)(a.from, b.from) && (*this)(a.to, b.to) && (*this)(a.width, b.width) &&
           a.colour == b.colour;
  }
  bool operator()(const Polyline& a, const Polyline& b) const {
    return a.points.size() == b.points.size() &&
           std::equal(a.points.begin(), a.points.end(), b.points.begin(),
                      [this](Vec2 p, Vec2 q) { return (*this)(p, q); }) &&
           (*this)(a.width, b.width) && a.colour == b.colour;
  }
  bool operator()(const Text& a, const Text& b) const {
    return (*this)(a.pos, b.pos) && (*this)(a.size, b.size) && a.colour == b.colour &&
           a.text == b.text;
  }
  bool operator()(const Image& a, const Image& b) const {
    return (*this)(a.rect, b.rect) && a.texture == b.texture;
  }
  bool operator()(const PushClip& a, const PushClip& b) const { return (*this)(a.rect, b.rect); }
  bool operator()(const PopClip&, const PopClip&) const { return true; }
  // std::visit on two variants calls this for every pair of different alternatives, so operations
  // of different kinds never match.
  template <typename A, typename B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

}  // namespace

bool approx_equal(const Call& a, const Call& b, float tolerance) {
  return std::visit(Near{tolerance}, a, b);
}

namespace {
// Writes each operation on one line with its arguments, using the ui operators above for points,
// rectangles and colours.
struct Printer {
  std::ostream& os;
  void operator()(const RectFilled& c) const { os << "RectFilled" << c.rect << ' ' << c.colour; }
  void operator()(const RectOutline& c) const {
    os << "RectOutline" << c.rect << " w=" << c.width << ' ' << c.colour;
  }
  void operator()(const Line& c) const {
    os << "Line" << c.from << "->" << c.to << " w=" << c.width << ' ' << c.colour;
  }
  void operator()(const Polyline& c) const {
    os << "Polyline[" << c.points.size() << "]";
    // At most four points are written: a polyline of six points prints "Polyline[6]", its first
    // four points, then "...".
    for (std::size_t i = 0; i < c.points.size() && i < 4; ++i) os << c.points[i];
    if (c.points.size() > 4) os << "...";
    os << " w=" << c.width << ' ' << c.colour;
  }
  void operator()(const Text& c) const {
    os << "Text" << c.pos << " size=" << c.size << ' ' << c.colour << " \"" << c.text << '"';
  }
  void operator()(const Image& c) const { os << "Image" << c.rect << " tex=" << c.texture; }
  void operator()(const PushClip& c) const { os << "PushClip" << c.rect; }
  void operator()(const PopClip&) const { os << "PopClip"; }
};
}  // namespace

std::ostream& operator<<(std::ostream& os, const Call& call) {
  std::visit(Printer{os}, call);
  return os;
}

std::string to_string(const Call& call) {
  std::ostringstream os;
  // Nine significant digits tell any two floats apart; operator<< on its own keeps whatever
  // precision the stream has.
  os.precision(9);
  os << call;
  return os.str();
}

}  // namespace paint

// Each call is appended to calls in the order made, with its arguments as given.
void RecordingPainter::rect_filled(const Rect& rect, Rgba colour) {
  calls.emplace_back(paint::RectFilled{rect, colour});
}
void RecordingPainter::rect_outline(const Rect& rect, float width, Rgba colour) {
  calls.emplace_back(paint::RectOutline{rect, width, colour});
}
void RecordingPainter::line(Vec2 from, Vec2 to, float width, Rgba colour) {
  calls.emplace_back(paint::Line{from, to, width, colour});
}
void RecordingPainter::polyline(std::span<const Vec2> points, float width, Rgba colour) {
  // The points are copied into the record, since the span need not outlive the call.
  calls.emplace_back(paint::Polyline{{points.begin(), points.end()}, width, colour});
}
void RecordingPainter::text(Vec2 pos, float size, Rgba colour, std::string_view text) {
  calls.emplace_back(paint::Text{pos, size, colour, std::string(text)});
}
// Records no call; bytes of the form 10xxxxxx are skipped, so "é" counts once although it is two
// bytes, and at size 10 "aé" measures 0.6 × 10 × 2 = 12.
float RecordingPainter::text_width(float size, std::string_view text) {
  // Characters, not bytes: continuation bytes of UTF-8 do not count.
  const auto chars = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return 0.6f * size * static_cast<float>(chars);
}
void RecordingPainter::image(const Rect& rect, TextureId texture) {
  calls.emplace_back(paint::Image{rect, texture});
}
void RecordingPainter::push_clip(const Rect& rect) {
  calls.emplace_back(paint::PushClip{rect});
}
// Recorded as given; nothing here checks that an earlier push_clip matches it.
void RecordingPainter::pop_clip() {
  calls.emplace_back(paint::PopClip{});
}

}  // namespace velarion::testing
