/*
 * Classifies each draw command by how its pixels can be shaded, then splices callback commands
 * into each list so that a run of alike commands is shaded one way. command_shading checks every
 * indexed vertex of one command. mark_plain_runs walks each command buffer in order, keeps the
 * current shading, and inserts a marker wherever it changes. A run still open at the end of a list
 * is closed with the renderer's reset. The rebuilt buffer is copied back only when markers were
 * added.
 */
#include "soft_render/plain_shading.hpp"

#include <vector>

namespace velarion::ui {

Shading command_shading(const ImDrawList& list, const ImDrawCmd& cmd, ImTextureID atlas,
                        ImVec2 white_uv) {
  // A callback yields Textured, so any open run is closed with the reset before it and the
  // callback meets the renderer's own state.
  if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) return Shading::Textured;
  if (cmd.TextureId != atlas) {
    for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
      const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
      // Exact opaque white on every vertex is required; one tinted or translucent vertex changes
      // the texture's colour, so the command keeps full shading.
      if (list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)].col != IM_COL32_WHITE) {
        return Shading::Textured;
      }
    }
    return Shading::TextureOnly;
  }
  bool opaque = true;
  for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
    const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)];
    // One vertex off the white texel means the atlas is really sampled, as for a glyph, so the
    // whole command stays textured.
    if (v.uv.x != white_uv.x || v.uv.y != white_uv.y) return Shading::Textured;
    // One vertex with alpha below 0xFF makes the command Plain, which is blended, instead of
    // PlainOpaque.
    opaque = opaque && ((v.col >> IM_COL32_A_SHIFT) & 0xFFu) == 0xFFu;
  }
  return opaque ? Shading::PlainOpaque : Shading::Plain;
}

void mark_plain_runs(ImDrawData& data, ImTextureID atlas, ImVec2 white_uv,
                     const ShadingSwitches& switches) {
  std::vector<ImDrawCmd> marked;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    ImDrawList& list = *data.CmdLists[l];
    marked.clear();
    Shading current = Shading::Textured;
    // The marker copies the clip rect, texture and offsets of the command it precedes, and its
    // zero ElemCount means it draws nothing itself.
    const auto switch_to = [&](Shading next, const ImDrawCmd& at) {
      if (next == current) return;
      ImDrawCmd marker;
      marker.ClipRect = at.ClipRect;
      marker.TextureId = at.TextureId;
      marker.VtxOffset = at.VtxOffset;
      marker.IdxOffset = at.IdxOffset;
      marker.ElemCount = 0;
      switch (next) {
        case Shading::Textured:
          marker.UserCallback = ImDrawCallback_ResetRenderState;
          break;
        case Shading::Plain:
          marker.UserCallback = switches.plain;
          break;
        case Shading::PlainOpaque:
          marker.UserCallback = switches.plain_opaque;
          break;
        case Shading::TextureOnly:
          marker.UserCallback = switches.texture_only;
          break;
      }
      marked.push_back(marker);
      current = next;
    };
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // An empty command draws nothing and need not end a run.
      if (cmd.UserCallback == nullptr && cmd.ElemCount == 0) {
        marked.push_back(cmd);
        continue;
      }
      switch_to(command_shading(list, cmd, atlas, white_uv), cmd);
      marked.push_back(cmd);
    }
    // A run left open at the end gets its reset after the last command, so the next list starts
    // textured. The buffer is not empty here, because current only changes inside the loop.
    if (current != Shading::Textured) switch_to(Shading::Textured, list.CmdBuffer.back());
    // An unchanged size means no marker was added, so the buffer is left as it was.
    if (marked.size() == static_cast<std::size_t>(list.CmdBuffer.Size)) continue;
    list.CmdBuffer.resize(static_cast<int>(marked.size()));
    for (std::size_t i = 0; i < marked.size(); ++i) list.CmdBuffer[static_cast<int>(i)] = marked[i];
  }
}

}  // namespace velarion::ui
