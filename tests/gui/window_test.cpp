// The real program under Xvfb: its window, what it shows, how it closes and fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// Termination, an interrupt and the terminal closing (SIGHUP) all take the same way out as
// closing the window.
class SignalledProgram : public RecordingProgram, public ::testing::WithParamInterface<int> {};

TEST_P(SignalledProgram, FinalizesTheFileAndExits0) {
  std::this_thread::sleep_for(1s);
  ::kill(program.process.pid(), GetParam());
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_text_file(program.err);
  auto bytes = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(le_u32(*bytes, 4), std::filesystem::file_size(path) - 8U);
  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames) * 4U * info->channels,
            std::filesystem::file_size(path) - 80U);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledProgram, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The number sox prints for `sox --i -s` (samples per channel, from the header), or -1.
long long sox_sample_count(const std::string& path) {
  const std::string command = "sox --i -s '" + path + "' 2>/dev/null";
  std::FILE* sox = ::popen(command.c_str(), "r");
  if (sox == nullptr) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, sox) != nullptr;
  const int status = ::pclose(sox);
  return read && status == 0 ? std::strtoll(line, nullptr, 10) : -1;
}

// Killed outright, as by a crash or a power cut: no stop sequence runs, yet the header has the
// sizes of the last periodic flush, so libsndfile and sox read the take without any repair.
// Whatever had reached the file 1.5 s before the kill (two flush intervals) is in the take.
TEST_F(RecordingProgram, KilledOutrightLeavesATakeEveryReaderOpens) {
  using Clock = std::chrono::steady_clock;
  // How much data the file held when, watched every 100 ms for 5 s.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> watched;
  for (int i = 0; i < 50; ++i) {
    watched.emplace_back(Clock::now(), std::filesystem::file_size(path) - 80U);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(::kill(program.process.pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, -SIGKILL);

  std::uint64_t held_before = 0;
  for (const auto& [when, bytes] : watched) {
    if (when <= killed - 1500ms) held_before = bytes;
  }
  ASSERT_GT(held_before, 0U) << "nothing was recorded in time to judge";
  const auto size = std::filesystem::file_size(path);
  auto head = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  const std::uint64_t claimed = le_u32(*head, 76);
  EXPECT_GE(claimed, held_before);
  // Never more than the file holds, and the two sizes agree.
  EXPECT_LE(claimed, size - 80U);
  EXPECT_EQ(le_u32(*head, 4), claimed + 72U);

  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames) * 4U * info->channels, claimed);
  EXPECT_EQ(sox_sample_count(path), info->frames);
  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
}

// The X server drops the program's connection in the middle of a recording (here: another
// client kills it, as when the display goes away). No frame can be drawn any more; the program
// stops the recording, finalizes the file, writes one "Error: " line and exits with status 1.
TEST_F(RecordingProgram, LosingTheDisplayStopsAndFinalizesThenReportsOneError) {
  std::this_thread::sleep_for(1500ms);
  XKillClient(x.display(), *window);
  XSync(x.display(), False);
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after losing its display";
  EXPECT_EQ(*status, 1);
  const std::string err = read_text_file(program.err);
  ASSERT_TRUE(err.starts_with("Error: lost the connection to the X display")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  EXPECT_NE(err.find("was stopped: Stopped. Saved WAV file."), std::string::npos) << err;

  // Finalized by the stop sequence: sizes for everything in the file, not a flush behind.
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 80U);
  auto head = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(le_u32(*head, 4), size - 8U);
  EXPECT_EQ(le_u32(*head, 76), size - 80U);
  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames) * 4U * info->channels, size - 80U);
}

// Another client destroys the program's window in the middle of a take, as `xdotool windowclose`
// does. The frames drawn after that fail with X protocol errors (the shared-memory put of the
// frame into a drawable that is gone), which Xlib's default handler would answer by ending the
// process on the spot, the header a flush behind. The program stops the take the normal way,
// finalizes the file, writes one "Error: " line and exits with status 1.
TEST_F(RecordingProgram, TheWindowDestroyedByAnotherClientStopsAndFinalizesThenReportsOneError) {
  std::this_thread::sleep_for(1500ms);
  XDestroyWindow(x.display(), *window);
  XSync(x.display(), False);
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end without its window";
  EXPECT_EQ(*status, 1);
  const std::string err = read_text_file(program.err);
  ASSERT_TRUE(err.starts_with("Error: the window was destroyed by another X client")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  EXPECT_NE(err.find("was stopped: Stopped. Saved WAV file."), std::string::npos) << err;

  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 80U);
  auto head = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(le_u32(*head, 4), size - 8U);
  EXPECT_EQ(le_u32(*head, 76), size - 80U);
  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames) * 4U * info->channels, size - 80U);
  EXPECT_EQ(sox_sample_count(path), info->frames);
}

// Destroyed while idle, the window draws nothing that could fail; the program still finds it gone
// and ends with the reason instead of running on without a window.
TEST(Window, DestroyedByAnotherClientWhileIdleEndsTheProgramWithTheReason) {
  TempDir dir;
  Program program{dir};
  XConnection x;
  ASSERT_TRUE(x.ok());
  const auto window = x.wait_for_window("Velarion", 30s);
  ASSERT_TRUE(window.has_value()) << read_text_file(program.err);
  std::this_thread::sleep_for(1s);
  XDestroyWindow(x.display(), *window);
  XSync(x.display(), False);
  auto status = program.process.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end without its window";
  EXPECT_EQ(*status, 1);
  const std::string err = read_text_file(program.err);
  EXPECT_TRUE(err.starts_with("Error: the window was destroyed by another X client")) << err;
  EXPECT_EQ(err.find("recording"), std::string::npos) << err;
}

}  // namespace
}  // namespace velarion::testing
