// Which draw commands can skip the font atlas, and marking them for the renderer.
#pragma once

#include <imgui.h>

namespace velarion::ui {

// How a command's pixels can be shaded without changing them.
enum class Shading {
  Textured,     // as the toolkit does: vertex colour times the texture
  Plain,        // vertex colour alone, blended
  PlainOpaque,  // vertex colour alone, written without blending
};

// A command whose every vertex samples the atlas's white pixel multiplies its colours by exactly
// one, so they can be shaded without a texture lookup, which is most of what a software renderer
// spends on a pixel. When every such vertex is also opaque, blending cannot change the result
// either. Callbacks and commands of other textures stay Textured.
Shading command_shading(const ImDrawList& list, const ImDrawCmd& cmd, ImTextureID atlas,
                        ImVec2 white_uv);

// Puts a callback command before every run of Plain or PlainOpaque commands in `data` (`plain` or
// `plain_opaque`, and again where a run changes between the two) and the renderer's reset after
// it, so the renderer shades the run without the texture and is back to its own state for what
// follows.
void mark_plain_runs(ImDrawData& data, ImTextureID atlas, ImVec2 white_uv, ImDrawCallback plain,
                     ImDrawCallback plain_opaque);

}  // namespace velarion::ui
