// The window's input for the toolkit: keys through the queue, and whether anything came.
#pragma once

#include <GLFW/glfw3.h>

#include "app/key_queue.hpp"

namespace velarion::shell {

// Owns the GLFW callbacks the toolkit's GLFW backend does not handle the way this program
// needs: key and character events go through a KeyQueue, and any input marks activity so
// the loop can answer it without waiting for the next frame's turn; a window whose content
// was lost is marked exposed.
class GlfwInput {
 public:
  // Installs the activity callbacks; call before the backend's init, which chains to them.
  explicit GlfwInput(GLFWwindow* window);
  // Takes over the key and character callbacks; call after the backend's init.
  void take_keys();

  // True once after any input arrived.
  bool take_activity();
  // True once after the window's content was lost (exposed, resized) and must be drawn again.
  bool take_exposed();
  // Before the toolkit's new frame: the next frame's share of the queued keys and characters.
  void deliver();

 private:
  static GlfwInput* of(GLFWwindow* window);
  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void on_char(GLFWwindow* window, unsigned int c);
  static void on_mouse_button(GLFWwindow* window, int button, int action, int mods);
  static void on_cursor_pos(GLFWwindow* window, double x, double y);
  static void on_scroll(GLFWwindow* window, double x, double y);
  static void on_focus(GLFWwindow* window, int focused);
  static void on_refresh(GLFWwindow* window);

  GLFWwindow* window_;
  app::KeyQueue keys_;
  bool activity_ = false;
  bool exposed_ = false;
};

}  // namespace velarion::shell
