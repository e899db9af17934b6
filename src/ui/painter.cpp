// Painter over an ImGui draw list, and the plot area allocation in the current layout.
#include "ui/painter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <imgui.h>

#include "soft_render/stroke_profile.hpp"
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

OpaqueFill g_opaque_fill = nullptr;

// Horizontal and vertical lines up to this width are drawn as one row or column of points.
constexpr float kHairlineWidth = 1.5f;

// The row or column of points holding a line's centre; ImGui centres a line half a point past
// its coordinates.
float point_under(float v) {
  return std::floor(v + 0.5f);
}

}  // namespace

void set_opaque_fill(OpaqueFill fill) {
  g_opaque_fill = fill;
}

Rgba opaque_fill_colour(const ImDrawCmd& cmd) {
  const auto packed = static_cast<ImU32>(reinterpret_cast<std::uintptr_t>(cmd.UserCallbackData));
  return {static_cast<std::uint8_t>(packed >> IM_COL32_R_SHIFT),
          static_cast<std::uint8_t>(packed >> IM_COL32_G_SHIFT),
          static_cast<std::uint8_t>(packed >> IM_COL32_B_SHIFT),
          static_cast<std::uint8_t>(packed >> IM_COL32_A_SHIFT)};
}

PixelBox covered_pixels(const Rect& rect, Vec2 origin, Vec2 scale, int width, int height) {
  if (!finite(rect)) return {};
  // Pixel k covers [k, k + 1) and holds its centre at k + 0.5.
  const auto first = [](float v) { return static_cast<int>(std::ceil(v - 0.5f)); };
  PixelBox box{first((rect.left - origin.x) * scale.x), first((rect.top - origin.y) * scale.y),
               first((rect.right - origin.x) * scale.x), first((rect.bottom - origin.y) * scale.y)};
  box.x0 = std::clamp(box.x0, 0, width);
  box.x1 = std::clamp(box.x1, 0, width);
  box.y0 = std::clamp(box.y0, 0, height);
  box.y1 = std::clamp(box.y1, 0, height);
  if (box.empty()) return {};
  return box;
}

PixelBox opaque_fill_pixels(const ImDrawCmd& cmd, const ImDrawData& data, int width, int height) {
  const ImVec4& clip = cmd.ClipRect;
  return covered_pixels({clip.x, clip.y, clip.z, clip.w}, {data.DisplayPos.x, data.DisplayPos.y},
                        {data.FramebufferScale.x, data.FramebufferScale.y}, width, height);
}

ImGuiPainter::ImGuiPainter(ImDrawList* draw_list, const FontBook* fonts)
    : draw_list_(draw_list), fonts_(fonts) {}

void ImGuiPainter::begin(Kind kind) {
  if (last_ != Kind::Unset && last_ != kind && !draw_list_->CmdBuffer.empty() &&
      draw_list_->CmdBuffer.back().ElemCount != 0) {
    draw_list_->AddDrawCmd();
  }
  last_ = kind;
}

void ImGuiPainter::rect_filled(const Rect& rect, Rgba colour) {
  if (!finite(rect)) return;
  begin(Kind::Shapes);
  if (colour.a == 255 && g_opaque_fill != nullptr) {
    // The clip rectangle carries the area, confined to the current clip.
    draw_list_->PushClipRect({rect.left, rect.top}, {rect.right, rect.bottom}, true);
    draw_list_->AddCallback(g_opaque_fill,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(to_imgui(colour))));
    draw_list_->PopClipRect();
    return;
  }
  draw_list_->AddRectFilled({rect.left, rect.top}, {rect.right, rect.bottom}, to_imgui(colour));
}

void ImGuiPainter::rect_outline(const Rect& rect, float width, Rgba colour) {
  if (!finite(rect)) return;
  // On whole pixels the toolkit's one-point stroke is exactly the rows and columns just inside
  // the edge. As four plain rectangles it looks the same, and a software renderer can fill every
  // tile along the frame on its fast path, which one stroked triangle in a tile rules out.
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  const auto whole = [](float v) { return std::floor(v) == v; };
  if (width == 1.0f && scale.x == 1.0f && scale.y == 1.0f && whole(rect.left) && whole(rect.top) &&
      whole(rect.right) && whole(rect.bottom) && rect.right - rect.left >= 2.0f &&
      rect.bottom - rect.top >= 2.0f) {
    begin(Kind::Shapes);
    const ImU32 col = to_imgui(colour);
    draw_list_->AddRectFilled({rect.left, rect.top}, {rect.right, rect.top + 1.0f}, col);
    draw_list_->AddRectFilled({rect.left, rect.bottom - 1.0f}, {rect.right, rect.bottom}, col);
    draw_list_->AddRectFilled({rect.left, rect.top + 1.0f}, {rect.left + 1.0f, rect.bottom - 1.0f},
                              col);
    draw_list_->AddRectFilled({rect.right - 1.0f, rect.top + 1.0f},
                              {rect.right, rect.bottom - 1.0f}, col);
    return;
  }
  begin(Kind::Outline);
  // ImGui strokes a rectangle's path half a point inside the given corners; move the path
  // in by the rest of half the stroke so the whole stroke lies inside the edge.
  const float inset = width * 0.5f - 0.5f;
  draw_list_->AddRect({rect.left + inset, rect.top + inset},
                      {rect.right - inset, rect.bottom - inset}, to_imgui(colour), 0.0f,
                      ImDrawFlags_None, width);
}

void ImGuiPainter::line(Vec2 from, Vec2 to, float width, Rgba colour) {
  if (!finite(from) || !finite(to)) return;
  begin(Kind::Shapes);
  // A horizontal or vertical hairline becomes the row or column of points its centre runs
  // through: a plain rectangle, which a software renderer fills several times faster than an
  // anti-aliased line's three strips.
  const bool vertical = from.x == to.x && from.y != to.y;
  const bool horizontal = from.y == to.y && from.x != to.x;
  if ((vertical || horizontal) && width <= kHairlineWidth) {
    const float across = point_under(vertical ? from.x : from.y);
    const float a = vertical ? from.y : from.x;
    const float b = vertical ? to.y : to.x;
    const float first = point_under(std::min(a, b));
    const float last = point_under(std::max(a, b)) + 1.0f;
    if (vertical) {
      draw_list_->AddRectFilled({across, first}, {across + 1.0f, last}, to_imgui(colour));
    } else {
      draw_list_->AddRectFilled({first, across}, {last, across + 1.0f}, to_imgui(colour));
    }
    return;
  }
  draw_list_->AddLine(to_imgui(from), to_imgui(to), to_imgui(colour), width);
}

void ImGuiPainter::polyline(std::span<const Vec2> points, float width, Rgba colour) {
  static_assert(sizeof(ImVec2) == sizeof(Vec2));
  const ImU32 col = to_imgui(colour);
  begin(Kind::Shapes);
  // A dense curve (many spectrum values per pixel) costs a software renderer per segment, not
  // per pixel it covers; drop the segments that cannot change the picture.
  const float pixels_per_point = std::max(ImGui::GetIO().DisplayFramebufferScale.x, 1.0f);
  // With the atlas's profile of this width, a third of the triangles draw the same stroke.
  const StrokeUv* profile = fonts_ != nullptr ? fonts_->stroke_uv(width) : nullptr;
  const bool profiled = profile != nullptr &&
                        (draw_list_->Flags & ImDrawListFlags_AntiAliasedLines) != 0 &&
                        draw_list_->_FringeScale == 1.0f &&
                        draw_list_->_CmdHeader.TextureId == ImGui::GetIO().Fonts->TexID;
  auto flush = [&] {
    const std::size_t kept = keep_column_extremes(scratch_, pixels_per_point);
    if (kept >= 2 && profiled) {
      add_profiled_polyline(*draw_list_, {reinterpret_cast<const ImVec2*>(scratch_.data()), kept},
                            col, width, *profile);
    } else if (kept >= 2) {
      draw_list_->AddPolyline(reinterpret_cast<const ImVec2*>(scratch_.data()),
                              static_cast<int>(kept), col, ImDrawFlags_None, width);
    }
    scratch_.clear();
  };
  scratch_.clear();
  for (const Vec2 p : points) {
    if (finite(p)) {
      scratch_.push_back(p);
    } else {
      flush();
    }
  }
  flush();
}

std::size_t keep_column_extremes(std::span<Vec2> points, float pixels_per_point) {
  const auto column_of = [&](Vec2 p) { return std::floor(p.x * pixels_per_point); };
  std::size_t kept = 0;
  std::size_t first = 0;
  while (first < points.size()) {
    const float column = column_of(points[first]);
    std::size_t lowest = first;
    std::size_t highest = first;
    std::size_t end = first + 1;
    for (; end < points.size() && column_of(points[end]) == column; ++end) {
      if (points[end].y < points[lowest].y) lowest = end;
      if (points[end].y > points[highest].y) highest = end;
    }
    const std::size_t order[4] = {first, std::min(lowest, highest), std::max(lowest, highest),
                                  end - 1};
    // Read the run's kept points before writing any: the writes can reach into the run.
    Vec2 run[4];
    std::size_t count = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k == 0 || order[k] != order[k - 1]) run[count++] = points[order[k]];
    }
    for (std::size_t k = 0; k < count; ++k) points[kept++] = run[k];
    first = end;
  }
  return kept;
}

namespace {
// The font rasterised for that size when there is a book, else the current font scaled.
ImFont* font_for(const FontBook* fonts, float size) {
  return fonts != nullptr ? fonts->mono(size) : ImGui::GetFont();
}
}  // namespace

void ImGuiPainter::text(Vec2 pos, float size, Rgba colour, std::string_view text) {
  if (!finite(pos)) return;
  begin(Kind::Text);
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
