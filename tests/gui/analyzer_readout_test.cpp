// The real program recording a 1 kHz tone from the test server's sink, read from screenshots:
// the pointer over the spectrum brings up the readout, which says 1.00 kHz and the tone's
// level; the peak hold's trace appears when it is switched on; a smaller FFT size chosen during
// the take widens the tone's peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "audio_tools.hpp"
#include "child_process.hpp"
#include "headless_imgui.hpp"
#include "panel_layout.hpp"
#include "screen_text.hpp"
#include "temp_dir.hpp"
#include "ui/frequency_axis.hpp"
#include "ui/readout.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Image = XConnection::Image;

// The live curve's light green, also where its edges are blended with the dark plot.
bool curve_green(const unsigned char* p) {
  return p[1] >= 150 && p[1] >= p[0] + 40 && p[1] >= p[2] + 40;
}
// The held trace's amber.
bool held_amber(const unsigned char* p) {
  return p[0] >= 180 && p[1] >= 120 && p[1] + 40 <= p[0] + 10 && p[2] <= 110;
}

// The column of the curve's highest drawn pixel inside the plot.
std::optional<int> peak_column(const Image& image, const Box& plot) {
  for (int y = static_cast<int>(plot.top) + 2; y < static_cast<int>(plot.bottom) - 2; ++y) {
    for (int x = static_cast<int>(plot.left) + 2; x < static_cast<int>(plot.right) - 2; ++x) {
      if (curve_green(image.at(x, y))) return x;
    }
  }
  return std::nullopt;
}

// How many columns wide the curve's highest peak is `depth` rows below its top: the run of
// columns around it that hold curve pixels between its top and that depth.
std::optional<int> peak_width(const Image& image, const Box& plot, int depth) {
  const int left = static_cast<int>(plot.left) + 2;
  const int right = static_cast<int>(plot.right) - 2;
  const int bottom = static_cast<int>(plot.bottom) - 2;
  for (int top = static_cast<int>(plot.top) + 2; top < bottom; ++top) {
    for (int x = left; x < right; ++x) {
      if (!curve_green(image.at(x, top))) continue;
      const auto reaches = [&](int column) {
        for (int y = top; y <= std::min(top + depth, bottom); ++y) {
          if (curve_green(image.at(column, y))) return true;
        }
        return false;
      };
      int first = x;
      while (first - 1 >= left && reaches(first - 1)) --first;
      int last = x;
      while (last + 1 < right && reaches(last + 1)) ++last;
      return last - first + 1;
    }
  }
  return std::nullopt;
}

int count_pixels(const Image& image, const Box& plot, bool (*match)(const unsigned char*)) {
  int count = 0;
  for (int y = static_cast<int>(plot.top); y < static_cast<int>(plot.bottom); ++y) {
    for (int x = static_cast<int>(plot.left); x < static_cast<int>(plot.right); ++x) {
      count += match(image.at(x, y)) ? 1 : 0;
    }
  }
  return count;
}

// The readout box's right border: the first column right of `left` that is the border's gray
// from the box's top to its bottom.
std::optional<int> box_right_border(const Image& image, int left, int top, int bottom) {
  for (int x = left; x < std::min(left + 300, image.width); ++x) {
    bool border = true;
    for (int y = top + 1; y < bottom - 1 && border; ++y) {
      const unsigned char* p = image.at(x, y);
      border = p[0] >= 135 && p[0] <= 165 && p[0] == p[1] && p[1] == p[2];
    }
    if (border) return x;
  }
  return std::nullopt;
}

ui::Rect rect_of(const Box& box) {
  return {box.left, box.top, box.right, box.bottom};
}

class RecordingATone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_tone_wav(dir.file("tone.wav"), 1000.0, 60.0, 0.5));
    player = play_to_sink(dir.file("tone.wav"), dir.path().string());
    // The server's first buffer reaches the monitor only after a moment.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(x.ok());
    program.emplace(std::vector<std::string>{VELARION_PROGRAM}, dir.path().string(),
                    std::map<std::string, std::optional<std::string>>{}, dir.file("out.txt"),
                    dir.file("err.txt"));
    window = x.wait_for_window("Velarion", 30s);
    ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("err.txt"));
    std::this_thread::sleep_for(1s);
    const auto image = x.capture(*window);
    ASSERT_TRUE(image.has_value());
    layout.emplace(static_cast<float>(image->width), static_cast<float>(image->height),
                   std::vector<std::string>{"Device"});
    const auto start = layout->widget("button:Start Recording");
    ASSERT_TRUE(start.has_value());
    const std::string take = dir.file("recorded_rf64_auto.wav");
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(take); ++attempt) {
      x.click(*window, start->x(), start->y());
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(std::filesystem::exists(take)) << "the recording did not start";
    // Long enough for the analysis to show the tone.
    std::this_thread::sleep_for(2500ms);
  }

  void TearDown() override {
    if (program && window) {
      x.request_close(*window);
      const auto status = program->wait(20s);
      EXPECT_EQ(status, std::optional<int>(0)) << read_text_file(dir.file("err.txt"));
    }
  }

  Image shot(const std::string& name) { return take_screenshot(x, *window, name); }

  // The readout's lines when the pointer rests at (px, py), read where the program puts them:
  // the box right of and below the pointer (the pointer is kept where it does not flip).
  std::pair<std::string, std::string> readout_at(int px, int py, const std::string& name,
                                                 Image& image) {
    x.move_pointer(*window, px, py);
    std::this_thread::sleep_for(600ms);  // several frames while recording
    image = shot(name);
    const int box_left = px + static_cast<int>(ui::kReadoutOffset);
    const int box_top = py + static_cast<int>(ui::kReadoutOffset);
    const int line = static_cast<int>(ui::kReadoutTextSize + ui::kReadoutLineGap);
    const int padding = static_cast<int>(ui::kReadoutPadding);
    const int box_bottom = box_top + 2 * padding + 2 * line - static_cast<int>(ui::kReadoutLineGap);
    const auto right = box_right_border(image, box_left + 2, box_top, box_bottom);
    if (!right) {
      ADD_FAILURE() << "no readout box right of and below (" << px << ", " << py
                    << "); screenshot: " << screenshot_path(name);
      return {};
    }
    // The characters that fit between the padding and the border.
    const int chars = (*right - (box_left + padding)) / reader.advance();
    return {reader.read(image, box_left + padding, box_top + padding, chars),
            reader.read(image, box_left + padding, box_top + padding + line, chars)};
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> player;
  XConnection x;
  std::optional<ChildProcess> program;
  std::optional<Window> window;
  std::optional<PanelLayout> layout;
  // The program's fonts at scale 1, as the test display has them.
  HeadlessImGui fonts{1280.0f, 800.0f};
  ScreenText reader{fonts, ui::kReadoutTextSize, "0123456789.-+kHzdBFS"};
};

TEST_F(RecordingATone, TheReadoutOverTheTonesPeakSaysOneKilohertzAndItsLevel) {
  const auto spectrum = layout->plot("spectrum");
  ASSERT_TRUE(spectrum.has_value());
  const ui::Rect plot = rect_of(*spectrum);

  // Where the tone's peak is drawn: within one display value of 1 kHz (48 kHz: 683 values of
  // 35.2 Hz each) on the plot's axis.
  Image image = shot("readout-tone");
  const auto peak = peak_column(image, *spectrum);
  ASSERT_TRUE(peak.has_value()) << "no curve; screenshot: " << screenshot_path("readout-tone");
  const float x_1k = ui::freq_to_x(plot, 1000.0f, ui::kAxisMinHz, ui::kAxisMaxHz);
  const float value_width =
      ui::freq_to_x(plot, 1000.0f + 24000.0f / 682.0f, ui::kAxisMinHz, ui::kAxisMaxHz) - x_1k;
  EXPECT_LE(std::fabs(static_cast<float>(*peak) - x_1k), value_width + 1.0f)
      << "peak drawn at x " << *peak << ", 1 kHz at " << x_1k;

  // The pointer at 1 kHz, in the upper part of the plot.
  const int px = static_cast<int>(std::lround(x_1k));
  const int py = static_cast<int>(spectrum->top) + 40;
  const auto [frequency, level] = readout_at(px, py, "readout-hover", image);
  EXPECT_EQ(frequency, "1.00 kHz") << "screenshot: " << screenshot_path("readout-hover");
  ASSERT_TRUE(level.ends_with(" dBFS"))
      << level << "; screenshot: " << screenshot_path("readout-hover");
  // A tone at half scale reads -6.02 dBFS, less at most the Hann window's scalloping loss
  // (1.42 dB) between bins; the server's path keeps the level within 0.5 dB.
  const float db = std::strtof(level.c_str(), nullptr);
  EXPECT_GT(db, -6.02f - 1.42f - 0.5f) << level;
  EXPECT_LT(db, -6.02f + 0.5f) << level;

  // At the drawn peak itself the reading is 1 kHz within one display value.
  const auto [at_peak, peak_level] = readout_at(*peak, py, "readout-at-peak", image);
  ASSERT_TRUE(at_peak.ends_with("Hz")) << at_peak;
  const float hz =
      std::strtof(at_peak.c_str(), nullptr) * (at_peak.ends_with(" kHz") ? 1000.0f : 1.0f);
  EXPECT_LE(std::fabs(hz - 1000.0f), 24000.0f / 682.0f) << at_peak;
  EXPECT_TRUE(peak_level.ends_with(" dBFS")) << peak_level;

  // Away from the plot the readout goes.
  x.move_pointer(*window, px, static_cast<int>(spectrum->top) - 30);
  std::this_thread::sleep_for(600ms);
  image = shot("readout-away");
  const int box_top = py + static_cast<int>(ui::kReadoutOffset);
  EXPECT_FALSE(
      box_right_border(image, px + static_cast<int>(ui::kReadoutOffset) + 2, box_top, box_top + 30)
          .has_value())
      << "screenshot: " << screenshot_path("readout-away");

  // Peak Hold on: the amber trace is drawn over the spectrum.
  EXPECT_EQ(count_pixels(image, *spectrum, held_amber), 0);
  const auto hold = layout->widget("checkbox:Peak Hold");
  ASSERT_TRUE(hold.has_value());
  x.click(*window, static_cast<int>(hold->left) + 8, hold->y());
  std::this_thread::sleep_for(1s);
  image = shot("readout-peak-hold");
  EXPECT_GT(count_pixels(image, *spectrum, held_amber), 200)
      << "screenshot: " << screenshot_path("readout-peak-hold");
}

// The analysis follows the FFT size chosen during the take: a quarter of the size makes the
// tone's peak about four times as wide, at once, while the take goes on.
TEST_F(RecordingATone, AnFftSizeChosenDuringTheTakeWidensTheTonesPeak) {
  const auto spectrum = layout->plot("spectrum");
  ASSERT_TRUE(spectrum.has_value());
  constexpr int kDepth = 24;
  Image image = shot("fft-size-4096");
  const auto before = peak_width(image, *spectrum, kDepth);
  ASSERT_TRUE(before.has_value()) << "no curve; screenshot: " << screenshot_path("fft-size-4096");

  const auto combo = layout->widget("combo:fft_size_combo");
  ASSERT_TRUE(combo.has_value());
  const auto entries = layout->open_entries("fft_size_combo");
  ASSERT_EQ(entries.size(), 5U);  // 1024 to 16384
  x.click(*window, combo->x(), combo->y());
  std::this_thread::sleep_for(400ms);
  x.click(*window, entries[0].x(), entries[0].y());
  std::this_thread::sleep_for(600ms);
  image = shot("fft-size-1024");
  const auto after = peak_width(image, *spectrum, kDepth);
  ASSERT_TRUE(after.has_value()) << "no curve; screenshot: " << screenshot_path("fft-size-1024");
  EXPECT_GT(*after, 2 * *before) << "peak " << *before << " columns wide at 4096 points, " << *after
                                 << " at 1024; screenshots: " << screenshot_path("fft-size-4096")
                                 << ", " << screenshot_path("fft-size-1024");
  // The take goes on.
  const auto file = std::filesystem::file_size(dir.file("recorded_rf64_auto.wav"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(std::filesystem::file_size(dir.file("recorded_rf64_auto.wav")), file);
}

}  // namespace
}  // namespace velarion::testing
