// A test's own X connection: finding, capturing, clicking and typing into windows.
// GoogleTest before Xlib, whose macros (None, Bool, …) break its templates.
#include <gtest/gtest.h>

#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace velarion::testing {

// XOpenDisplay(nullptr) connects to the display named by the DISPLAY environment variable; when
// that fails display_ stays null, ok() reports false, and find_window, wait_for_window,
// request_close and capture return early without touching Xlib.
XConnection::XConnection() : display_(XOpenDisplay(nullptr)) {}

// Only a connection that actually opened is closed, so a failed XOpenDisplay never reaches
// XCloseDisplay.
XConnection::~XConnection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Pre-order search: each child's own WM_NAME is compared before its descendants are searched, and
// the loop ends at the first match. A failed XQueryTree, for instance on a window that has just
// gone away, yields nullopt for that subtree only.
std::optional<Window> XConnection::find_below(Window parent, const std::string& title) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, parent, &root_return, &parent_return, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    // XFetchName can succeed and still give no name, so both the status and the pointer are
    // checked before the exact comparison; the name is freed whether or not it matched.
    if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    // The recursion runs only when this child did not match, which keeps the first match in search
    // order.
    if (!found) found = find_below(children[i], title);
  }
  // Xlib allocates the children array, and it is freed on both the found and the not-found paths.
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<Window> XConnection::find_window(const std::string& title) {
  if (!ok()) return std::nullopt;
  return find_below(DefaultRootWindow(display_), title);
}

// Polls every 100 ms until the deadline. A zero or negative timeout returns nullopt without
// searching even once, because the first clock reading is already at or past the deadline.
std::optional<Window> XConnection::wait_for_window(const std::string& title,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = find_window(title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Builds the WM_PROTOCOLS client message with WM_DELETE_WINDOW in the first data word and
// CurrentTime in the second. Format 32 makes the receiver read data.l as 32-bit values. An empty
// event mask delivers the event to the client that created the window. The result only says the
// request was sent, not that the window closed.
bool XConnection::request_close(Window window) {
  if (!ok()) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display_, window, False, NoEventMask, &event);
  // Flushing sends the request now, before the caller starts waiting for the window to disappear.
  XFlush(display_);
  return sent != 0;
}

std::optional<XConnection::Image> XConnection::capture(Window window) {
  if (!ok()) return std::nullopt;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
  // Only what lies on the screen can be read.
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  // The window's origin is translated to root coordinates so its size can be cut at the screen's
  // right and bottom edges. Example: a 120-pixel-wide window at root x 1900 on a 1920-pixel screen
  // is read as min(120, 1920 - 1900) = 20 pixels wide.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &root_x, &root_y,
                        &child);
  const int screen = DefaultScreen(display_);
  const int width = std::min(attributes.width, DisplayWidth(display_, screen) - root_x);
  const int height = std::min(attributes.height, DisplayHeight(display_, screen) - root_y);
  // A window lying wholly past the right or bottom edge of the screen gives a zero or negative
  // size and returns nullopt.
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* ximage = XGetImage(display_, window, 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (ximage == nullptr) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                   3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // After masking, red is shifted down from bits 16–23 and green from bits 8–15, while blue is
      // used as it is, so each channel becomes one byte.
      const unsigned long pixel = XGetPixel(ximage, x, y);
      // Uses the same row-major, three-bytes-a-pixel index as Image::at.
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                              static_cast<std::size_t>(x)) *
                             3;
      image.rgb[at] = static_cast<unsigned char>((pixel & ximage->red_mask) >> 16);
      image.rgb[at + 1] = static_cast<unsigned char>((pixel & ximage->green_mask) >> 8);
      image.rgb[at + 2] = static_cast<unsigned char>(pixel & ximage->blue_mask);
    }
  }
  // The XImage and its pixel data are released only after every pixel has been copied into
  // image.rgb.
  XDestroyImage(ximage);
  return image;
}

// The pointer is warped to (x, y) first, with a 200 ms pause, so the window already holds the
// pointer when the synthetic press and release arrive. Each button event is then flushed and
// followed by a 100 ms pause.
void XConnection::click(Window window, int x, int y) {
  XWarpPointer(display_, None, window, 0, 0, 0, 0, x, y);
  XFlush(display_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display_);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    // An X event's state describes the moment before the event, so the release reports Button1 as
    // held and the press reports no button.
    event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    XSendEvent(display_, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
               &event);
    XFlush(display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Unlike click, this returns straight after the flush and does not wait for the motion to be
// delivered.
void XConnection::move_pointer(Window window, int x, int y) {
  XWarpPointer(display_, None, window, 0, 0, 0, 0, x, y);
  XFlush(display_);
}

void XConnection::tap_key(Window window, KeySym key, int times) {
  // Distinct, increasing times: a window system drops a press that repeats the time of the
  // previous press of the same key.
  static Time time = 1000;
  // The keycode comes from the display's current keyboard mapping. Every event is queued first and
  // all are flushed together at the end, so the whole burst leaves at once; a times of zero or
  // less sends nothing.
  const KeyCode code = XKeysymToKeycode(display_, key);
  for (int i = 0; i < times; ++i) {
    for (int type : {KeyPress, KeyRelease}) {
      XEvent event{};
      event.xkey.type = type;
      event.xkey.window = window;
      event.xkey.root = DefaultRootWindow(display_);
      event.xkey.time = ++time;
      event.xkey.x = 1;
      event.xkey.y = 1;
      event.xkey.keycode = code;
      event.xkey.same_screen = True;
      XSendEvent(display_, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
  }
  XFlush(display_);
}

// Creates a 120×80, borderless, black top-level window at (left, top) on the connection's display,
// so the XConnection must outlive this object. Xlib reads format-32 property data as longs, which
// is why the pid is stored in a long. XSync makes sure the name, the property and the map request
// have been processed before the constructor returns.
OwnedWindow::OwnedWindow(XConnection& x, const std::string& title, int left, int top)
    : display_(x.display()),
      window_(XCreateSimpleWindow(display_, DefaultRootWindow(display_), left, top, 120, 80, 0, 0,
                                  BlackPixel(display_, DefaultScreen(display_)))) {
  XStoreName(display_, window_, title.c_str());
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display_, window_);
  XSync(display_, False);
}

// Syncing makes the window's destruction complete before the next test step looks for windows.
OwnedWindow::~OwnedWindow() {
  XDestroyWindow(display_, window_);
  XSync(display_, False);
}

ScopedResources::ScopedResources(XConnection& x, const std::string& resources)
    : display_(x.display()) {
  const Window root = DefaultRootWindow(display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length argument counts 32-bit units, so 1 << 20 asks for up to 4 MiB of the property. A
  // property that is missing or not of type STRING leaves previous_ empty.
  if (XGetWindowProperty(display_, root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // With format 8, count is a byte count, so the string is built from an explicit length and
    // does not depend on a terminating NUL.
    if (type == XA_STRING) previous_ = std::string(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  // Replaces the whole database with the new text; programs that connect after this point read it.
  XChangeProperty(display_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(display_, False);
}

ScopedResources::~ScopedResources() {
  const Window root = DefaultRootWindow(display_);
  // Puts back the text that was saved, or deletes the property if none existed before, so the root
  // window ends up as it was.
  if (previous_) {
    XChangeProperty(display_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(previous_->data()),
                    static_cast<int>(previous_->size()));
  } else {
    XDeleteProperty(display_, root, XA_RESOURCE_MANAGER);
  }
  XSync(display_, False);
}

// A P6 header (width, height, maximum value 255) followed by the raw RGB rows. The result is false
// when the file cannot be opened, when fewer bytes are written than the image holds, or when
// fclose fails; fclose still runs after a short write.
bool write_ppm(const XConnection::Image& image, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
  const bool ok = std::fwrite(image.rgb.data(), 1, image.rgb.size(), f) == image.rgb.size();
  return std::fclose(f) == 0 && ok;
}

std::string screenshot_path(const std::string& name) {
  // VELARION_BINARY_DIR must be defined by the build as a string literal.
  return std::string(VELARION_BINARY_DIR) + "/gui-" + name + ".ppm";
}

// A capture that fails records a non-fatal failure and returns a 0×0 image. A failed write also
// records a failure, but the captured image is still returned.
XConnection::Image take_screenshot(XConnection& x, Window window, const std::string& name) {
  auto image = x.capture(window);
  EXPECT_TRUE(image.has_value()) << "cannot capture the window for " << name;
  if (!image) return {};
  EXPECT_TRUE(write_ppm(*image, screenshot_path(name))) << screenshot_path(name);
  return *image;
}

// A row counts as dark when at least width * 6 / 10 of its pixels (72 of 120, for example) have
// every channel at 4 or below. A band ends when the next dark row comes more than kMaxGap + 1 rows
// after the last dark one. Example: dark rows 10–19 and 23–30 give one band of 21, because 23 - 19
// = 4; dark rows 10–19 and 24–30 give bands of 10 and 7. Light rows after a band's last dark row
// are not counted, and an empty image gives no bands.
std::vector<int> dark_band_heights(const XConnection::Image& image) {
  constexpr int kMaxGap = 3;
  std::vector<int> bands;
  int band_start = -1;
  int last_dark = -1;
  for (int y = 0; y < image.height; ++y) {
    int dark = 0;
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = image.at(x, y);
      if (p[0] <= 4 && p[1] <= 4 && p[2] <= 4) ++dark;
    }
    if (dark < image.width * 6 / 10) continue;
    if (band_start >= 0 && y - last_dark > kMaxGap + 1) {
      bands.push_back(last_dark - band_start + 1);
      band_start = -1;
    }
    if (band_start < 0) band_start = y;
    last_dark = y;
  }
  if (band_start >= 0) bands.push_back(last_dark - band_start + 1);
  return bands;
}

}  // namespace velarion::testing
