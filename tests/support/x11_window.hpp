#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velarion::testing {

// A connection to the test display, closed on destruction.
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // The first window (depth-first from the root) whose WM_NAME is exactly `title`.
  std::optional<Window> find_window(const std::string& title);
  std::optional<Window> wait_for_window(const std::string& title,
                                        std::chrono::milliseconds timeout);
  // Asks the window to close the way a window manager's close button does.
  bool request_close(Window window);

  struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows top to bottom
  };
  // The window's current pixels.
  std::optional<Image> capture(Window window);

 private:
  std::optional<Window> find_below(Window parent, const std::string& title);
  Display* display_ = nullptr;
};

// Writes a binary PPM (viewable, and convertible with ImageMagick).
bool write_ppm(const XConnection::Image& image, const std::string& path);

}  // namespace velarion::testing
