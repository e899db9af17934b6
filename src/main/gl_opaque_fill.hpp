// Opaque rectangles filled by a scissored clear.
#pragma once

struct ImDrawList;
struct ImDrawCmd;

namespace velarion::shell {

// The painter's opaque-fill hook for OpenGL: clears the command's clip rectangle to its colour.
// Runs inside ImGui's OpenGL renderer, which enables the scissor test and sets the scissor
// again for every later command.
void clear_opaque_rect(const ImDrawList* list, const ImDrawCmd* cmd);

}  // namespace velarion::shell
