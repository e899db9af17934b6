// Thick anti-aliased strokes drawn as one textured strip instead of three strips of vertex
// colours: a third of the triangles, which a software renderer pays for one by one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <imgui.h>

namespace velarion::ui {

// The stroke widths (in points) whose alpha profile the font atlas carries.
inline constexpr float kProfiledStrokeWidths[] = {1.4f};

// Texels of a profile per fringe: a step of a tenth of the fringe puts the core's edges on
// texel centres for every width that is a multiple of the step.
inline constexpr int kProfileStepsPerFringe = 10;

// The alpha across a stroke of `width` as the toolkit shades a thick anti-aliased one: an
// opaque core of width - `fringe` between two fringes of `fringe` that fade to nothing. Sampled
// from one outer edge to the other every fringe / kProfileStepsPerFringe; empty when the stroke
// is not thicker than its fringe (the toolkit draws those another way).
std::vector<std::uint8_t> stroke_profile(float width, float fringe);

// Where a profile lies in the font atlas: the texture coordinates of its two outer edges.
struct StrokeUv {
  ImVec2 outer_plus;   // the side the toolkit's normals point to
  ImVec2 outer_minus;  // the other side
};

// Appends the open polyline through `points` to `list` as the toolkit would append a thick
// anti-aliased one of `width` (fringe 1), with the same outer vertices, but as two triangles a
// segment that take their alpha across the stroke from the profile at `uv`. The list's current
// texture must be the atlas holding that profile.
void add_profiled_polyline(ImDrawList& list, std::span<const ImVec2> points, ImU32 colour,
                           float width, const StrokeUv& uv);

}  // namespace velarion::ui
