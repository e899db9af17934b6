// The window on a laptop-sized screen: a 1366 x 768 display of the test's own. The first window
// fits the screen with its margin, every control shows and works, the plots scroll under the
// panel; afterwards the remembered size and position come back, where they still fit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "panel_layout.hpp"
#include "private_xvfb.hpp"
#include "temp_dir.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Image = XConnection::Image;

constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768;
constexpr int kMargin = 24;

class WindowFit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    // This process's own X connections and the program go to the small screen.
    setenv("DISPLAY", screen.display().c_str(), 1);
    x.emplace();
    ASSERT_TRUE(x->ok());
  }

  void start() {
    program.emplace(
        std::vector<std::string>{VELARION_PROGRAM}, dir.path().string(),
        std::map<std::string, std::optional<std::string>>{{"XDG_CONFIG_HOME", config.string()}},
        dir.file("stdout.txt"), dir.file("stderr.txt"));
    window = x->wait_for_window("Velarion", 30s);
    ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("stderr.txt"));
    // The first frames settle (fonts, layout) before anything is measured.
    std::this_thread::sleep_for(1500ms);
  }

  void close_and_expect_clean_exit() {
    ASSERT_TRUE(x->request_close(*window));
    EXPECT_EQ(program->wait(30s), 0) << read_text_file(dir.file("stderr.txt"));
    program.reset();
  }

  // Size and top-left corner on the screen.
  struct Placement {
    int x, y, width, height;
  };
  Placement placement() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x->display(), *window, &attributes);
    int left = 0;
    int top = 0;
    Window child = 0;
    XTranslateCoordinates(x->display(), *window, DefaultRootWindow(x->display()), 0, 0, &left, &top,
                          &child);
    return {left, top, attributes.width, attributes.height};
  }

  void remember(const std::string& window_section) {
    std::filesystem::create_directories(config / "velarion");
    std::ofstream(config / "velarion" / "settings.ini") << "[window]\n" << window_section;
  }

  std::string settings_text() {
    std::ifstream in(config / "velarion" / "settings.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  PrivateXvfb screen{kScreenWidth, kScreenHeight};
  TempDir dir;
  std::filesystem::path config = dir.path() / "config";
  std::optional<XConnection> x;
  std::optional<ChildProcess> program;
  std::optional<Window> window;
};

bool same_rows(const Image& a, const Image& b, int top, int bottom) {
  for (int y = top; y < bottom; ++y) {
    for (int col = 0; col < a.width; ++col) {
      if (!std::equal(a.at(col, y), a.at(col, y) + 3, b.at(col, y))) return false;
    }
  }
  return true;
}

TEST_F(WindowFit, TheFirstWindowFitsTheScreenShowsEveryControlAndScrollsThePlots) {
  start();
  const Placement first = placement();
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, kScreenHeight - 2 * kMargin);

  const PanelLayout layout(static_cast<float>(first.width), static_cast<float>(first.height),
                           {"Device"});
  const auto start_button = layout.widget("button:Start Recording");
  const auto spectrogram_box = layout.widget("checkbox:Enable Spectrogram");
  const auto waveform = layout.plot("waveform");
  const auto spectrogram = layout.plot("spectrogram");
  ASSERT_TRUE(start_button && spectrogram_box && waveform && spectrogram);
  // The panel is whole above the plots, and the plots reach past the window's bottom edge.
  EXPECT_LT(start_button->bottom, waveform->top);
  EXPECT_LT(waveform->top, static_cast<float>(first.height));
  EXPECT_GT(spectrogram->bottom, static_cast<float>(first.height));

  // A turn of the wheel over the plots moves them and leaves the panel where it is.
  const Image before = take_screenshot(*x, *window, "fit-before-scroll");
  const std::string wheel = "xdotool mousemove --window " + std::to_string(*window) + " 640 " +
                            std::to_string(static_cast<int>(waveform->top) + 40) +
                            " click --repeat 10 --delay 30 5";
  ASSERT_EQ(std::system(wheel.c_str()), 0);
  std::this_thread::sleep_for(800ms);
  const Image after = take_screenshot(*x, *window, "fit-after-scroll");
  ASSERT_EQ(before.height, after.height);
  const int plots_top = static_cast<int>(waveform->top);
  EXPECT_TRUE(same_rows(before, after, 0, static_cast<int>(start_button->bottom) + 1))
      << "the panel moved; screenshots: " << screenshot_path("fit-before-scroll") << ", "
      << screenshot_path("fit-after-scroll");
  EXPECT_FALSE(same_rows(before, after, plots_top, after.height))
      << "the plots did not scroll; screenshot: " << screenshot_path("fit-after-scroll");

  // The panel's controls work where they are shown.
  x->click(*window, start_button->x(), start_button->y());
  const std::string take = dir.file("recorded_rf64_auto.wav");
  for (int i = 0; i < 50 && !std::filesystem::exists(take); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(take));
  close_and_expect_clean_exit();

  // What the window was is remembered at exit.
  const std::string saved = settings_text();
  EXPECT_NE(saved.find("width = 1280\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("height = " + std::to_string(first.height) + "\n"), std::string::npos)
      << saved;
}

TEST_F(WindowFit, ARememberedSizeAndPositionComeBack) {
  remember("width = 1000\nheight = 600\nx = 120\ny = 40\n");
  start();
  const Placement placed = placement();
  EXPECT_EQ(placed.width, 1000);
  EXPECT_EQ(placed.height, 600);
  EXPECT_EQ(placed.x, 120);
  EXPECT_EQ(placed.y, 40);
  close_and_expect_clean_exit();
  EXPECT_EQ(read_text_file(dir.file("stderr.txt")), "");
}

// Remembered on a larger screen, or on a monitor no longer connected: the size shrinks to this
// screen and the position is left to the system.
TEST_F(WindowFit, ARememberedWindowOffTheScreenIsBroughtBack) {
  remember("width = 1800\nheight = 1100\nx = 3000\ny = 200\n");
  start();
  const Placement placed = placement();
  EXPECT_EQ(placed.width, kScreenWidth - 2 * kMargin);
  EXPECT_EQ(placed.height, kScreenHeight - 2 * kMargin);
  EXPECT_LT(placed.x, kScreenWidth - 100);
  EXPECT_LT(placed.y, kScreenHeight - 100);
  close_and_expect_clean_exit();
}

}  // namespace
}  // namespace velarion::testing
