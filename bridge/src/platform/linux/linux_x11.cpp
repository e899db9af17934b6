/*
 * Reads the X server named by DISPLAY into a snapshot of its monitors and top-level windows, over
 * a connection opened and closed within one query_x11_display call. Monitors come from RandR
 * outputs that are connected and drive a CRTC of nonzero size; without any, each screen as a whole
 * is one monitor. Windows come from the root's _NET_CLIENT_LIST, or from the root's titled
 * children when that list is missing, and each gets a title and a _NET_WM_PID. All reads run under
 * an ErrorTrap, so a window destroyed mid-read gives absent fields instead of ending the process.
 */
#include "linux_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <mutex>

namespace velarion::bridge {
namespace {

// Windows may vanish while they are being read; Xlib's default handler would end the process.
// While a query runs, errors on its own connection are ignored; errors on any other connection
// of the program go to whatever handler was installed before.
class ErrorTrap {
 public:
  // The mutex is taken first and held for the trap's whole life, so two threads querying at once
  // never overwrite each other's trapped display or saved previous handler. The display is
  // published before the handler is installed, so the handler never sees a stale one.
  explicit ErrorTrap(Display* display) : lock_(mutex()) {
    trapped().store(display, std::memory_order_release);
    previous() = XSetErrorHandler(&ErrorTrap::handle);
  }
  // The previous handler is restored before the display is cleared, and lock_ is released only
  // after this body runs, so the next trap cannot start halfway through.
  ~ErrorTrap() {
    XSetErrorHandler(previous());
    trapped().store(nullptr, std::memory_order_release);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::atomic<Display*>& trapped() {
    static std::atomic<Display*> instance{nullptr};
    return instance;
  }
  static XErrorHandler& previous() {
    static XErrorHandler instance = nullptr;
    return instance;
  }
  // Returning 0 drops the error for the trapped connection; without a previous handler, errors on
  // other connections are dropped too.
  static int handle(Display* display, XErrorEvent* event) {
    if (display == trapped().load(std::memory_order_acquire)) return 0;
    const XErrorHandler chained = previous();
    return chained != nullptr ? chained(display, event) : 0;
  }

  std::lock_guard<std::mutex> lock_;
};

struct Atoms {
  Atom net_client_list;
  Atom net_wm_name;
  Atom net_wm_pid;
  Atom utf8_string;
};

// A property's raw items, or nothing when the window lacks it (or has it in another type).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data != nullptr) XFree(data);
  }
};

// The length argument counts 32-bit units, so one request asks for up to 2^24 of them. A property
// stored under another type comes back with a different out.type, and that counts as absent.
bool read_property(Display* display, Window window, Atom name, Atom type, Property& out) {
  unsigned long remaining = 0;
  const int status = XGetWindowProperty(display, window, name, 0, 1L << 24, False, type, &out.type,
                                        &out.format, &out.count, &remaining, &out.data);
  return status == Success && out.data != nullptr && out.type == type;
}

// Each byte of 0x80 or above becomes two UTF-8 bytes. Example: 0xE9 gives 0xC0 | (0xE9 >> 6) =
// 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9. Bytes below 0x80 are copied unchanged.
std::string latin1_to_utf8(const unsigned char* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// _NET_WM_NAME (UTF-8) when set, else WM_NAME in whatever encoding it was stored.
std::optional<std::string> window_title(Display* display, Window window, const Atoms& atoms) {
  {
    Property name;
    if (read_property(display, window, atoms.net_wm_name, atoms.utf8_string, name) &&
        name.format == 8) {
      return std::string(reinterpret_cast<const char*>(name.data), name.count);
    }
  }
  XTextProperty text{};
  if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return std::nullopt;
  std::optional<std::string> title;
  // XA_STRING text is Latin-1, so it is converted byte by byte instead of going through the
  // locale.
  if (text.encoding == XA_STRING && text.format == 8) {
    title = latin1_to_utf8(text.value, text.nitems);
  } else if (text.encoding == atoms.utf8_string && text.format == 8) {
    title = std::string(reinterpret_cast<const char*>(text.value), text.nitems);
  } else {
    char** list = nullptr;
    int count = 0;
    // The conversion returns Success, a positive count of characters it could not convert, or a
    // negative error. Only a negative result is treated as failure, and only the first string of
    // the list is kept.
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && count > 0 &&
        list != nullptr) {
      title = std::string(list[0]);
    }
    if (list != nullptr) XFreeStringList(list);
  }
  // Runs on every path once XGetWMName has succeeded, whichever branch produced the title.
  XFree(text.value);
  return title;
}

std::optional<pid_t> window_process_id(Display* display, Window window, const Atoms& atoms) {
  Property pid;
  if (!read_property(display, window, atoms.net_wm_pid, XA_CARDINAL, pid) || pid.format != 32 ||
      pid.count < 1) {
    return std::nullopt;
  }
  // Format-32 items come as longs.
  const long value = *reinterpret_cast<const long*>(pid.data);
  // Zero and negative values name no process and are treated as absent.
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The windows a window manager lists as its clients, or the root's children that carry a title
// when no manager keeps that list.
std::vector<Window> top_level_windows(Display* display, Window root, const Atoms& atoms) {
  std::vector<Window> windows;
  {
    Property clients;
    if (read_property(display, root, atoms.net_client_list, XA_WINDOW, clients) &&
        clients.format == 32) {
      // A format-32 property arrives as an array of longs, one window id per item, so ids are read
      // at long width.
      const auto* ids = reinterpret_cast<const long*>(clients.data);
      for (unsigned long i = 0; i < clients.count; ++i) {
        windows.push_back(static_cast<Window>(ids[i]));
      }
      return windows;
    }
  }
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // If the tree cannot be read, the result is empty. A child whose title is missing or empty is
  // skipped.
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) return windows;
  for (unsigned int i = 0; i < count; ++i) {
    const auto title = window_title(display, children[i], atoms);
    if (title && !title->empty()) windows.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return windows;
}

std::vector<X11Monitor> screen_monitors(Display* display, int screen, bool randr) {
  std::vector<X11Monitor> monitors;
  const Window root = RootWindow(display, screen);
  if (randr) {
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
      for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (output == nullptr) continue;
        // Only outputs that are connected and driving a CRTC are shown. Disconnected outputs, and
        // connected ones with no CRTC, are skipped.
        if (output->connection == RR_Connected && output->crtc != None) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
            // A CRTC with zero width or height is not offered.
            if (crtc->width > 0 && crtc->height > 0) {
              monitors.push_back(
                  {static_cast<std::uint32_t>(resources->outputs[i]), crtc->width, crtc->height});
            }
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(output);
      }
      XRRFreeScreenResources(resources);
    }
  }
  // Numbering starts at screen + 1, so screen 0 gets id 1 and the id is never 0.
  if (monitors.empty()) {
    // No RandR (or no active output): the screen as a whole is the monitor.
    monitors.push_back({static_cast<std::uint32_t>(screen + 1),
                        static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                        static_cast<std::uint32_t>(DisplayHeight(display, screen))});
  }
  return monitors;
}

}  // namespace

X11Snapshot query_x11_display() {
  X11Snapshot snapshot;
  Display* display = XOpenDisplay(nullptr);
  // Without a reachable display, the snapshot has no monitors and no windows.
  if (display == nullptr) return snapshot;
  {
    const ErrorTrap trap(display);
    // With only_if_exists False, each atom is created if the server lacks it, so every field holds
    // a usable atom.
    const Atoms atoms{
        .net_client_list = XInternAtom(display, "_NET_CLIENT_LIST", False),
        .net_wm_name = XInternAtom(display, "_NET_WM_NAME", False),
        .net_wm_pid = XInternAtom(display, "_NET_WM_PID", False),
        .utf8_string = XInternAtom(display, "UTF8_STRING", False),
    };
    int event_base = 0;
    int error_base = 0;
    // RandR is checked once per connection and the result is passed to every screen.
    const bool randr = XRRQueryExtension(display, &event_base, &error_base) != 0;
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
      for (const auto& monitor : screen_monitors(display, screen, randr)) {
        snapshot.monitors.push_back(monitor);
      }
      for (const Window window : top_level_windows(display, RootWindow(display, screen), atoms)) {
        // The X window id is narrowed to 32 bits. Title and process id are read separately, so one
        // can be present while the other is not.
        snapshot.windows.push_back({static_cast<std::uint32_t>(window),
                                    window_title(display, window, atoms),
                                    window_process_id(display, window, atoms)});
      }
    }
    XSync(display, False);  // errors of the last requests still reach the trap
  }
  // The trap's block has ended by now, so the handler is restored and the mutex is free before the
  // connection closes.
  XCloseDisplay(display);
  return snapshot;
}

}  // namespace velarion::bridge
