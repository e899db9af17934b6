// Ends the program cleanly when the window system connection is lost while it runs.
#pragma once

#include "app/recorder_app.hpp"

namespace velarion {

// While it exists, a lost X display (Xlib's I/O error path, which must not return) runs the
// stop sequence of a recording in progress on `app`, writes one "Error: ..." line to standard
// error and exits with status 1. After it is gone the same loss only writes the line and exits.
// Does nothing where the window system is not X.
class DisplayLossGuard {
 public:
  explicit DisplayLossGuard(app::RecorderApp& app);
  ~DisplayLossGuard();
  DisplayLossGuard(const DisplayLossGuard&) = delete;
  DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;
};

}  // namespace velarion
