// A Dear ImGui context without a window or renderer, for driving widgets in tests.
#pragma once

#include <functional>

#include "ui/fonts.hpp"

struct ImGuiContext;

namespace velarion::testing {

class HeadlessImGui {
 public:
  // `with_fonts`: the system fonts the program uses (else the toolkit's built-in font).
  HeadlessImGui(float width, float height, bool with_fonts = true);
  ~HeadlessImGui();
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  const ui::FontBook* fonts() const { return with_fonts_ ? &fonts_ : nullptr; }

  // The mouse for the next frame (off the window when not set).
  void mouse(float x, float y, bool down);
  void no_mouse();
  // One frame: `draw` runs between NewFrame and Render.
  void frame(const std::function<void()>& draw);
  // One frame inside a full-window, undecorated window.
  void window_frame(const std::function<void()>& draw);
  // The same without the window's background, so only what `draw` adds is in its draw list.
  void bare_window_frame(const std::function<void()>& draw);
  // A click at (x, y): a frame with the button down, one with it up.
  void click(float x, float y, const std::function<void()>& draw);

 private:
  ImGuiContext* context_;
  ui::FontBook fonts_;
  bool with_fonts_;
};

}  // namespace velarion::testing
