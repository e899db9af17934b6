#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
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

    // The red, green and blue bytes of pixel (x, y).
    const unsigned char* at(int x, int y) const {
      return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)) *
                  3];
    }
  };
  // The window's current pixels: those on the screen (a window may reach past its edge).
  std::optional<Image> capture(Window window);

  // A primary-button click at (x, y) in the window, the way a user's click arrives.
  void click(Window window, int x, int y);
  // Moves the pointer to (x, y) in the window, as a user's hand does.
  void move_pointer(Window window, int x, int y);
  // `times` quick taps of a key, every press and release sent back to back, so they all
  // reach the program between two of its frames.
  void tap_key(Window window, KeySym key, int times = 1);

 private:
  std::optional<Window> find_below(Window parent, const std::string& title);
  Display* display_ = nullptr;
};

// A top-level window of this process with a title and this process's id (_NET_WM_PID), as an
// application's window; destroyed with the object.
class OwnedWindow {
 public:
  OwnedWindow(XConnection& x, const std::string& title, int left, int top);
  ~OwnedWindow();
  OwnedWindow(const OwnedWindow&) = delete;
  OwnedWindow& operator=(const OwnedWindow&) = delete;

 private:
  Display* display_;
  Window window_;
};

// Sets the display's resource database (as xrdb does) for the object's lifetime, then puts the
// previous one back. Programs read it when they connect.
class ScopedResources {
 public:
  ScopedResources(XConnection& x, const std::string& resources);
  ~ScopedResources();
  ScopedResources(const ScopedResources&) = delete;
  ScopedResources& operator=(const ScopedResources&) = delete;

 private:
  Display* display_;
  std::optional<std::string> previous_;
};

// Writes a binary PPM (viewable, and convertible with ImageMagick).
bool write_ppm(const XConnection::Image& image, const std::string& path);

// Where a gui test keeps its screenshot called `name`: gui-<name>.ppm in the build folder.
std::string screenshot_path(const std::string& name);

// The window's pixels, also kept as the screenshot `name` for whoever reads a failure; an
// empty image (and a test failure) when the window cannot be captured or the file written.
XConnection::Image take_screenshot(XConnection& x, Window window, const std::string& name);

// Heights of the bands of rows that are mostly the plots' near-black background, top to
// bottom. Grid lines cross a plot in rows of their own, so dark rows separated by at most a
// few others belong to the same plot.
std::vector<int> dark_band_heights(const XConnection::Image& image);

}  // namespace velarion::testing
