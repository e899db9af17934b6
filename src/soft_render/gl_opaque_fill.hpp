// Opaque rectangles filled by a scissored clear.
#pragma once

#include "soft_render/frame_clear.hpp"

struct ImDrawList;
struct ImDrawCmd;

namespace velarion::shell {

// The painter's opaque-fill hook for OpenGL: clears the command's clip rectangle to its colour.
// Runs inside ImGui's OpenGL renderer, which enables the scissor test and sets the scissor
// again for every later command.
void clear_opaque_rect(const ImDrawList* list, const ImDrawCmd* cmd);

// Clears the whole framebuffer to the plan's colour, then its backdrop boxes to `backdrop`.
// Leaves the scissor test off.
void clear_frame(const ui::FrameClear& plan, ui::Rgba backdrop, int framebuffer_height);

}  // namespace velarion::shell
