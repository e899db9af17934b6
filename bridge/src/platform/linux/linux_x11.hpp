// What the X display the program runs on shows: its monitors and its top-level windows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velarion::bridge {

struct X11Monitor {
  std::uint32_t id = 0;  // the RandR output's id; the screen's number + 1 without RandR
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct X11Window {
  std::uint32_t id = 0;
  std::optional<std::string> title;  // UTF-8
  std::optional<pid_t> process_id;   // _NET_WM_PID
};

struct X11Snapshot {
  std::vector<X11Monitor> monitors;
  std::vector<X11Window> windows;
};

// A fresh look at the display named by DISPLAY; empty when no display can be reached.
X11Snapshot query_x11_display();

}  // namespace velarion::bridge
