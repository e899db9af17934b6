#include "ui/painter.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <sstream>

#include <imgui.h>

namespace velarion::ui {

namespace {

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

ImU32 to_imgui(Rgba c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}
ImVec2 to_imgui(Vec2 v) {
  return {v.x, v.y};
}
bool finite(Vec2 v) {
  return std::isfinite(v.x) && std::isfinite(v.y);
}
bool finite(const Rect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) &&
         std::isfinite(r.bottom);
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
  os.precision(9);
  os << call;
  return os.str();
}

}  // namespace paint

std::ostream& operator<<(std::ostream& os, const Vec2& v) {
  return os << '(' << v.x << ", " << v.y << ')';
}
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << '[' << r.left << ", " << r.top << " .. " << r.right << ", " << r.bottom << ']';
}
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "rgba(" << int{c.r} << ',' << int{c.g} << ',' << int{c.b} << ',' << int{c.a} << ')';
}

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
  calls.emplace_back(paint::Polyline{{points.begin(), points.end()}, width, colour});
}
void RecordingPainter::text(Vec2 pos, float size, Rgba colour, std::string_view text) {
  calls.emplace_back(paint::Text{pos, size, colour, std::string(text)});
}
void RecordingPainter::image(const Rect& rect, TextureId texture) {
  calls.emplace_back(paint::Image{rect, texture});
}
void RecordingPainter::push_clip(const Rect& rect) {
  calls.emplace_back(paint::PushClip{rect});
}
void RecordingPainter::pop_clip() {
  calls.emplace_back(paint::PopClip{});
}

ImGuiPainter::ImGuiPainter(ImDrawList* draw_list, ImFont* font)
    : draw_list_(draw_list), font_(font) {}

void ImGuiPainter::rect_filled(const Rect& rect, Rgba colour) {
  if (!finite(rect)) return;
  draw_list_->AddRectFilled({rect.left, rect.top}, {rect.right, rect.bottom}, to_imgui(colour));
}

void ImGuiPainter::rect_outline(const Rect& rect, float width, Rgba colour) {
  if (!finite(rect)) return;
  // ImGui strokes a rectangle's path half a point inside the given corners; move the path
  // in by the rest of half the stroke so the whole stroke lies inside the edge.
  const float inset = width * 0.5f - 0.5f;
  draw_list_->AddRect({rect.left + inset, rect.top + inset},
                      {rect.right - inset, rect.bottom - inset}, to_imgui(colour), 0.0f,
                      ImDrawFlags_None, width);
}

void ImGuiPainter::line(Vec2 from, Vec2 to, float width, Rgba colour) {
  if (!finite(from) || !finite(to)) return;
  draw_list_->AddLine(to_imgui(from), to_imgui(to), to_imgui(colour), width);
}

void ImGuiPainter::polyline(std::span<const Vec2> points, float width, Rgba colour) {
  static_assert(sizeof(ImVec2) == 2 * sizeof(float));
  const ImU32 col = to_imgui(colour);
  auto flush = [&] {
    if (scratch_.size() >= 4) {
      draw_list_->AddPolyline(reinterpret_cast<const ImVec2*>(scratch_.data()),
                              static_cast<int>(scratch_.size() / 2), col, ImDrawFlags_None, width);
    }
    scratch_.clear();
  };
  scratch_.clear();
  for (const Vec2 p : points) {
    if (finite(p)) {
      scratch_.push_back(p.x);
      scratch_.push_back(p.y);
    } else {
      flush();
    }
  }
  flush();
}

void ImGuiPainter::text(Vec2 pos, float size, Rgba colour, std::string_view text) {
  if (!finite(pos)) return;
  ImFont* font = font_ != nullptr ? font_ : ImGui::GetFont();
  draw_list_->AddText(font, size, to_imgui(pos), to_imgui(colour), text.data(),
                      text.data() + text.size());
}

void ImGuiPainter::image(const Rect& rect, TextureId texture) {
  if (!finite(rect)) return;
  draw_list_->AddImage(reinterpret_cast<ImTextureID>(texture), {rect.left, rect.top},
                       {rect.right, rect.bottom});
}

void ImGuiPainter::push_clip(const Rect& rect) {
  draw_list_->PushClipRect({rect.left, rect.top}, {rect.right, rect.bottom}, true);
}

void ImGuiPainter::pop_clip() {
  draw_list_->PopClipRect();
}

Rect allocate_plot_area(float height) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  // A dummy item takes the space without claiming clicks; hovering still reports on it.
  ImGui::Dummy({width, height});
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  return {min.x, min.y, max.x, max.y};
}

}  // namespace velarion::ui
