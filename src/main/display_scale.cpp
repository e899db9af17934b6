// Rebuilding the fonts for the display's scale and mapping window coordinates to points.
#include "display_scale.hpp"

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>

namespace velarion::shell {

namespace {
constexpr float kMinScale = 0.5f;
constexpr float kMaxScale = 4.0f;
}  // namespace

DisplayScale::DisplayScale(GLFWwindow* window, std::ostream& warnings)
    : window_(window), warnings_(warnings), faces_(ui::find_system_fonts()) {}

float DisplayScale::framebuffer_ratio() const {
  int width = 0;
  int height = 0;
  int fb_width = 0;
  int fb_height = 0;
  glfwGetWindowSize(window_, &width, &height);
  glfwGetFramebufferSize(window_, &fb_width, &fb_height);
  if (width <= 0 || fb_width <= 0) return 1.0f;
  return static_cast<float>(fb_width) / static_cast<float>(width);
}

// Where the window system counts in pixels (X11), the content scale says how many make a
// point; where it counts in points (macOS), the framebuffer is already that much larger.
float DisplayScale::current_pixel_scale() const {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window_, &x, &y);
  float scale = std::max(x, y);
  if (!std::isfinite(scale)) scale = 1.0f;
  scale = std::max(scale, framebuffer_ratio());
  return std::clamp(scale, kMinScale, kMaxScale);
}

void DisplayScale::refresh_fonts(bool renderer_has_texture) {
  const float scale = current_pixel_scale();
  if (scale == pixel_scale_) return;
  if (renderer_has_texture) ImGui_ImplOpenGL3_DestroyFontsTexture();
  fonts_.build(*ImGui::GetIO().Fonts, faces_, scale, warnings_);
  if (renderer_has_texture) ImGui_ImplOpenGL3_CreateFontsTexture();
  pixel_scale_ = scale;
}

void DisplayScale::apply_to_frame() const {
  ImGuiIO& io = ImGui::GetIO();
  const float ratio = framebuffer_ratio();
  const float extra = pixel_scale_ / ratio;
  if (extra == 1.0f) return;
  io.DisplaySize = {io.DisplaySize.x / extra, io.DisplaySize.y / extra};
  io.DisplayFramebufferScale = {pixel_scale_, pixel_scale_};
  if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) {
    io.MousePos = {io.MousePos.x / extra, io.MousePos.y / extra};
  }
}

}  // namespace velarion::shell
