// Ends the program cleanly when the window system connection is lost while it runs, or when the
// window is taken away (a protocol error for a window another client destroyed).
#pragma once

#include <optional>
#include <string>

#include "app/recorder_app.hpp"

struct GLFWwindow;

namespace velarion {

// While it exists, a lost X display (Xlib's I/O error path, which must not return) runs the
// stop sequence of a recording in progress on `app`, writes one "Error: ..." line to standard
// error and exits with status 1. After it is gone the same loss only writes the line and exits.
// X protocol errors no longer end the process inside Xlib: they are noted, and the frame loop
// asks window_lost() what became of the window. Does nothing where the window system is not X.
class DisplayLossGuard {
 public:
  DisplayLossGuard(app::RecorderApp& app, GLFWwindow* window);
  ~DisplayLossGuard();
  DisplayLossGuard(const DisplayLossGuard&) = delete;
  DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;

  // Installs the protocol error handler again where a library put another one in its place
  // (GLFW sets Xlib's default back after each of its own guarded calls). Called every frame.
  void watch_protocol_errors();
  // After a protocol error on the window's connection: whether the window still exists. Nothing
  // while it does (an error about something else is reported once on standard error and the
  // program goes on); when it is gone, why, for the "Error: " line. Every frame asks the window
  // its size, which fails once it is gone, so a destroyed window is found also while idle.
  std::optional<std::string> window_lost();
  // Stops a recording in progress the normal way, writes the one "Error: " line for `cause`
  // and exits with status 1 (no frame can be drawn once the window is gone).
  [[noreturn]] void end_session(const std::string& cause);

 private:
  GLFWwindow* window_;
  bool reported_ignored_ = false;
};

}  // namespace velarion
