#include "x11_window.hpp"

#include <X11/Xutil.h>

#include <cstdio>
#include <thread>

namespace velarion::testing {

XConnection::XConnection() : display_(XOpenDisplay(nullptr)) {}

XConnection::~XConnection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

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
    if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_below(children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<Window> XConnection::find_window(const std::string& title) {
  if (!ok()) return std::nullopt;
  return find_below(DefaultRootWindow(display_), title);
}

std::optional<Window> XConnection::wait_for_window(const std::string& title,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto w = find_window(title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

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
  XFlush(display_);
  return sent != 0;
}

std::optional<XConnection::Image> XConnection::capture(Window window) {
  if (!ok()) return std::nullopt;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
  XImage* ximage = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (ximage == nullptr) return std::nullopt;
  Image image;
  image.width = attributes.width;
  image.height = attributes.height;
  image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                   3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned long pixel = XGetPixel(ximage, x, y);
      const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                              static_cast<std::size_t>(x)) *
                             3;
      image.rgb[at] = static_cast<unsigned char>((pixel & ximage->red_mask) >> 16);
      image.rgb[at + 1] = static_cast<unsigned char>((pixel & ximage->green_mask) >> 8);
      image.rgb[at + 2] = static_cast<unsigned char>(pixel & ximage->blue_mask);
    }
  }
  XDestroyImage(ximage);
  return image;
}

bool write_ppm(const XConnection::Image& image, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
  const bool ok = std::fwrite(image.rgb.data(), 1, image.rgb.size(), f) == image.rgb.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace velarion::testing
