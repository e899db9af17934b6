// Measures how many frames a second the program draws, from outside: it starts the program
// on the current X display, optionally starts a recording, and counts the redraws of the
// program's window through the X Damage extension over a measuring period, and the CPU time
// the whole program took meanwhile.
//
//   velarion_frame_rate [--program PATH] [--seconds N] [--idle] [--start X,Y]
//
// --start clicks at those window coordinates instead of where the panel puts "Start
// Recording" (for a build whose panel is laid out differently).
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "panel_layout.hpp"
#include "proc_stats.hpp"
#include "temp_dir.hpp"
#include "x11_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velarion::testing::XConnection;

struct Options {
  std::string program = VELARION_PROGRAM;
  double seconds = 10.0;
  bool idle = false;
  std::optional<std::pair<int, int>> start;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--program" && has_value) {
      // The program starts in a folder of its own, so a relative path is made absolute here.
      options.program = std::filesystem::absolute(argv[++i]).string();
    } else if (arg == "--seconds" && has_value) {
      options.seconds = std::atof(argv[++i]);
    } else if (arg == "--idle") {
      options.idle = true;
    } else if (arg == "--start" && has_value) {
      int x = 0;
      int y = 0;
      if (std::sscanf(argv[++i], "%d,%d", &x, &y) != 2) return std::nullopt;
      options.start = {x, y};
    } else {
      return std::nullopt;
    }
  }
  if (!(options.seconds > 0.0)) return std::nullopt;
  return options;
}

// Frames drawn into the window while it is watched. One frame's picture may reach the server
// in more than one request; reports less than this far apart (server time) are one frame.
class FrameCounter {
 public:
  FrameCounter(Display* display, Window window, int event_base)
      : display_(display),
        event_base_(event_base),
        damage_(XDamageCreate(display, window, XDamageReportNonEmpty)) {
    XSync(display_, False);
  }
  ~FrameCounter() { XDamageDestroy(display_, damage_); }

  // Counts frames until `seconds` have passed; returns the frame start times (server ms).
  std::vector<Time> count(double seconds) {
    std::vector<Time> frames;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // Damage from before the measurement does not count.
    drain(nullptr);
    while (Clock::now() < end) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      drain(&frames);
    }
    return frames;
  }

 private:
  static constexpr Time kSameFrameMs = 4;

  void drain(std::vector<Time>* frames) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != event_base_ + XDamageNotify) continue;
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      XDamageSubtract(display_, damage_, None, None);
      if (frames != nullptr && (frames->empty() || notify.timestamp - last_ > kSameFrameMs)) {
        frames->push_back(notify.timestamp);
      }
      last_ = notify.timestamp;
    }
  }

  Display* display_;
  int event_base_;
  Damage damage_;
  Time last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--program PATH] [--seconds N] [--idle] [--start X,Y]\n",
                 argv[0]);
    return 2;
  }
  XConnection x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X display at '%s'\n", std::getenv("DISPLAY"));
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  if (!XDamageQueryExtension(x.display(), &event_base, &error_base)) {
    std::fprintf(stderr, "the X server has no Damage extension\n");
    return 1;
  }

  velarion::testing::TempDir dir;
  velarion::testing::ChildProcess program({options->program}, dir.path().string(), {},
                                          dir.file("stdout.txt"), dir.file("stderr.txt"));
  const auto window = x.wait_for_window("Velarion", 30s);
  if (!window) {
    std::fprintf(stderr, "the program's window did not appear:\n%s",
                 velarion::testing::read_text_file(dir.file("stderr.txt")).c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);

  if (!options->idle) {
    std::pair<int, int> at;
    if (options->start) {
      at = *options->start;
    } else {
      XWindowAttributes attributes{};
      XGetWindowAttributes(x.display(), *window, &attributes);
      const velarion::testing::PanelLayout layout(
          static_cast<float>(attributes.width), static_cast<float>(attributes.height), {"Device"});
      const auto start = layout.widget("button:Start Recording");
      if (!start) {
        std::fprintf(stderr, "no Start Recording button in the layout\n");
        return 1;
      }
      at = {start->x(), start->y()};
    }
    const std::string take = dir.file("recorded_rf64_auto.wav");
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(take); ++attempt) {
      x.click(*window, at.first, at.second);
      std::this_thread::sleep_for(500ms);
    }
    if (!std::filesystem::exists(take)) {
      std::fprintf(stderr, "the recording did not start\n");
      return 1;
    }
  }
  // Let the recording's views fill before measuring.
  std::this_thread::sleep_for(2s);

  std::vector<Time> frames;
  const double cpu_before = velarion::bench::process_cpu_seconds(program.pid());
  const auto measure_start = Clock::now();
  {
    FrameCounter counter(x.display(), *window, event_base);
    frames = counter.count(options->seconds);
  }
  const double cpu = velarion::bench::process_cpu_seconds(program.pid()) - cpu_before;
  const double measured = std::chrono::duration<double>(Clock::now() - measure_start).count();
  x.request_close(*window);
  program.wait(30s);

  const char* what = options->idle ? "idle" : "recording";
  if (frames.size() < 2) {
    // An idle window may rightly draw nothing at all.
    std::printf("%s: %zu frames in %.1f s; program CPU %.4f CPU-s/s\n", what, frames.size(),
                measured, cpu / measured);
    return options->idle ? 0 : 1;
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    gaps.push_back(static_cast<double>(frames[i] - frames[i - 1]));
  }
  std::sort(gaps.begin(), gaps.end());
  const double span_ms = static_cast<double>(frames.back() - frames.front());
  const double fps = static_cast<double>(frames.size() - 1) / (span_ms / 1000.0);
  std::printf(
      "%s: %zu frames in %.1f s: %.2f frames a second; frame interval median %.0f ms, "
      "5th %.0f ms, 95th %.0f ms, longest %.0f ms; program CPU %.4f CPU-s/s\n",
      what, frames.size(), span_ms / 1000.0, fps, gaps[gaps.size() / 2], gaps[gaps.size() / 20],
      gaps[gaps.size() * 19 / 20], gaps.back(), cpu / measured);
  return 0;
}
