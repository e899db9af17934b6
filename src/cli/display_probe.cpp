// Whether an X display is there for the screen-capture targets; in a file of its own so Xlib's
// macros (None, Bool, Status) stay out of everything else.
#include <cstdlib>
#include <expected>
#include <string>

#if !defined(__APPLE__)
#include <X11/Xlib.h>
#endif

#include "cli/sources.hpp"

namespace velarion::cli {

std::expected<void, std::string> screen_capture_available() {
#if defined(__APPLE__)
  return {};
#else
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("DISPLAY is not set"));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return std::unexpected("cannot open display '" + std::string(name) + "'");
  }
  XCloseDisplay(display);
  return {};
#endif
}

}  // namespace velarion::cli
