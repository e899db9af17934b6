/*
 * Plans a frame's clear so the full-framebuffer clear also paints the largest opaque fills.
 * plan_frame_clear walks every command in draw order and keeps the pixel reach of everything drawn
 * so far. A fill that touches nothing drawn earlier and has alpha 255 becomes a candidate. When
 * one colour's candidates cover more than half the frame, their commands become no-ops, and
 * uncovered_boxes cuts the rest of the frame into boxes to clear to the backdrop.
 */
#include "soft_render/frame_clear.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <imgui.h>

namespace velarion::ui {

namespace {

// Boxes are half-open, so two boxes that only share an edge (one's x1 equal to the other's x0) do
// not overlap.
bool overlap(const PixelBox& a, const PixelBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

std::int64_t area_of(const PixelBox& box) {
  return box.empty() ? 0 : std::int64_t{box.x1 - box.x0} * (box.y1 - box.y0);
}

// Stands in for a fill the frame clear has already painted.
void painted_by_the_clear(const ImDrawList*, const ImDrawCmd*) {}

// Every pixel a command can touch: its clip rectangle, cut down to its vertices' bounds when it
// has any, widened to whole pixels.
PixelBox reach_of(const ImDrawList& list, const ImDrawCmd& cmd, const ImDrawData& data, int width,
                  int height) {
  float x0 = cmd.ClipRect.x;
  float y0 = cmd.ClipRect.y;
  float x1 = cmd.ClipRect.z;
  float y1 = cmd.ClipRect.w;
  // A callback draws no vertices of its own, so its clip rectangle alone bounds it; otherwise the
  // box is narrowed to the vertices its indices reach.
  if (cmd.UserCallback == nullptr) {
    float vx0 = INFINITY;
    float vy0 = INFINITY;
    float vx1 = -INFINITY;
    float vy1 = -INFINITY;
    for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
      const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
      const ImVec2 p = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)].pos;
      vx0 = std::min(vx0, p.x);
      vy0 = std::min(vy0, p.y);
      vx1 = std::max(vx1, p.x);
      vy1 = std::max(vy1, p.y);
    }
    x0 = std::max(x0, vx0);
    y0 = std::max(y0, vy0);
    x1 = std::min(x1, vx1);
    y1 = std::min(y1, vy1);
  }
  // Start edges round down and end edges round up, so a partly touched pixel counts: x 10.3 to
  // 50.2 at scale 2 gives columns 20 to 101. A command without vertices leaves infinities, which
  // map to the limit or 0 and so give an empty box.
  const auto to_pixels = [](float v, float origin, float scale, bool up, int limit) {
    const float p = (v - origin) * scale;
    if (!std::isfinite(p)) return p > 0.0f ? limit : 0;
    const float whole = up ? std::ceil(p) : std::floor(p);
    return static_cast<int>(std::clamp(whole, 0.0f, static_cast<float>(limit)));
  };
  const ImVec2 origin = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  return {to_pixels(x0, origin.x, scale.x, false, width),
          to_pixels(y0, origin.y, scale.y, false, height),
          to_pixels(x1, origin.x, scale.x, true, width),
          to_pixels(y1, origin.y, scale.y, true, height)};
}

}  // namespace

std::vector<PixelBox> uncovered_boxes(const PixelBox& area, std::span<const PixelBox> holes) {
  std::vector<PixelBox> out;
  if (area.empty()) return out;
  std::vector<PixelBox> cut;
  std::vector<int> edges{area.y0, area.y1};
  for (const PixelBox& hole : holes) {
    // Each hole is clipped to the area, and its top and bottom become row edges, so within any row
    // a clipped hole covers either all of the row or none of it.
    if (hole.empty() || !overlap(hole, area)) continue;
    const PixelBox inside{std::max(hole.x0, area.x0), std::max(hole.y0, area.y0),
                          std::min(hole.x1, area.x1), std::min(hole.y1, area.y1)};
    cut.push_back(inside);
    edges.push_back(inside.y0);
    edges.push_back(inside.y1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  std::vector<std::pair<int, int>> spans;  // the holes' columns within one row
  for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
    const int top = edges[e];
    const int bottom = edges[e + 1];
    spans.clear();
    for (const PixelBox& hole : cut) {
      if (hole.y0 <= top && hole.y1 >= bottom) spans.emplace_back(hole.x0, hole.x1);
    }
    std::sort(spans.begin(), spans.end());
    // Adds the gap x0..x1, or lengthens a box from the rows above that ends at this row's top with
    // the same columns. In a 100-pixel square with one hole spanning x 20..60 and y 30..70, this
    // gives four boxes: the top rows, two sides and the bottom rows, which are not joined to the
    // top rows.
    const auto emit = [&](int x0, int x1) {
      if (x1 <= x0) return;
      for (PixelBox& box : out) {
        if (box.x0 == x0 && box.x1 == x1 && box.y1 == top) {
          box.y1 = bottom;
          return;
        }
      }
      out.push_back({x0, top, x1, bottom});
    };
    int x = area.x0;
    for (const auto& [x0, x1] : spans) {
      emit(x, x0);
      // Taking the max keeps x from moving back when holes overlap; a gap that starts inside an
      // earlier hole is then empty and emit drops it.
      x = std::max(x, x1);
    }
    emit(x, area.x1);
  }
  return out;
}

FrameClear plan_frame_clear(ImDrawData& data, int width, int height, Rgba backdrop,
                            OpaqueFill fill) {
  FrameClear plan{backdrop, {}};
  if (fill == nullptr || width <= 0 || height <= 0) return plan;

  // Fills that are the first thing drawn over their area.
  struct Candidate {
    ImDrawCmd* cmd;
    PixelBox box;
    Rgba colour;
  };
  std::vector<Candidate> candidates;
  std::vector<PixelBox> drawn;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    ImDrawList& list = *data.CmdLists[l];
    for (ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
      if (cmd.UserCallback == fill) {
        const PixelBox box = opaque_fill_pixels(cmd, data, width, height);
        if (box.empty()) continue;
        // Nothing drawn earlier, fill or not, may touch the box, or clearing its colour beneath
        // that drawing would change the drawing's pixels. A clear does not blend, so only opaque
        // fills qualify. Candidates never overlap one another, because each box joins drawn.
        const bool first = std::none_of(drawn.begin(), drawn.end(),
                                        [&](const PixelBox& d) { return overlap(d, box); });
        const Rgba colour = opaque_fill_colour(cmd);
        if (first && colour.a == 255) candidates.push_back({&cmd, box, colour});
        drawn.push_back(box);
        continue;
      }
      if (cmd.UserCallback == nullptr && cmd.ElemCount == 0) continue;
      const PixelBox reach = reach_of(list, cmd, data, width, height);
      if (!reach.empty()) drawn.push_back(reach);
    }
  }
  if (candidates.empty()) return plan;

  // The colour whose first fills cover the most.
  Rgba colour = candidates.front().colour;
  std::int64_t best = 0;
  // Only a strictly larger sum replaces the colour, so a tie keeps the colour that came first in
  // draw order.
  for (const Candidate& c : candidates) {
    std::int64_t sum = 0;
    for (const Candidate& other : candidates) {
      if (other.colour == c.colour) sum += area_of(other.box);
    }
    if (sum > best) {
      best = sum;
      colour = c.colour;
    }
  }
  // Clearing the rest to the backdrop costs what those fills would have.
  if (2 * best <= std::int64_t{width} * height) return plan;

  std::vector<PixelBox> holes;
  for (const Candidate& c : candidates) {
    if (!(c.colour == colour)) continue;
    holes.push_back(c.box);
    c.cmd->UserCallback = painted_by_the_clear;
  }
  plan.colour = colour;
  plan.backdrop = uncovered_boxes({0, 0, width, height}, holes);
  return plan;
}

}  // namespace velarion::ui
