// Shading runs of plain shapes without the font atlas, and untinted images without their colour.
#pragma once

struct ImDrawList;
struct ImDrawCmd;

namespace velarion::shell {

// Callbacks for ui::mark_plain_runs, run inside ImGui's OpenGL renderer: they switch to a program
// that writes the vertex colour alone, with the renderer's projection and attribute locations,
// blended or not. The renderer's reset puts its own program and blending back. When that program
// cannot be built the toolkit's shading stays, which draws the same pixels.
void shade_plain(const ImDrawList* list, const ImDrawCmd* cmd);
void shade_plain_opaque(const ImDrawList* list, const ImDrawCmd* cmd);
// The same for a program that writes the texture alone (blended).
void shade_texture_only(const ImDrawList* list, const ImDrawCmd* cmd);
// Whether that program has been built and takes over untinted images.
bool texture_only_shading_ready();

// Deletes the programs; the context must still be current.
void release_plain_shading();

}  // namespace velarion::shell
