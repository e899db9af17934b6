// How a take ends and what the window then says: a stream that ends on its own, audio lost at
// the source, files deleted or replaced during the take, empty takes, and the idle relisting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "take/outcome_text.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;

class TakeEndTest : public ::testing::Test {
 protected:
  RecorderApp make_app() { return RecorderApp(testing::fake_backend_factory(script)); }
  // Starts a 48 kHz stereo take into `name` and pushes `frames` frames of 0.25.
  void record(RecorderApp& app, const std::string& name, std::size_t frames) {
    app.output_path = dir.file(name);
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
    ASSERT_EQ(script->push(std::vector<float>(frames * 2, 0.25F)), 0U);
  }
  // Raises the fault as the stream's own thread would.
  void end_stream(const std::string& cause) {
    std::lock_guard lock(script->mutex);
    ASSERT_TRUE(script->stats.has_value());
    script->stats->stream_fault->report(cause);
  }

  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  TempDir dir;
};

struct EndCase {
  backend::BackendChoice choice;
  std::string cause;
  std::string status;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << "'" << c.cause << "'";
}

class StreamEndTest : public TakeEndTest, public ::testing::WithParamInterface<EndCase> {};

// The frame check notices the ended stream, runs the normal stop sequence and says what was
// kept; standard error gets the library's words, from the UI thread.
TEST_P(StreamEndTest, StopsTheTakeAndSaysWhyAndWhatWasKept) {
  script->devices = {fake_device("d0", "Source", {48000}, {2})};
  auto app = make_app();
  if (GetParam().choice != app.backend_choice) {
    app.backend_choice = GetParam().choice;
    app.refresh_backend_and_devices();
  }
  record(app, "take.wav", 4800 * 7);  // 0.7 s
  std::this_thread::sleep_for(50ms);
  app.poll_recording();
  ASSERT_TRUE(app.is_recording) << "a healthy take must go on";

  end_stream(GetParam().cause);
  ::testing::internal::CaptureStderr();
  app.poll_recording();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(app.is_recording);
  EXPECT_EQ(app.status, GetParam().status);
  EXPECT_EQ(written, "Audio stream error: " + GetParam().cause + "\n");
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(app.last_take->frames, 4800U * 7);
  auto file = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->samples.size(), 4800U * 7 * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StreamEndTest,
    ::testing::Values(
        EndCase{backend::BackendChoice::DeviceInput, "unrecoverable streaming failure",
                "Recording stopped: the input stream failed (unrecoverable streaming failure). "
                "Saved WAV file, 0.7 s."},
        EndCase{backend::BackendChoice::ScreenCaptureKit, "The captured application has exited",
                "Recording stopped: the capture ended (The captured application has exited). "
                "Saved WAV file, 0.7 s."}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      return info.param.choice == backend::BackendChoice::DeviceInput ? "DeviceInput"
                                                                      : "ScreenCapture";
    });

// Stop pressed after the stream already ended (or its connection went away during Stop): the
// file was finalized, so the stream's end is the news, not "Stop failed".
TEST_F(TakeEndTest, StopAfterTheStreamEndedTellsTheEndNotAStopFailure) {
  script->devices = {fake_device("d0", "Source", {48000}, {2})};
  auto app = make_app();
  record(app, "take.wav", 4800);
  end_stream("Connection terminated");
  script->stop_error = "Connection terminated";
  std::this_thread::sleep_for(20ms);
  ::testing::internal::CaptureStderr();
  app.stop_recording();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.status,
            "Recording stopped: the input stream failed (Connection terminated). Saved WAV file, "
            "0.1 s.");
}

TEST_F(TakeEndTest, LossesAtTheSourceAreShownInTheStatus) {
  script->devices = {fake_device("d0", "Source", {48000}, {2})};
  auto app = make_app();
  record(app, "take.wav", 4800);
  {
    std::lock_guard lock(script->mutex);
    script->stats->lost_frames->store(223'680);  // 4.66 s
    script->stats->gaps->store(1);
  }
  std::this_thread::sleep_for(20ms);
  app.stop_recording();
  EXPECT_EQ(app.status,
            "Stopped. Saved WAV file. The take has gaps: 4.66 s lost at source (1 gap).");
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(app.last_take->lost_frames, 223'680U);
  EXPECT_EQ(app.last_take->gaps, 1U);
}

TEST_F(TakeEndTest, TheLastTakeLineNamesFileLengthFormatAndSize) {
  script->devices = {fake_device("d0", "Source", {48000}, {2})};
  auto app = make_app();
  record(app, "named.wav", 48000 * 2 + 19200);  // 2.4 s
  std::this_thread::sleep_for(100ms);
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(app.last_take->path, std::filesystem::canonical(dir.file("named.wav")).string());
  // The take's integrated loudness and true peak close the line.
  const auto loudness = take::loudness_text(*app.last_take);
  ASSERT_TRUE(loudness.has_value());
  EXPECT_TRUE(loudness->ends_with(" dBTP")) << *loudness;
  EXPECT_EQ(take::last_take_line(*app.last_take), "Last take: " + app.last_take->path +
                                                      " \u2014 2.4 s, 48000 Hz, 2 ch, 921.7 kB, " +
                                                      *loudness);
}

TEST_F(TakeEndTest, ATakeWithoutAudioSaysSo) {
  script->devices = {fake_device("d0", "Window", {48000}, {2})};
  auto app = make_app();
  record(app, "empty.wav", 0);
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file. No audio arrived from the source.");
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(take::last_take_line(*app.last_take),
            "Last take: " + app.last_take->path +
                " \u2014 0.0 s, 48000 Hz, 2 ch, 80 B, below -70 LUFS, silent (no true peak)");
}

// A file deleted, or deleted and replaced by another, while the take runs is not "saved".
TEST_F(TakeEndTest, AFileDeletedOrReplacedDuringTheTakeIsNotCalledSaved) {
  struct Case {
    bool replace;
    std::string status;
    std::string line_end;
  };
  script->devices = {fake_device("d0", "Source", {48000}, {2})};
  for (const Case& c :
       {Case{false, "Stopped. The file was deleted during the take: nothing was saved.",
             "deleted during the take"},
        Case{true,
             "Stopped. Another file took the take's name during the take: the take was not saved.",
             "replaced by another file during the take"}}) {
    auto app = make_app();
    const std::string name = c.replace ? "replaced.wav" : "deleted.wav";
    record(app, name, 4800);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::remove(dir.file(name)));
    if (c.replace) std::ofstream(dir.file(name)) << "someone else's file";
    app.stop_recording();
    EXPECT_EQ(app.status, c.status);
    ASSERT_TRUE(app.last_take.has_value());
    EXPECT_TRUE(take::last_take_line(*app.last_take).ends_with(c.line_end))
        << take::last_take_line(*app.last_take);
  }
}

// After a stream ended, and whenever the backend says its sources changed while idle, the list
// is made again and the selection follows the same device, not its position.
TEST_F(TakeEndTest, TheSourcesAreListedAgainAndTheSelectionFollowsTheDevice) {
  script->devices = {fake_device("a", "First"), fake_device("b", "Second", {44100, 48000}, {1, 2})};
  auto app = make_app();
  app.selected_device = 1;
  app.selected_sample_rate = 0;  // 44100
  app.selected_channels = 0;     // mono
  record(app, "take.wav", 0);
  {
    std::lock_guard lock(script->mutex);
    script->devices = {fake_device("b", "Second", {44100, 48000}, {1, 2})};  // "First" went away
  }
  end_stream("server restarted");
  ::testing::internal::CaptureStderr();
  app.poll_recording();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(app.devices.size(), 1U);
  EXPECT_EQ(app.selected_device, 0U);
  EXPECT_EQ(app.selected_sample_rate, 0U);
  EXPECT_EQ(app.selected_channels, 0U);
  EXPECT_TRUE(app.status.starts_with("Recording stopped: ")) << app.status;

  {
    std::lock_guard lock(script->mutex);
    script->devices = {fake_device("c", "Third"),
                       fake_device("b", "Second", {44100, 48000}, {1, 2})};
    script->devices_changed = true;
  }
  const std::string status = app.status;
  std::this_thread::sleep_for(1100ms);  // the idle check runs at most once a second
  app.poll_recording();
  ASSERT_EQ(app.devices.size(), 2U);
  EXPECT_EQ(app.selected_device, 1U);
  EXPECT_EQ(app.devices[1].id, "b");
  EXPECT_EQ(app.status, status) << "a quiet relisting keeps what the status says";
}

// A source that leaves the list during the take ends it, also when the server would quietly have
// moved the stream to another source.
TEST_F(TakeEndTest, ASourceThatLeavesTheListEndsTheTake) {
  script->devices = {fake_device("a", "First", {48000}, {2}), fake_device("b", "Second")};
  auto app = make_app();
  record(app, "gone.wav", 4800);
  {
    std::lock_guard lock(script->mutex);
    script->devices = {fake_device("b", "Second")};
    script->devices_changed = true;
  }
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  while (app.is_recording && std::chrono::steady_clock::now() - start < 3s) {
    app.poll_recording();
    std::this_thread::sleep_for(10ms);
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(app.is_recording);
  EXPECT_EQ(app.status,
            "Recording stopped: the input stream failed (the source was removed). Saved WAV file, "
            "0.1 s.");
}

// A relisting that fails or finds nothing keeps the list shown, so the status (which the panel
// hides without devices) stays in view.
TEST_F(TakeEndTest, AFailedRelistingKeepsTheShownList) {
  script->devices = {fake_device("a", "First")};
  auto app = make_app();
  {
    std::lock_guard lock(script->mutex);
    script->enumerate_error = "no sound server reachable";
    script->devices_changed = true;
  }
  app.poll_recording();
  ASSERT_EQ(app.devices.size(), 1U);
  EXPECT_EQ(app.devices[0].id, "a");
}

struct LossCase {
  std::uint64_t lost_frames;
  std::uint64_t gaps;
  std::uint64_t overflows;
  std::string text;
};

void PrintTo(const LossCase& c, std::ostream* out) {
  *out << "'" << c.text << "'";
}

class LossTextTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTextTest, ReadsAsSecondsAndCounts) {
  EXPECT_EQ(
      take::format_losses(GetParam().lost_frames, GetParam().gaps, GetParam().overflows, 48000),
      GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, LossTextTest,
                         ::testing::Values(LossCase{0, 0, 0, "0.00 s"},
                                           LossCase{223'680, 1, 0, "4.66 s (1 gap)"},
                                           LossCase{96'000, 3, 0, "2.00 s (3 gaps)"},
                                           LossCase{0, 0, 2, "0.00 s (2 overflows)"},
                                           LossCase{480, 1, 1, "0.01 s (1 gap, 1 overflow)"}));

TEST(TakeTexts, DurationsAndSizesReadAsPeopleWriteThem) {
  EXPECT_EQ(take::format_duration(0.0), "0.0 s");
  EXPECT_EQ(take::format_duration(5.64), "5.6 s");
  EXPECT_EQ(take::format_duration(65.0), "1 min 5.0 s");
  EXPECT_EQ(take::format_duration(7385.0), "2 h 3 min 5 s");
  EXPECT_EQ(take::format_size(80), "80 B");
  EXPECT_EQ(take::format_size(4'800'080), "4.8 MB");
  EXPECT_EQ(take::format_size(1'500), "1.5 kB");
  EXPECT_EQ(take::format_size(4'294'967'376ULL), "4.29 GB");
}

}  // namespace
}  // namespace velarion::app
