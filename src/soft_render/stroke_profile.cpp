#include "soft_render/stroke_profile.hpp"

#include <algorithm>
#include <cmath>

namespace velarion::ui {

std::vector<std::uint8_t> stroke_profile(float width, float fringe) {
  if (!(fringe > 0.0f) || !(width > fringe) || !std::isfinite(width)) return {};
  // Counted in steps, so both fades come out alike to the last bit.
  const auto steps = std::lround((width + fringe) / fringe * kProfileStepsPerFringe);
  std::vector<std::uint8_t> alpha(static_cast<std::size_t>(steps) + 1);
  for (long i = 0; i <= steps; ++i) {
    const long nearer = std::min(i, steps - i);
    const float a = std::min(static_cast<float>(nearer) / kProfileStepsPerFringe, 1.0f);
    alpha[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
  }
  return alpha;
}

void add_profiled_polyline(ImDrawList& list, std::span<const ImVec2> points, ImU32 colour,
                           float width, const StrokeUv& uv) {
  const int count = static_cast<int>(points.size());
  if (count < 2) return;
  // The toolkit's unit normal of the segment from point i; a zero-length one stays zero.
  const auto normal = [&](int i) {
    float dx = points[i + 1].x - points[i].x;
    float dy = points[i + 1].y - points[i].y;
    const float d2 = dx * dx + dy * dy;
    if (d2 > 0.0f) {
      const float inv = 1.0f / std::sqrt(d2);
      dx *= inv;
      dy *= inv;
    }
    return ImVec2{dy, -dx};
  };

  const float outer = (width - 1.0f) * 0.5f + 1.0f;  // half the core plus the fringe
  list.PrimReserve((count - 1) * 6, count * 2);
  const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
  ImVec2 before = normal(0);  // the segment ending at the point; the first has none
  for (int i = 0; i < count; ++i) {
    // The last point takes the last segment's normal.
    const ImVec2 after = i + 1 < count ? normal(i) : before;
    float mx = after.x;
    float my = after.y;
    // Inner points average the two segments' normals and lengthen them at a bend, as the
    // toolkit does (at most tenfold); the ends keep their segment's normal.
    if (i > 0 && i + 1 < count) {
      mx = (before.x + after.x) * 0.5f;
      my = (before.y + after.y) * 0.5f;
      const float d2 = mx * mx + my * my;
      if (d2 > 0.000001f) {
        const float inv2 = std::min(1.0f / d2, 100.0f);
        mx *= inv2;
        my *= inv2;
      }
    }
    before = after;
    const ImVec2 p = points[i];
    list.PrimWriteVtx({p.x + mx * outer, p.y + my * outer}, uv.outer_plus, colour);
    list.PrimWriteVtx({p.x - mx * outer, p.y - my * outer}, uv.outer_minus, colour);
  }
  for (int i = 0; i + 1 < count; ++i) {
    const auto a = static_cast<ImDrawIdx>(base + 2 * i);
    const auto b = static_cast<ImDrawIdx>(a + 2);
    list.PrimWriteIdx(a);
    list.PrimWriteIdx(static_cast<ImDrawIdx>(a + 1));
    list.PrimWriteIdx(static_cast<ImDrawIdx>(b + 1));
    list.PrimWriteIdx(a);
    list.PrimWriteIdx(static_cast<ImDrawIdx>(b + 1));
    list.PrimWriteIdx(b);
  }
}

}  // namespace velarion::ui
