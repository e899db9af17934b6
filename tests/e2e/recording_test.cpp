// Recording through RecorderApp from a real PulseAudio server: the null sink's monitor.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "audio_tools.hpp"
#include "recorder_tools.hpp"
#include "small_file_system.hpp"
#include "take/outcome_text.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using testing::SmallFileSystem;
using testing::TempDir;

using testing::device_names;
using testing::select_sink_monitor;

TEST(DeviceRecording, RecordsATonePlayingIntoTheSink) {
  TempDir dir;
  ASSERT_TRUE(testing::make_tone_wav(dir.file("tone.wav"), 1000.0, 8.0, 0.5));
  RecorderApp app;
  ASSERT_EQ(app.status, "Idle");
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  app.output_path = dir.file("take.wav");

  auto player = testing::play_to_sink(dir.file("tone.wav"), dir.path().string());
  // A stream that has just started reaches the monitor only after the server's first
  // buffer (about 1.5 s here); start once the player is well under way.
  std::this_thread::sleep_for(2s);
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(3s);
  app.poll_recording();
  EXPECT_TRUE(app.is_recording);
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
  EXPECT_EQ(app.stats.dropped_samples->load(), 0U);

  auto file = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 48000);
  EXPECT_EQ(file->channels, 2);
  // The server delivers in blocks of its latency: the first and last moments may be missing.
  const double seconds = static_cast<double>(file->frames) / 48000.0;
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 3.5);
  const auto mono = testing::mono_mix(file->samples, 2);
  EXPECT_NEAR(testing::dominant_frequency(mono, 48000), 1000.0, 2.0);
  EXPECT_NEAR(testing::peak_abs(file->samples), 0.5F, 0.03F);
  // The live analysis saw it too: the meter and the published spectrum.
  EXPECT_NEAR(static_cast<double>(app.stats.peak_milli->load()), 500.0, 30.0);
  EXPECT_FALSE(app.spectrogram->value.empty());
}

TEST(DeviceRecording, DeviceGoneSinceTheListingFailsToStart) {
  TempDir dir;
  RecorderApp app;
  ASSERT_FALSE(app.devices.empty());
  app.devices[0].id = "dev:9999";  // as if the device list changed since
  app.output_path = dir.file("gone.wav");
  app.start_recording();
  EXPECT_EQ(app.status, "Start failed: Selected input device not found");
  EXPECT_FALSE(app.is_recording);
  EXPECT_FALSE(app.stats.running->load());
  // The worker's empty file went with the failed start; the field keeps the typed name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.wav")));
  EXPECT_EQ(app.output_path, dir.file("gone.wav"));
}

// An output that cannot take the file fails the start; no stream is opened for it.
TEST(DeviceRecording, AnOutputThatCannotBeWrittenFailsTheStart) {
  struct Case {
    std::string path;
    std::string status;
  };
  TempDir dir;
  for (const Case& c :
       {Case{"/dev/full", "Start failed: cannot write /dev/full: No space left on device"},
        Case{dir.file("no/such/dir/take.wav"), "Start failed: cannot create " +
                                                   dir.file("no/such/dir/take.wav") +
                                                   ": No such file or directory"}}) {
    RecorderApp app;
    ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
    app.output_path = c.path;
    app.start_recording();
    EXPECT_EQ(app.status, c.status);
    EXPECT_FALSE(app.is_recording);
    EXPECT_FALSE(app.stats.running->load());
  }
}

// Two takes with the same output field, as with the default path: the first keeps its name,
// the second goes beside it, and both read back.
TEST(DeviceRecording, TwoTakesToOnePathLeaveTwoReadableFiles) {
  TempDir dir;
  ASSERT_TRUE(testing::make_tone_wav(dir.file("tone.wav"), 440.0, 10.0, 0.5));
  RecorderApp app;
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  app.output_path = dir.file("take.wav");
  auto player = testing::play_to_sink(dir.file("tone.wav"), dir.path().string());
  std::this_thread::sleep_for(2s);  // well under way (see above)
  for (const char* expected : {"take.wav", "take-2.wav"}) {
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
    EXPECT_EQ(app.output_path, dir.file(expected));
    std::this_thread::sleep_for(2s);
    app.stop_recording();
    EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
  }
  for (const char* name : {"take.wav", "take-2.wav"}) {
    SCOPED_TRACE(name);
    auto file = testing::read_sound_file(dir.file(name));
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->channels, 2);
    EXPECT_GT(file->frames, 48000);  // most of the 2 s
    const auto mono = testing::mono_mix(file->samples, 2);
    EXPECT_NEAR(testing::dominant_frequency(mono, 48000), 440.0, 2.0);
  }
}

// The take fills its file system: the error shows as soon as it happens (the every-frame
// check, no Stop click), and the file reads back with every frame that fit.
TEST(DeviceRecording, ATakeThatFillsItsFileSystemShowsTheErrorAndKeepsWhatFit) {
  TempDir dir;
  SmallFileSystem small(dir.file("small"), "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a 1 MiB tmpfs for this test (needs root): " << small.error();
  }
  RecorderApp app;
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  const std::string path = dir.file("small/take.wav");
  app.output_path = path;
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  // 384,000 bytes a second fill 1 MiB in under 3 s.
  for (int i = 0; i < 1000 && app.is_recording; ++i) {
    std::this_thread::sleep_for(10ms);
    app.poll_recording();
  }
  ASSERT_FALSE(app.is_recording) << "the full file system went unnoticed";
  // Told like the other ends of a take that stopped by itself, with what was saved.
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(app.status, "Recording stopped: the disk is full. Saved WAV file, " +
                            take::format_duration(take::seconds(*app.last_take)) + ".");
  EXPECT_GT(take::seconds(*app.last_take), 2.0);

  const auto size = std::filesystem::file_size(path);
  EXPECT_GT(size, 900'000U);  // the file took nearly all of the file system
  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(80U + static_cast<std::uint64_t>(file->frames) * 8U, size);
  auto head = testing::read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(testing::le_u32(*head, 4), size - 8U);
  EXPECT_EQ(testing::le_u32(*head, 76), size - 80U);
  // sox agrees, with no repair flag.
  const std::string command = "sox --i -s '" + path + "' 2>/dev/null";
  std::FILE* sox = ::popen(command.c_str(), "r");
  ASSERT_NE(sox, nullptr);
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, sox) != nullptr;
  ::pclose(sox);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::strtoll(line, nullptr, 10), file->frames);
  EXPECT_EQ(app.last_take->frames, static_cast<std::uint64_t>(file->frames));
}

// A file system that is full when Start is clicked: each click fails, naming the file, and
// leaves nothing behind, neither the name typed nor a numbered name reserved beside a take.
TEST(DeviceRecording, StartOnAFullFileSystemLeavesNoFile) {
  TempDir dir;
  SmallFileSystem small(dir.file("small"), "64k");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs for this test (needs root): " << small.error();
  }
  {
    std::FILE* earlier = std::fopen(dir.file("small/long.wav").c_str(), "wb");
    ASSERT_NE(earlier, nullptr);
    std::fputs("an earlier take", earlier);
    std::fclose(earlier);
  }
  ASSERT_TRUE(small.fill("filler"));
  RecorderApp app;
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  for (int click = 0; click < 3; ++click) {
    app.output_path = dir.file("small/long.wav");
    app.start_recording();
    EXPECT_EQ(app.status, "Start failed: cannot write " + dir.file("small/long-2.wav") +
                              ": No space left on device");
    EXPECT_FALSE(app.is_recording);
    EXPECT_FALSE(app.stats.running->load());
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("small"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "long.wav"}));
}

}  // namespace
}  // namespace velarion::app
