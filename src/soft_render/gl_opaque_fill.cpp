/*
 * Carries out both a frame-clear plan and each opaque fill with glClear, limiting every clear
 * after the first full one to its box by the scissor test.
 */
#include "soft_render/gl_opaque_fill.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "ui/painter.hpp"

namespace velarion::shell {

namespace {

// Clears `box` alone; GL counts scissor rows from the bottom.
void clear_box(const ui::PixelBox& box, int framebuffer_height) {
  // A box from y 100 to 300 in an 800-row framebuffer becomes a scissor at y 500, 200 rows high.
  glScissor(box.x0, framebuffer_height - box.y1, box.x1 - box.x0, box.y1 - box.y0);
  glClear(GL_COLOR_BUFFER_BIT);
}

void set_clear_colour(ui::Rgba colour) {
  // Alpha is always 1, since only opaque colours are cleared.
  glClearColor(static_cast<float>(colour.r) / 255.0F, static_cast<float>(colour.g) / 255.0F,
               static_cast<float>(colour.b) / 255.0F, 1.0F);
}

}  // namespace

void clear_frame(const ui::FrameClear& plan, ui::Rgba backdrop, int framebuffer_height) {
  // The scissor test goes off first, so the full clear reaches every pixel whatever scissor state
  // was left before.
  glDisable(GL_SCISSOR_TEST);
  set_clear_colour(plan.colour);
  glClear(GL_COLOR_BUFFER_BIT);
  if (plan.backdrop.empty()) return;
  glEnable(GL_SCISSOR_TEST);
  set_clear_colour(backdrop);
  for (const ui::PixelBox& box : plan.backdrop) clear_box(box, framebuffer_height);
  glDisable(GL_SCISSOR_TEST);
}

void clear_opaque_rect(const ImDrawList*, const ImDrawCmd* cmd) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr || cmd == nullptr) return;
  const int width = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
  const int height = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
  const ui::PixelBox box = ui::opaque_fill_pixels(*cmd, *data, width, height);
  if (box.empty()) return;
  set_clear_colour(ui::opaque_fill_colour(*cmd));
  clear_box(box, height);
}

}  // namespace velarion::shell
