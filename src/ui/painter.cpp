// Painter over an ImGui draw list, and the plot area allocation in the current layout.
#include "ui/painter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>

#include "ui/fonts.hpp"

namespace velarion::ui {

namespace {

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

ImGuiPainter::ImGuiPainter(ImDrawList* draw_list, const FontBook* fonts)
    : draw_list_(draw_list), fonts_(fonts) {}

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

namespace {
// The font rasterised for that size when there is a book, else the current font scaled.
ImFont* font_for(const FontBook* fonts, float size) {
  return fonts != nullptr ? fonts->mono(size) : ImGui::GetFont();
}
}  // namespace

void ImGuiPainter::text(Vec2 pos, float size, Rgba colour, std::string_view text) {
  if (!finite(pos)) return;
  draw_list_->AddText(font_for(fonts_, size), size, to_imgui(pos), to_imgui(colour), text.data(),
                      text.data() + text.size());
}

float ImGuiPainter::text_width(float size, std::string_view text) {
  return font_for(fonts_, size)
      ->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size())
      .x;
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
