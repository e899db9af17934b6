// GLFW callbacks feeding the key queue and the loop's activity flag.
#include "glfw_input.hpp"

#include <imgui.h>

#include <span>

namespace velarion::shell {

// Stores itself as the window's user pointer, which every callback reads back through of(); key
// and character callbacks wait for take_keys.
GlfwInput::GlfwInput(GLFWwindow* window) : window_(window) {
  glfwSetWindowUserPointer(window, this);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetWindowRefreshCallback(window, on_refresh);
}

// Replaces whatever key and character callbacks the window had, so from here keys reach the queue
// and not an earlier handler.
void GlfwInput::take_keys() {
  glfwSetKeyCallback(window_, on_key);
  glfwSetCharCallback(window_, on_char);
}

// Callbacks use the result without a check, so they rely on the constructor having run for this
// window.
GlfwInput* GlfwInput::of(GLFWwindow* window) {
  return static_cast<GlfwInput*>(glfwGetWindowUserPointer(window));
}

void GlfwInput::on_key(GLFWwindow* window, int key, int, int action, int) {
  GlfwInput* self = of(window);
  self->activity_ = true;
  // Repeats change nothing the toolkit samples; it repeats held keys itself.
  if (action == GLFW_PRESS || action == GLFW_RELEASE) self->keys_.key(key, action == GLFW_PRESS);
}

void GlfwInput::on_char(GLFWwindow* window, unsigned int c) {
  GlfwInput* self = of(window);
  self->activity_ = true;
  self->keys_.character(static_cast<char32_t>(c));
}

void GlfwInput::on_mouse_button(GLFWwindow* window, int, int, int) {
  of(window)->activity_ = true;
}

void GlfwInput::on_cursor_pos(GLFWwindow* window, double, double) {
  of(window)->activity_ = true;
}

void GlfwInput::on_scroll(GLFWwindow* window, double, double) {
  of(window)->activity_ = true;
}

void GlfwInput::on_focus(GLFWwindow* window, int) {
  of(window)->activity_ = true;
}

// Sets exposed as well as activity, so the loop learns the window's contents need drawing again.
void GlfwInput::on_refresh(GLFWwindow* window) {
  GlfwInput* self = of(window);
  self->activity_ = true;
  self->exposed_ = true;
}

// Read and cleared in one step, so each exposure is reported to one caller once.
bool GlfwInput::take_exposed() {
  const bool was = exposed_;
  exposed_ = false;
  return was;
}

bool GlfwInput::take_activity() {
  const bool was = activity_;
  activity_ = false;
  return was;
}

// Queued key transitions go into io.KeysDown, indexed by GLFW key code, and queued characters to
// AddInputCharacter.
void GlfwInput::deliver() {
  ImGuiIO& io = ImGui::GetIO();
  keys_.deliver(std::span<bool>(io.KeysDown),
                [&io](char32_t c) { io.AddInputCharacter(static_cast<unsigned int>(c)); });
  // Modifier state follows the keys as delivered (the backend's own rule).
  const bool* down = io.KeysDown;
  // Left and right keys count as one modifier: either held makes it true.
  io.KeyCtrl = down[GLFW_KEY_LEFT_CONTROL] || down[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = down[GLFW_KEY_LEFT_SHIFT] || down[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = down[GLFW_KEY_LEFT_ALT] || down[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = down[GLFW_KEY_LEFT_SUPER] || down[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace velarion::shell
