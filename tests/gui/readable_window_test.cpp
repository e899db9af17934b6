// The real program under Xvfb, read from screenshots: names drawn with their real glyphs,
// same-named entries each selectable, quick key taps not lost, the display's scale honoured,
// and the built-in font with one warning when the system has no fonts.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "child_process.hpp"
#include "linux_capture_tools.hpp"
#include "panel_layout.hpp"
#include "temp_dir.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Image = XConnection::Image;

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kTimes = "\xC3\x97";

struct Program {
  explicit Program(const TempDir& dir, std::map<std::string, std::optional<std::string>> env = {})
      : out(dir.file("stdout.txt")),
        err(dir.file("stderr.txt")),
        process({VELARION_PROGRAM}, dir.path().string(), env, out, err) {}
  std::string out;
  std::string err;
  ChildProcess process;
};

// Text is drawn white; backgrounds are dark or blue, whose red channel stays low.
bool ink(const Image& image, int x, int y) {
  const unsigned char* p = image.at(x, y);
  return std::min({p[0], p[1], p[2]}) >= 128;
}

// The glyph cell of one character of a text drawn at (left, top): columns [x0, x1), rows
// [top, top + font size).
struct Cell {
  int x0;
  int x1;
  int y0;
  int y1;
};

Cell glyph_cell(const PanelLayout& layout, float left, float top, const std::string& before,
                const std::string& glyph) {
  const float x = std::floor(left) + layout.text_width(before);
  return {static_cast<int>(std::ceil(x)),
          static_cast<int>(std::floor(x + layout.text_width(glyph))),
          static_cast<int>(std::floor(top)),
          static_cast<int>(std::floor(top)) + static_cast<int>(std::ceil(layout.font_size()))};
}

// The cell's ink as rows of '#' and '.', for failure messages.
std::string ink_map(const Image& image, const Cell& c) {
  std::string out;
  for (int y = c.y0; y < c.y1; ++y) {
    out += '\n';
    for (int x = c.x0; x < c.x1; ++x) out += ink(image, x, y) ? '#' : '.';
  }
  return out;
}

// An em dash: one thin horizontal bar across most of its cell, at mid-height ("?" or the
// replacement diamond cover many rows).
bool looks_like_em_dash(const Image& image, const Cell& c) {
  std::vector<int> rows;
  int widest = 0;
  for (int y = c.y0; y < c.y1; ++y) {
    int run = 0;
    bool any = false;
    for (int x = c.x0; x < c.x1; ++x) {
      if (ink(image, x, y)) {
        any = true;
        widest = std::max(widest, ++run);
      } else {
        run = 0;
      }
    }
    if (any) rows.push_back(y - c.y0);
  }
  const int height = c.y1 - c.y0;
  return !rows.empty() && rows.size() <= 2 &&
         rows.back() - rows.front() + 1 == static_cast<int>(rows.size()) &&
         rows.front() * 3 >= height && rows.back() * 4 <= height * 3 &&
         widest * 10 >= (c.x1 - c.x0) * 7;
}

// A multiplication sign: an X, inked at its centre and its four corners, empty in the middle
// of its top edge and of its left edge.
bool looks_like_times(const Image& image, const Cell& c) {
  int left = c.x1;
  int right = c.x0 - 1;
  int top = c.y1;
  int bottom = c.y0 - 1;
  for (int y = c.y0; y < c.y1; ++y) {
    for (int x = c.x0; x < c.x1; ++x) {
      if (!ink(image, x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  const int w = right - left + 1;
  const int h = bottom - top + 1;
  if (w < 4 || h < 4 || w * 10 < h * 6 || w * 6 > h * 10) return false;
  const auto any_ink = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (ink(image, x, y)) return true;
      }
    }
    return false;
  };
  const int cx = (left + right) / 2;
  const int cy = (top + bottom) / 2;
  return any_ink(cx - 1, cy - 1, cx + 1, cy + 1) && any_ink(left, top, left + 1, top + 1) &&
         any_ink(right - 1, top, right, top + 1) && any_ink(left, bottom - 1, left + 1, bottom) &&
         any_ink(right - 1, bottom - 1, right, bottom) && !ink(image, cx, top) &&
         !ink(image, left, cy);
}

// Two rows whose text is drawn alike (the popup lets a little of the panel beneath show
// through, so compare the ink, not the exact colours).
bool same_ink(const Image& image, const Box& a, const Box& b) {
  const int w = static_cast<int>(a.right - a.left);
  const int h = static_cast<int>(a.bottom - a.top);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (ink(image, static_cast<int>(a.left) + x, static_cast<int>(a.top) + y) !=
          ink(image, static_cast<int>(b.left) + x, static_cast<int>(b.top) + y)) {
        return false;
      }
    }
  }
  return true;
}

bool has_ink(const Image& image, const Box& box) {
  for (int y = static_cast<int>(box.top); y < static_cast<int>(box.bottom); ++y) {
    for (int x = static_cast<int>(box.left); x < static_cast<int>(box.right); ++x) {
      if (ink(image, x, y)) return true;
    }
  }
  return false;
}

// A selected entry's row is tinted blue; look at its left margin, where no text is.
bool tinted(const Image& image, const Box& entry) {
  const unsigned char* p = image.at(static_cast<int>(entry.left) + 2, entry.y());
  return p[2] > p[0] + 30;
}

std::string own_command_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

class RunningProgram : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    ASSERT_TRUE(x.ok());
    program.emplace(dir, std::move(env));
    window = x.wait_for_window("Velarion", 30s);
    ASSERT_TRUE(window.has_value()) << read_text_file(program->err);
    std::this_thread::sleep_for(1s);
  }

  Image shot(const std::string& name) { return take_screenshot(x, *window, name); }

  void close_and_expect_clean_exit() {
    ASSERT_TRUE(x.request_close(*window));
    auto status = program->process.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not exit after the close request";
    EXPECT_EQ(*status, 0) << read_text_file(program->err);
  }

  TempDir dir;
  XConnection x;
  std::optional<Program> program;
  std::optional<Window> window;
};

// Screen-capture targets: "[Display] ... (W×H)" and "[Window] owner — title". Two windows of
// this process with one title are listed under one name.
TEST_F(RunningProgram, TargetNamesShowTheirGlyphsAndTheSecondOfTwoSameNamedEntriesIsChosen) {
  ASSERT_TRUE(x.ok());
  OwnedWindow first(x, "Twin", 1500, 900);
  OwnedWindow second(x, "Twin", 1640, 900);
  start();
  Image image = shot("readable-start");
  const float width = static_cast<float>(image.width);
  const float height = static_cast<float>(image.height);

  // Switch the backend to screen capture: its combo box's second entry.
  {
    PanelLayout layout(width, height, {"Device"});
    const auto entries = layout.open_entries("backend_combo");
    ASSERT_EQ(entries.size(), 2u);
    const auto combo = layout.widget("combo:backend_combo");
    ASSERT_TRUE(combo.has_value());
    x.click(*window, combo->x(), combo->y());
    std::this_thread::sleep_for(300ms);
    x.click(*window, entries[1].x(), entries[1].y());
    std::this_thread::sleep_for(1500ms);
  }
  // What the program has just listed.
  auto targets = list_capture_targets();
  ASSERT_TRUE(targets.has_value()) << targets.error();
  std::vector<std::string> names;
  for (const auto& t : *targets) names.push_back(t.name);
  ASSERT_FALSE(names.empty());
  ASSERT_TRUE(names.front().starts_with("[Display] ")) << names.front();
  const std::string twin = "[Window] " + own_command_name() + " " + kEmDash + " Twin";
  ASSERT_EQ(std::count(names.begin(), names.end(), twin), 2) << "no two windows named " << twin;

  PanelLayout layout(width, height, names, backend::BackendChoice::ScreenCaptureKit);
  const auto combo = layout.widget("combo:device_combo");
  ASSERT_TRUE(combo.has_value());

  // The closed box shows the display, whose name holds a ×.
  image = shot("readable-display-name");
  const std::string& display = names.front();
  const auto times_at = display.find(kTimes);
  ASSERT_NE(times_at, std::string::npos) << display;
  const Cell times =
      glyph_cell(layout, combo->left + layout.frame_padding_x(),
                 combo->top + layout.frame_padding_y(), display.substr(0, times_at), kTimes);
  EXPECT_TRUE(looks_like_times(image, times))
      << "the \u00d7 of \"" << display << "\" as drawn:" << ink_map(image, times)
      << "\nscreenshot: " << screenshot_path("readable-display-name");

  // Open the list: the two same-named windows are two rows drawn alike, side by side.
  const auto rows = layout.open_entries("device_combo");
  ASSERT_GE(rows.size(), 3u);
  x.click(*window, combo->x(), combo->y());
  std::this_thread::sleep_for(500ms);
  image = shot("readable-device-list");
  // A row's own text, without the margins its neighbours' descenders reach into.
  const auto text_band = [&layout](const Box& row) {
    const float top = PanelLayout::entry_text_top(row);
    return Box{row.left, top, row.right, top + layout.font_size()};
  };
  std::optional<std::size_t> pair;
  for (std::size_t i = 0; i + 1 < rows.size() && i + 1 < 8; ++i) {
    if (has_ink(image, text_band(rows[i])) &&
        same_ink(image, text_band(rows[i]), text_band(rows[i + 1]))) {
      EXPECT_FALSE(pair.has_value()) << "more than one pair of rows drawn alike";
      pair = i;
    }
  }
  ASSERT_TRUE(pair.has_value()) << "no two rows drawn alike; screenshot: "
                                << screenshot_path("readable-device-list");
  const Box& row = rows[*pair + 1];
  const std::string dash_prefix = twin.substr(0, twin.find(kEmDash));
  const Cell dash = glyph_cell(layout, PanelLayout::entry_text_left(row),
                               PanelLayout::entry_text_top(row), dash_prefix, kEmDash);
  EXPECT_TRUE(looks_like_em_dash(image, dash))
      << "the \u2014 of \"" << twin << "\" as drawn:" << ink_map(image, dash)
      << "\nscreenshot: " << screenshot_path("readable-device-list");

  // Choose the second one; opened again, the list marks it and not its twin.
  x.click(*window, row.x(), row.y());
  std::this_thread::sleep_for(500ms);
  x.click(*window, combo->x(), combo->y());
  std::this_thread::sleep_for(500ms);
  image = shot("readable-second-twin-chosen");
  EXPECT_TRUE(tinted(image, rows[*pair + 1])) << "the second twin is not selected; screenshot: "
                                              << screenshot_path("readable-second-twin-chosen");
  EXPECT_FALSE(tinted(image, rows[*pair])) << "the first twin is selected; screenshot: "
                                           << screenshot_path("readable-second-twin-chosen");
  EXPECT_FALSE(tinted(image, rows.front()));

  close_and_expect_clean_exit();
}

// Backspace tapped four times, each press and release arriving together between two frames:
// every tap edits the output path, and the recording takes the edited name.
TEST_F(RunningProgram, QuickKeyTapsEditTheOutputPath) {
  start();
  Image image = shot("readable-before-typing");
  const PanelLayout layout(static_cast<float>(image.width), static_cast<float>(image.height),
                           {"Device"});
  const auto field = layout.widget("text_edit:output_path");
  const auto start_button = layout.widget("button:Start Recording");
  ASSERT_TRUE(field.has_value());
  ASSERT_TRUE(start_button.has_value());
  // A click right of the text puts the cursor at its end.
  x.click(*window, static_cast<int>(field->right) - 8, field->y());
  std::this_thread::sleep_for(300ms);
  x.tap_key(*window, XK_BackSpace, 4);
  std::this_thread::sleep_for(800ms);
  shot("readable-after-typing");
  x.click(*window, start_button->x(), start_button->y());
  const std::string edited = dir.file("recorded_rf64_auto");
  for (int i = 0; i < 50 && !std::filesystem::exists(edited); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(edited))
      << "the taps were lost; screenshot: " << screenshot_path("readable-after-typing");
  EXPECT_FALSE(std::filesystem::exists(dir.file("recorded_rf64_auto.wav")));
  close_and_expect_clean_exit();
}

// A monitor scaled to 150 % (the Xft.dpi resource at 144): the window and everything in it is
// one and a half times as large in pixels, the window as far as the screen (1920 x 1200) allows
// with its margin; the plots scroll under the panel.
TEST_F(RunningProgram, AFractionalContentScaleEnlargesTheWindowAndItsPlots) {
  ASSERT_TRUE(x.ok());
  {
    ScopedResources scaled(x, "Xft.dpi:\t144\n");
    start();
  }
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(x.display(), *window, &attributes), 0);
  EXPECT_EQ(attributes.width, 1920 - 2 * 24);   // 1,280 points would be 1,920 pixels
  EXPECT_EQ(attributes.height, 1200 - 2 * 24);  // 1,080 points would be 1,620 pixels
  const Image image = shot("readable-scaled");
  const auto bands = dark_band_heights(image);
  ASSERT_GE(bands.size(), 2u) << "screenshot: " << screenshot_path("readable-scaled");
  EXPECT_NEAR(bands[0], 238, 4) << "waveform, 160 points; screenshot: "
                                << screenshot_path("readable-scaled");
  // The spectrum (230 points, 343 pixels) runs on below the window's bottom edge.
  EXPECT_LT(bands[1], 343 - 4) << "screenshot: " << screenshot_path("readable-scaled");
  close_and_expect_clean_exit();
}

// Without any font on the system the window still opens, with the built-in font, and says so
// in one line.
TEST_F(RunningProgram, WithoutSystemFontsTheBuiltInFontServesAfterOneWarning) {
  const std::string config = dir.file("no-fonts.conf");
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                        << "<fontconfig><cachedir>" << dir.file("font-cache")
                        << "</cachedir></fontconfig>\n";
  start({{"FONTCONFIG_FILE", config}});
  const Image image = shot("readable-built-in-font");
  EXPECT_EQ(dark_band_heights(image).size(), 3u)
      << "screenshot: " << screenshot_path("readable-built-in-font");
  close_and_expect_clean_exit();
  EXPECT_EQ(read_text_file(program->err),
            "Warning: no scalable system font could be loaded; using the built-in font\n");
}

}  // namespace
}  // namespace velarion::testing
