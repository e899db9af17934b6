// Which draw commands can skip the font atlas, and marking them for the renderer.
#pragma once

#include <imgui.h>

namespace velarion::ui {

// How a command's pixels can be shaded without changing them.
enum class Shading {
  Textured,     // as the toolkit does: vertex colour times the texture
  Plain,        // vertex colour alone, blended
  PlainOpaque,  // vertex colour alone, written without blending
  TextureOnly,  // the texture alone, blended: an image of its own texture drawn untinted
};

// A command whose every vertex samples the atlas's white pixel multiplies its colours by exactly
// one, so they can be shaded without a texture lookup, which is most of what a software renderer
// spends on a pixel. When every such vertex is also opaque, blending cannot change the result
// either. A command of another texture whose every vertex is opaque white multiplies the texture
// by exactly one: TextureOnly. Callbacks and everything else stay Textured.
Shading command_shading(const ImDrawList& list, const ImDrawCmd& cmd, ImTextureID atlas,
                        ImVec2 white_uv);

// Puts a callback command before every run of Plain, PlainOpaque or TextureOnly commands in
// `data` (`plain`, `plain_opaque` or `texture_only`, and again where a run changes between them)
// and the renderer's reset after it, so the renderer shades the run that way and is back to its
// own state for what follows.
struct ShadingSwitches {
  ImDrawCallback plain;
  ImDrawCallback plain_opaque;
  ImDrawCallback texture_only;
};
void mark_plain_runs(ImDrawData& data, ImTextureID atlas, ImVec2 white_uv,
                     const ShadingSwitches& switches);

}  // namespace velarion::ui
