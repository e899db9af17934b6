// The real program under Xvfb: its window, what it shows, how it closes and fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <signal.h>

#include <thread>

#include "child_process.hpp"
#include "panel_layout.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;

struct Program {
  explicit Program(const TempDir& dir, std::map<std::string, std::optional<std::string>> env = {})
      : out(dir.file("stdout.txt")),
        err(dir.file("stderr.txt")),
        process({VELARION_PROGRAM}, dir.path().string(), env, out, err) {}
  std::string out;
  std::string err;
  ChildProcess process;
};

// Heights of the vertical bands of rows that are mostly the plots' near-black background
// (black at alpha 235 over the window colour), top to bottom.
std::vector<int> dark_band_heights(const XConnection::Image& image) {
  // Rows that are mostly dark; grid lines cross a plot in rows of their own, so dark rows
  // separated by at most a few others belong to the same plot.
  constexpr int kMaxGap = 3;
  std::vector<int> bands;
  int band_start = -1;
  int last_dark = -1;
  for (int y = 0; y < image.height; ++y) {
    int dark = 0;
    for (int x = 0; x < image.width; ++x) {
      const auto* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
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

TEST(Window, OpensTitledVelarionShowsPanelAndPlotsAndClosesCleanly) {
  TempDir dir;
  Program program(dir);
  ASSERT_TRUE(program.process.started());
  XConnection x;
  ASSERT_TRUE(x.ok()) << "no X display at " << std::getenv("DISPLAY");
  auto window = x.wait_for_window("Velarion", 30s);
  ASSERT_TRUE(window.has_value()) << read_text_file(program.err);

  // Let a few frames render (one every 33 ms at least).
  std::this_thread::sleep_for(1500ms);
  auto image = x.capture(*window);
  ASSERT_TRUE(image.has_value());
  const std::string shot = std::string(VELARION_BINARY_DIR) + "/gui-window.ppm";
  EXPECT_TRUE(write_ppm(*image, shot));

  // The waveform (160), spectrum (230) and spectrogram (240) plots, whose backgrounds
  // are framed by a one-point border, appear in that order.
  const auto bands = dark_band_heights(*image);
  ASSERT_EQ(bands.size(), 3U) << "screenshot: " << shot;
  EXPECT_NEAR(bands[0], 158, 3) << "screenshot: " << shot;
  EXPECT_NEAR(bands[1], 228, 3) << "screenshot: " << shot;
  EXPECT_NEAR(bands[2], 238, 3) << "screenshot: " << shot;

  ASSERT_TRUE(x.request_close(*window));
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not exit after the close request";
  EXPECT_EQ(*status, 0) << read_text_file(program.err);
}

TEST(Window, WithoutDisplayReportsTheErrorAndExits1) {
  TempDir dir;
  Program program(dir, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto status = program.process.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = read_text_file(program.err);
  ASSERT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  EXPECT_TRUE(read_text_file(program.out).empty());
}

}  // namespace
}  // namespace velarion::testing

namespace velarion::testing {
namespace {

// Starts the program and clicks "Start Recording"; the default output file then appears in
// the program's working directory.
class RecordingProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    window = x.wait_for_window("Velarion", 30s);
    ASSERT_TRUE(window.has_value()) << read_text_file(program.err);
    std::this_thread::sleep_for(1s);
    // Where the panel puts "Start Recording" with a device listed.
    auto image = x.capture(*window);
    ASSERT_TRUE(image.has_value());
    const PanelLayout layout(static_cast<float>(image->width), static_cast<float>(image->height),
                             {"Device"});
    const auto start = layout.widget("button:Start Recording");
    ASSERT_TRUE(start.has_value());
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(path); ++attempt) {
      x.click(*window, start->x(), start->y());
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "the recording did not start";
  }

  TempDir dir;
  Program program{dir};
  XConnection x;
  std::optional<Window> window;
  const std::string path = dir.file("recorded_rf64_auto.wav");
};

// Closing the window while recording stops the recording and finalizes the file.
TEST_F(RecordingProgram, ClosingTheWindowFinalizesTheFile) {
  std::this_thread::sleep_for(1500ms);

  ASSERT_TRUE(x.request_close(*window));
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_text_file(program.err);
  // A finalized header: libsndfile finds the frames that were written after byte 80.
  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 80U);
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames) * 4U * info->channels, size - 80U);
  auto bytes = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(le_u32(*bytes, 4), size - 8U);
}

// SIGTERM takes the same way out as closing the window.
TEST_F(RecordingProgram, TerminationSignalAlsoFinalizes) {
  std::this_thread::sleep_for(1s);
  ::kill(program.process.pid(), SIGTERM);
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  auto bytes = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(le_u32(*bytes, 4), std::filesystem::file_size(path) - 8U);
}

}  // namespace
}  // namespace velarion::testing
