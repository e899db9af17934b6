// What the program does when X takes its display or its window away: the take is stopped and
// finalized, one "Error: " line says why, and the process exits with status 1. Xlib is included
// here only (its None and Bool macros clash with other headers).
#include "display_loss.hpp"

#if defined(__APPLE__)

#include <cstdio>
#include <cstdlib>

namespace velarion {

// The window server going away ends the whole session there; there is no connection to lose.
DisplayLossGuard::DisplayLossGuard(app::RecorderApp& /*app*/, GLFWwindow* window)
    : window_(window) {}
DisplayLossGuard::~DisplayLossGuard() = default;
void DisplayLossGuard::watch_protocol_errors() {}
std::optional<std::string> DisplayLossGuard::window_lost() {
  return std::nullopt;
}
void DisplayLossGuard::end_session(const std::string& cause) {
  std::fprintf(stderr, "Error: %s\n", cause.c_str());
  std::_Exit(1);
}

}  // namespace velarion

#else

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/display_loss.hpp"

namespace velarion {

namespace {

std::atomic<app::RecorderApp*> g_app{nullptr};
std::thread::id g_ui_thread;
std::atomic<bool> g_handling{false};

// The window's connection, and the first protocol error on it not yet looked at. The handler
// may run on any thread that reads from a connection, so the fields are written once, before
// `g_error_state` says they are complete.
std::atomic<Display*> g_window_display{nullptr};
struct ProtocolError {
  unsigned char error_code = 0;
  unsigned char request_code = 0;
  unsigned char minor_code = 0;
  XID resource = 0;
};
ProtocolError g_error;
enum : int { kNoError, kWritingError, kErrorReady };
std::atomic<int> g_error_state{kNoError};
// Set on the UI thread while it asks the server whether the window still exists: the answer to
// that question may itself be an error, which is the answer and nothing to report.
thread_local bool t_probing = false;
thread_local bool t_probe_failed = false;

[[noreturn]] void exit_with_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Xlib must not get control back, and nothing else of the process needs to run.
  std::_Exit(1);
}

// Xlib's I/O error handler: the connection is unusable and the handler may not return.
extern "C" int on_display_lost(Display* display) {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  std::string cause = "lost the connection to the X display";
  if (name != nullptr && *name != '\0') cause += std::string(" ") + name;

  const bool on_ui_thread = std::this_thread::get_id() == g_ui_thread;
  if (g_handling.exchange(true)) {
    // Reported again while the first report is handled: from another thread, the first one
    // ends the process; on the same thread, the stop sequence itself ran into X.
    if (!on_ui_thread) {
      for (;;) ::pause();
    }
    exit_with_line("Error: " + cause);
  }
  // The recording belongs to the UI thread; any other thread could only race with it.
  app::RecorderApp* app = on_ui_thread ? g_app.load() : nullptr;
  exit_with_line(app != nullptr ? app::stop_after_display_loss(*app, cause) : "Error: " + cause);
}

// Xlib's protocol error handler. Xlib's default one prints the error and exits at once, which
// would abandon a take with its header a flush behind. This one only notes the error (it may
// make no request on the connection): the frame loop decides what it means. Errors on other
// connections (the screen-capture listing traps its own) change nothing here.
extern "C" int on_protocol_error(Display* display, XErrorEvent* event) {
  if (display != g_window_display.load(std::memory_order_acquire) || event == nullptr) return 0;
  if (t_probing) {
    t_probe_failed = true;
    return 0;
  }
  int expected = kNoError;
  if (g_error_state.compare_exchange_strong(expected, kWritingError, std::memory_order_acq_rel)) {
    g_error = {event->error_code, event->request_code, event->minor_code, event->resourceid};
    g_error_state.store(kErrorReady, std::memory_order_release);
  }
  return 0;
}

// "BadDrawable (invalid Pixmap or Window parameter) in X_ShmPutImage", as Xlib's own message
// names them. Makes requests: only outside the error handler.
std::string describe(Display* display, const ProtocolError& error) {
  char text[256] = {};
  XGetErrorText(display, error.error_code, text, sizeof text);
  std::string request = "request " + std::to_string(error.request_code);
  if (error.request_code < 128) {
    char name[128] = {};
    XGetErrorDatabaseText(display, "XRequest", std::to_string(error.request_code).c_str(),
                          request.c_str(), name, sizeof name);
    request = name;
  } else {
    // An extension's request: its name is found by its major opcode, and Xlib's database names
    // the request as EXTENSION.MINOR.
    int count = 0;
    char** extensions = XListExtensions(display, &count);
    for (int i = 0; extensions != nullptr && i < count; ++i) {
      int major = 0;
      int first_event = 0;
      int first_error = 0;
      if (XQueryExtension(display, extensions[i], &major, &first_event, &first_error) &&
          major == error.request_code) {
        const std::string key =
            std::string(extensions[i]) + "." + std::to_string(error.minor_code);
        const std::string fallback = std::string(extensions[i]) + " request " +
                                     std::to_string(error.minor_code);
        char name[128] = {};
        XGetErrorDatabaseText(display, "XRequest", key.c_str(), fallback.c_str(), name,
                              sizeof name);
        request = name;
        break;
      }
    }
    if (extensions != nullptr) XFreeExtensionList(extensions);
  }
  return std::string(text) + " in " + request;
}

}  // namespace

DisplayLossGuard::DisplayLossGuard(app::RecorderApp& app, GLFWwindow* window) : window_(window) {
  g_ui_thread = std::this_thread::get_id();
  g_app.store(&app);
  g_window_display.store(glfwGetX11Display(), std::memory_order_release);
  // A write to a dead connection must come back to Xlib as an error instead of killing the
  // process before the take is saved.
  std::signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(on_display_lost);
  watch_protocol_errors();
}

DisplayLossGuard::~DisplayLossGuard() {
  g_app.store(nullptr);
}

void DisplayLossGuard::watch_protocol_errors() {
  XSetErrorHandler(on_protocol_error);
}

std::optional<std::string> DisplayLossGuard::window_lost() {
  Display* display = g_window_display.load(std::memory_order_acquire);
  const Window window = glfwGetX11Window(window_);
  if (display == nullptr || window == 0) return std::nullopt;
  // Only an error costs a question to the server; a frame without one costs an atomic load.
  if (g_error_state.load(std::memory_order_acquire) != kErrorReady) return std::nullopt;
  const ProtocolError error = g_error;
  // The question runs through our handler whatever another library installed meanwhile.
  watch_protocol_errors();
  t_probing = true;
  t_probe_failed = false;
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(display, window, &attributes) != 0 && !t_probe_failed;
  t_probing = false;
  g_error_state.store(kNoError, std::memory_order_release);

  if (!exists) {
    return "the window was destroyed by another X client (X error " + describe(display, error) +
           ")";
  }
  if (!reported_ignored_) {
    // The window is still there: what failed was one request, and the next frames go on.
    std::fprintf(stderr, "Warning: X error %s (going on; later ones are not reported)\n",
                 describe(display, error).c_str());
    reported_ignored_ = true;
  }
  return std::nullopt;
}

void DisplayLossGuard::end_session(const std::string& cause) {
  g_handling.store(true);
  app::RecorderApp* app = g_app.load();
  exit_with_line(app != nullptr ? app::stop_after_display_loss(*app, cause) : "Error: " + cause);
}

}  // namespace velarion

#endif
