#include "display_loss.hpp"

#if defined(__APPLE__)

namespace velarion {

// The window server going away ends the whole session there; there is no connection to lose.
DisplayLossGuard::DisplayLossGuard(app::RecorderApp& /*app*/) {}
DisplayLossGuard::~DisplayLossGuard() = default;

}  // namespace velarion

#else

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

}  // namespace

DisplayLossGuard::DisplayLossGuard(app::RecorderApp& app) {
  g_ui_thread = std::this_thread::get_id();
  g_app.store(&app);
  // A write to a dead connection must come back to Xlib as an error instead of killing the
  // process before the take is saved.
  std::signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(on_display_lost);
}

DisplayLossGuard::~DisplayLossGuard() {
  g_app.store(nullptr);
}

}  // namespace velarion

#endif
