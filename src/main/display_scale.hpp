// The display's scale: fonts rasterised for it, and the toolkit working in points on it.
#pragma once

#include <GLFW/glfw3.h>

#include <iosfwd>

#include "ui/fonts.hpp"

namespace velarion::shell {

// Follows the window's content scale (the monitor's, including fractional ones). The
// toolkit lays out in points; the renderer draws points at `pixel_scale` pixels each.
class DisplayScale {
 public:
  DisplayScale(GLFWwindow* window, std::ostream& warnings);

  // Before the renderer's new frame: rebuilds the fonts (and their texture, when one
  // exists) if the scale changed since the last build.
  void refresh_fonts(bool renderer_has_texture);
  // After the platform backend's new frame: turns its window coordinates into points.
  void apply_to_frame() const;

  const ui::FontBook& fonts() const { return fonts_; }
  float pixel_scale() const { return pixel_scale_; }

 private:
  float current_pixel_scale() const;
  float framebuffer_ratio() const;

  GLFWwindow* window_;
  std::ostream& warnings_;
  ui::SystemFonts faces_;
  ui::FontBook fonts_;
  float pixel_scale_ = 0.0f;  // of the last font build; 0 before the first
};

}  // namespace velarion::shell
