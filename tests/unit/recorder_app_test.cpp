/*
 * Drives RecorderApp, the recorder window's state, against a scripted fake backend: start-up
 * state, device and format choice across refreshes and backend changes, starting and stopping a
 * take into a WAV file, and the per-frame poll that catches a take that ended by itself. Each test
 * sets devices, errors or pushed samples on a FakeBackendScript shared with the app's backend
 * factory. It then sets the app's public fields and calls its methods as the window would. It
 * checks the status text, the script's record of started streams and stop calls, and the file read
 * back. While a take runs, the waveform, spectrum and spectrogram buffers are shared with the
 * capture worker and are read under their mutex.
 */
#include "app/recorder_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/display_loss.hpp"
#include "fake_backend.hpp"
#include "file_size_limit.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;

class RecorderAppTest : public ::testing::Test {
 protected:
  // Each call builds a new app from a factory over the same script, so whatever the script holds
  // at that moment is what the app lists.
  RecorderApp make_app() { return RecorderApp(testing::fake_backend_factory(script)); }

  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  TempDir dir;
};

// With nothing recorded yet, the spectrum already holds 1024 values at the -140 floor, while
// waveform and spectrogram are empty.
TEST_F(RecorderAppTest, StartsIdleWithTheDefaultState) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  EXPECT_EQ(app.status, "Idle");
  EXPECT_EQ(app.output_path, "recorded_rf64_auto.wav");
  EXPECT_EQ(app.backend_choice, backend::BackendChoice::DeviceInput);
  EXPECT_EQ(app.devices.size(), 1U);
  EXPECT_EQ(app.selected_device, 0U);
  EXPECT_EQ(app.fft_size, 4096U);
  EXPECT_EQ(app.fft_overlap_percent, 75U);
  EXPECT_EQ(app.window_kind, dsp::WindowKind::Hann);
  EXPECT_EQ(app.spectrum->value, std::vector<float>(1024, -140.0F));
  EXPECT_TRUE(app.waveform->value.empty());
  EXPECT_TRUE(app.spectrogram->value.empty());
  EXPECT_TRUE(app.spectrogram_enabled->load());
  EXPECT_FALSE(app.is_recording);
  EXPECT_FALSE(app.running_take.has_value());
  EXPECT_EQ(app.stats.peak_milli->load(), 0U);
  EXPECT_EQ(app.stats.dropped_samples->load(), 0U);
  EXPECT_FALSE(app.stats.running->load());
}

// At start-up an empty listing and a failed one give the same status. A refresh reports the error
// itself, as RefreshReplacesBackendAndResetsSelection shows.
TEST_F(RecorderAppTest, EmptyOrFailedStartUpListingBothSayNoInputDevices) {
  {
    auto app = make_app();
    EXPECT_EQ(app.status, "No input devices found");
    EXPECT_TRUE(app.devices.empty());
  }
  script->enumerate_error = "host gone";
  auto app = make_app();
  EXPECT_EQ(app.status, "No input devices found");
  EXPECT_TRUE(app.devices.empty());
}

// An FFT size, an overlap in percent, and the hop in samples expected between analysis windows.
struct HopCase {
  std::uint64_t fft_size;
  std::uint64_t overlap;
  std::uint64_t hop;
};

// Names a case readably in gtest's failure output.
void PrintTo(const HopCase& c, std::ostream* out) {
  *out << "FFT " << c.fft_size << " at " << c.overlap << "% overlap";
}

class HopTest : public RecorderAppTest, public ::testing::WithParamInterface<HopCase> {};

// The hop is the part of the window not overlapped, rounded down: 1024 at 87 % gives 1024·13/100 =
// 133.12, so 133, and 16384 at 87 % gives 2129.92, so 2129. At 100 % or more the hop stays at 1
// instead of reaching zero or going negative.
TEST_P(HopTest, FollowsFftSizeAndOverlap) {
  auto app = make_app();
  app.fft_size = GetParam().fft_size;
  app.fft_overlap_percent = GetParam().overlap;
  EXPECT_EQ(app.hop(), GetParam().hop);
}

INSTANTIATE_TEST_SUITE_P(
    OfferedSettings, HopTest,
    ::testing::Values(HopCase{1024, 0, 1024}, HopCase{1024, 50, 512}, HopCase{1024, 75, 256},
                      HopCase{1024, 87, 133}, HopCase{2048, 0, 2048}, HopCase{2048, 50, 1024},
                      HopCase{2048, 75, 512}, HopCase{2048, 87, 266}, HopCase{4096, 0, 4096},
                      HopCase{4096, 50, 2048}, HopCase{4096, 75, 1024}, HopCase{4096, 87, 532},
                      HopCase{8192, 0, 8192}, HopCase{8192, 50, 4096}, HopCase{8192, 75, 2048},
                      HopCase{8192, 87, 1064}, HopCase{16384, 0, 16384}, HopCase{16384, 50, 8192},
                      HopCase{16384, 75, 4096}, HopCase{16384, 87, 2129}, HopCase{4096, 100, 1},
                      HopCase{4096, 150, 1}, HopCase{1024, 99, 10}),
    [](const ::testing::TestParamInfo<HopCase>& info) {
      // Gives each case a name such as Fft1024Overlap87.
      return "Fft" + std::to_string(info.param.fft_size) + "Overlap" +
             std::to_string(info.param.overlap);
    });

// Without devices a start changes only the status: no stream, no stats, and the old display data
// stays.
TEST_F(RecorderAppTest, StartWithoutDevicesOnlySetsTheStatus) {
  auto app = make_app();
  app.waveform->value = {1.0F};
  app.start_recording();
  EXPECT_EQ(app.status, "No device selected");
  EXPECT_FALSE(app.is_recording);
  EXPECT_TRUE(script->started.empty());
  EXPECT_EQ(app.waveform->value, std::vector<float>{1.0F});  // no reset either
  EXPECT_FALSE(app.stats.running->load());
}

// The indexes pick the second device, its second rate (96000) and its first channel count (1). Its
// loopback flag must reach the stream request. The display buffers and the dropped count are
// filled beforehand so the start can be seen resetting them.
TEST_F(RecorderAppTest, StartAndStopRecordAWavFile) {
  script->devices = {fake_device("d0", "Mic"),
                     fake_device("d1", "Monitor of Sink", {44100, 96000}, {1, 2}, true)};
  auto app = make_app();
  app.selected_device = 1;
  app.selected_sample_rate = 1;
  app.selected_channels = 0;
  app.output_path = dir.file("take.wav");
  app.waveform->value = {9.0F};
  app.spectrogram->value = {{1.0F}};
  app.spectrum->value = {3.0F};
  app.stats.dropped_samples->store(7);

  // A successful start resets the stats, opens the take and starts exactly one stream with the
  // chosen format.
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_TRUE(app.is_recording);
  EXPECT_TRUE(app.running_take.has_value());
  EXPECT_TRUE(app.stats.running->load());
  EXPECT_EQ(app.stats.dropped_samples->load(), 0U);
  ASSERT_EQ(script->started.size(), 1U);
  EXPECT_EQ(script->started[0].device_id, "d1");
  EXPECT_EQ(script->started[0].sample_rate, 96000U);
  EXPECT_EQ(script->started[0].channels, 1U);
  EXPECT_TRUE(script->started[0].is_loopback);
  {
    // Reset at start (the worker has not published yet: nothing has been pushed).
    std::lock_guard lock(app.spectrum->mutex);
    EXPECT_EQ(app.spectrum->value, std::vector<float>(1024, -140.0F));
  }
  EXPECT_TRUE(app.spectrogram->value.empty());

  // Later edits of the path do not affect the running recording.
  app.output_path = dir.file("other.wav");
  EXPECT_EQ(script->push(std::vector<float>(9600, 0.25F)), 0U);
  std::this_thread::sleep_for(50ms);
  // Stopping calls the backend's stop exactly once, and the file holds exactly the pushed samples
  // at the stream's rate and channel count.
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
  EXPECT_FALSE(app.is_recording);
  EXPECT_FALSE(app.running_take.has_value());
  EXPECT_FALSE(app.stats.running->load());
  EXPECT_EQ(script->stop_calls, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.wav")));

  auto file = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 96000);
  EXPECT_EQ(file->channels, 1);
  EXPECT_EQ(file->samples, std::vector<float>(9600, 0.25F));
}

// A new user who lists devices and presses Start records the device's own format, or
// 48000 Hz stereo, never the lists' first entries (8000 Hz mono).
TEST_F(RecorderAppTest, StartUpAndRefreshSelectEachDevicesDefaultFormat) {
  // The fake device states no format of its own, so the start-up choice must be 48000 Hz stereo:
  // index 5 of these nine rates and index 1 of {1, 2}.
  const std::vector<std::uint32_t> nine{8000,  16000, 22050, 32000, 44100,
                                        48000, 88200, 96000, 192000};
  script->devices = {fake_device("d0", "Mic", nine, {1, 2})};
  auto app = make_app();
  EXPECT_EQ(app.selected_sample_rate, 5U);
  EXPECT_EQ(app.selected_channels, 1U);
  app.output_path = dir.file("defaults.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_EQ(script->started[0].sample_rate, 48000U);
  EXPECT_EQ(script->started[0].channels, 2U);
  app.stop_recording();

  // A device whose own format is 96000 Hz with 8 channels gets rate index 7 and channel index 2.
  // The refresh overrides the rate index the user had set to 0.
  script->devices = {fake_device("d0", "Interface", nine, {1, 2, 8}, false, 96000, 8)};
  app.selected_sample_rate = 0;
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_sample_rate, 7U);
  EXPECT_EQ(app.selected_channels, 2U);

  // Screen-capture targets are listed with 48000 Hz stereo as their own format.
  script->devices = {
      fake_device("sckit:display:1", "[Display] Display 1", {48000}, {1, 2}, true, 48000, 2)};
  // A single listed rate gives index 0, and stereo is index 1 of {1, 2}.
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_sample_rate, 0U);
  EXPECT_EQ(app.selected_channels, 1U);
}

// A device with empty rate and channel lists still starts, at 48000 Hz stereo, and the file's
// header says so.
TEST_F(RecorderAppTest, EmptyRateAndChannelListsFallBackTo48kStereo) {
  script->devices = {fake_device("d0", "Odd", {}, {})};
  auto app = make_app();
  app.output_path = dir.file("fallback.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_EQ(script->started[0].sample_rate, 48000U);
  EXPECT_EQ(script->started[0].channels, 2U);
  app.stop_recording();
  auto info = testing::read_sound_info(dir.file("fallback.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->sample_rate, 48000);
  EXPECT_EQ(info->channels, 2);
}

// What the window shows after a start that failed (the take's own undoing is the take's test):
// the reason, the field as typed, no take.
TEST_F(RecorderAppTest, AFailedStartSaysWhyAndKeepsTheTypedName) {
  // The backend's start error (nullopt lets the stream start), the output name under the temp
  // directory, and the status the window must show.
  struct Case {
    std::optional<std::string> start_error;
    std::string output;
    std::string status;
  };
  script->devices = {fake_device("d0", "Mic", {44100}, {1})};
  // The first case fails in the backend; the second fails creating the file in a missing
  // directory. In both the field keeps the typed path and no last take is recorded.
  for (const Case& c : {Case{"Selected input device not found", "failed.wav",
                             "Start failed: Selected input device not found"},
                        Case{std::nullopt, "missing/dir/out.wav",
                             "Start failed: cannot create " + dir.file("missing/dir/out.wav") +
                                 ": No such file or directory"}}) {
    script->start_error = c.start_error;
    auto app = make_app();
    app.output_path = dir.file(c.output);
    app.start_recording();
    EXPECT_EQ(app.status, c.status);
    EXPECT_FALSE(app.is_recording);
    EXPECT_FALSE(app.running_take.has_value());
    EXPECT_FALSE(app.stats.running->load());
    EXPECT_EQ(app.output_path, dir.file(c.output));
    EXPECT_FALSE(app.last_take.has_value());
  }
  // Only the first case asked the backend for a stream. A file that cannot be created stops the
  // start before any stream exists.
  EXPECT_EQ(script->started.size(), 1U) << "no stream without a file";
  // The next take gets the name the user typed, not a number.
  script->start_error.reset();
  // The same name is taken unnumbered, so the failed first start left no file behind that would
  // force "failed-2.wav".
  auto app = make_app();
  app.output_path = dir.file("failed.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_EQ(app.output_path, dir.file("failed.wav"));
  app.stop_recording();
}

// The same output field for several takes: each lands in a file of its own, and the field
// shows the name each one really got.
TEST_F(RecorderAppTest, TakesToOnePathLeaveOneFileEach) {
  // One output field reused for three takes gives take.wav, take-2.wav and take-3.wav, and after
  // each start the field shows the name actually used.
  script->devices = {fake_device("d0", "Mic", {48000}, {2})};
  auto app = make_app();
  app.output_path = dir.file("take.wav");
  const std::vector<std::string> expected_names = {dir.file("take.wav"), dir.file("take-2.wav"),
                                                   dir.file("take-3.wav")};
  for (std::size_t take = 0; take < expected_names.size(); ++take) {
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
    EXPECT_EQ(app.output_path, expected_names[take]);
    // Each take gets a different length (960, 1920, 2880 samples) and a different value, so a file
    // holding another take's samples would fail the check.
    EXPECT_EQ(script->push(std::vector<float>(960 * (take + 1), 0.1F * float(take + 1))), 0U);
    app.stop_recording();
    ASSERT_EQ(app.status, "Stopped. Saved WAV file.");
  }
  for (std::size_t take = 0; take < expected_names.size(); ++take) {
    auto file = testing::read_sound_file(expected_names[take]);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->samples, std::vector<float>(960 * (take + 1), 0.1F * float(take + 1)));
  }
}

// With the window gone, the stop sequence runs at once and its outcome goes into the one line
// for standard error.
TEST_F(RecorderAppTest, DisplayLossStopsARunningRecordingAndSaysHowItEnded) {
  // With no take running, the line is just the reason and nothing is stopped. With a take running,
  // the take is stopped and the line adds its path and the stop's own status.
  script->devices = {fake_device("d0", "Mic", {48000}, {1})};
  auto app = make_app();
  EXPECT_EQ(stop_after_display_loss(app, "lost the connection to the X display :9"),
            "Error: lost the connection to the X display :9");
  EXPECT_EQ(script->stop_calls, 0);

  app.output_path = dir.file("lost.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_EQ(script->push(std::vector<float>(4800, 0.5F)), 0U);
  EXPECT_EQ(stop_after_display_loss(app, "lost the connection to the X display :9"),
            "Error: lost the connection to the X display :9; the recording in " +
                dir.file("lost.wav") + " was stopped: Stopped. Saved WAV file.");
  EXPECT_FALSE(app.is_recording);
  EXPECT_EQ(script->stop_calls, 1);
  auto file = testing::read_sound_file(dir.file("lost.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->samples, std::vector<float>(4800, 0.5F));
}

// A stop with no take running still reports the saved status.
TEST_F(RecorderAppTest, StopWithoutWorkerSaysWavSaved) {
  auto app = make_app();
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
}

// The take's stop error reaches the status line as the take tells it.
TEST_F(RecorderAppTest, AStopErrorIsShownInTheStatus) {
  // The script's stop error becomes the status after "Stop failed: ", and the last take records
  // that it ended as StopFailed.
  script->devices = {fake_device("d0", "Mic")};
  script->stop_error = "device vanished";
  auto app = make_app();
  app.output_path = dir.file("out.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  app.stop_recording();
  EXPECT_EQ(app.status, "Stop failed: device vanished");
  EXPECT_FALSE(app.is_recording);
  ASSERT_TRUE(app.last_take.has_value());
  EXPECT_EQ(app.last_take->end, take::TakeEnd::StopFailed);
}

// The worker fails on its own; the every-frame check shows it without a Stop click.
TEST_F(RecorderAppTest, WorkerThatEndedOnItsOwnIsStoppedByTheFrameCheck) {
  struct Case {
    std::string path;
    std::string status;
  };
  script->devices = {fake_device("d0", "Mic")};
  for (const Case& c :
       {Case{dir.file("full.wav"),
             "Recording stopped: the file reached the largest size the system allows. Saved WAV "
             "file, 0.0 s."}}) {
    // An 80-byte header plus 1000 bytes of samples. At the default 48000 Hz stereo float, a frame
    // is 8 bytes, so exactly 125 of the 2048 pushed frames fit.
    const testing::FileSizeLimit full(80 + 1000);  // the disk fills after 1000 bytes of samples
    ASSERT_TRUE(full.ok());
    auto app = make_app();
    app.output_path = c.path;
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
    // Polling right after the start must not end a take that is still running, whether or not the
    // worker has failed yet.
    app.poll_recording();  // may or may not have failed yet; must not stop a live one
    script->push(std::vector<float>(4096, 0.5F));
    // Polls every 10 ms for up to about 5 s until the poll sees that the worker ended on its own.
    for (int i = 0; i < 500 && app.is_recording; ++i) {
      std::this_thread::sleep_for(10ms);
      app.poll_recording();
    }
    EXPECT_FALSE(app.is_recording) << c.path;
    EXPECT_EQ(app.status, c.status);
    // What fit is saved, and the last take says how much.
    ASSERT_TRUE(app.last_take.has_value());
    EXPECT_EQ(app.last_take->frames, 125U);
    auto info = testing::read_sound_info(c.path);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->frames, 125);
  }
}

// After samples flow normally, a poll leaves the take running with its status unchanged.
TEST_F(RecorderAppTest, FrameCheckLeavesAHealthyRecordingRunning) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  app.output_path = dir.file("ok.wav");
  app.start_recording();
  script->push(std::vector<float>(4096, 0.5F));
  std::this_thread::sleep_for(30ms);
  app.poll_recording();
  EXPECT_TRUE(app.is_recording);
  EXPECT_EQ(app.status, "Recording...");
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");
}

// A refresh builds a new backend, so the count reaches 2, one for construction and one for the
// refresh, and the backend's name follows the new choice. With no default device the selection
// returns to device 0, at its own format: 44100 Hz mono, the first entry of each list.
TEST_F(RecorderAppTest, RefreshReplacesBackendAndResetsSelection) {
  // The first device's own format is the first entry of each list.
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}, false, 44100, 1),
                     fake_device("d1", "Line")};
  auto app = make_app();
  app.selected_device = 1;
  app.selected_sample_rate = 1;
  app.selected_channels = 1;
  app.backend_choice = backend::BackendChoice::ScreenCaptureKit;
  app.refresh_backend_and_devices();
  EXPECT_EQ(script->backends_created, 2);
  EXPECT_EQ(app.backend->backend_name(), "Screen & app audio");
  EXPECT_EQ(app.status, "Device list refreshed");
  EXPECT_EQ(app.devices.size(), 2U);
  EXPECT_EQ(app.selected_device, 0U);
  EXPECT_EQ(app.selected_sample_rate, 0U);
  EXPECT_EQ(app.selected_channels, 0U);

  // An empty listing sets the "No input devices found" status and resets the device index.
  script->devices.clear();
  app.selected_device = 1;
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.status, "No input devices found");
  EXPECT_EQ(app.selected_device, 0U);

  // A failed enumeration on refresh shows its error, empties the list and resets the channel
  // index.
  script->devices = {fake_device("d0", "Mic")};
  script->enumerate_error = "service unavailable";
  app.selected_channels = 1;
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.status, "Device refresh failed: service unavailable");
  EXPECT_TRUE(app.devices.empty());
  EXPECT_EQ(app.selected_channels, 0U);
}

// Returns the device marked as the system's default.
backend::AudioDeviceInfo default_device(backend::AudioDeviceInfo device) {
  device.is_default = true;
  return device;
}

// The default device is chosen wherever it sits in the list, at its own format: 44100 Hz is rate
// index 0 and mono is channel index 0.
TEST_F(RecorderAppTest, StartUpAndANewBackendSelectTheSystemsDefaultDevice) {
  script->devices = {
      fake_device("dev:a", "Monitor of Speakers"),
      default_device(fake_device("dev:b", "Headset Mic", {44100, 48000}, {1}, false, 44100, 1)),
      fake_device("dev:c", "Line")};
  auto app = make_app();
  EXPECT_EQ(app.selected_device, 1U);
  EXPECT_EQ(app.selected_sample_rate, 0U);  // its own 44100 Hz
  EXPECT_EQ(app.selected_channels, 0U);

  // Another backend starts on its own default, wherever the old selection was.
  script->devices = {fake_device("sckit:display:1", "[Display] Display 1"),
                     default_device(fake_device("sckit:app:7", "[App] Player"))};
  // A new backend starts on its own default, whatever index the old selection had.
  app.backend_choice = backend::BackendChoice::ScreenCaptureKit;
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_device, 1U);

  // Without a default, the first.
  script->devices = {fake_device("dev:a", "Monitor of Speakers"), fake_device("dev:c", "Line")};
  // With no device marked default, the first is chosen.
  app.backend_choice = backend::BackendChoice::DeviceInput;
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_device, 0U);
}

// A refresh keeps the chosen device by id first, then by name, and falls back to the default only
// when neither matches.
TEST_F(RecorderAppTest, ARefreshFollowsTheChosenDeviceByIdThenByName) {
  script->devices = {default_device(fake_device("dev:sink_a.monitor", "Monitor of A")),
                     fake_device("dev:sink_b.monitor", "Monitor of B"),
                     fake_device("dev:usb", "USB Mic", {44100, 48000}, {1, 2}, false, 44100, 1)};
  auto app = make_app();
  ASSERT_EQ(app.selected_device, 0U);
  ASSERT_TRUE(app.select_device("dev:sink_b.monitor", "Monitor of B"));
  EXPECT_EQ(app.selected_device, 1U);

  // The sink listed before it went away: the selection moves with the device, not the position.
  script->devices = {fake_device("dev:sink_b.monitor", "Monitor of B"),
                     fake_device("dev:usb", "USB Mic", {44100, 48000}, {1, 2}, false, 44100, 1)};
  // The device before it vanished, so the chosen one moves from index 1 to 0 and the next start
  // records it.
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_device, 0U);
  app.output_path = dir.file("followed.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  EXPECT_EQ(script->started.back().device_id, "dev:sink_b.monitor");
  app.stop_recording();

  // A device listed under a new id (plugged in again) is found by its name, on its defaults.
  ASSERT_TRUE(app.select_device("dev:usb", "USB Mic"));
  app.selected_sample_rate = 1;
  app.selected_channels = 1;
  script->devices = {fake_device("dev:usb-2", "USB Mic", {44100, 48000}, {1, 2}, false, 44100, 1),
                     fake_device("dev:sink_b.monitor", "Monitor of B")};
  // The re-plugged device is found by name under its new id. Its format returns to its own
  // defaults (index 0 and 0), undoing the 1 and 1 set before.
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_device, 0U);
  EXPECT_EQ(app.selected_sample_rate, 0U);
  EXPECT_EQ(app.selected_channels, 0U);

  // A chosen device that has gone leaves the default selected.
  script->devices = {fake_device("dev:sink_b.monitor", "Monitor of B"),
                     default_device(fake_device("dev:sink_c.monitor", "Monitor of C"))};
  // Neither the id nor the name is listed any more, so the default at index 1 is chosen.
  app.refresh_backend_and_devices();
  EXPECT_EQ(app.selected_device, 1U);

  // An absent device changes nothing.
  EXPECT_FALSE(app.select_device("dev:none", "Nothing"));
  EXPECT_EQ(app.selected_device, 1U);
  // The id wins over an equal name elsewhere in the list.
  script->devices = {fake_device("dev:x", "Twin"), fake_device("dev:y", "Twin")};
  // Two devices share a name, and the id picks the second one instead of the first name match.
  app.refresh_backend_and_devices();
  EXPECT_TRUE(app.select_device("dev:y", "Twin"));
  EXPECT_EQ(app.selected_device, 1U);
}

// A change of FFT size applied to the running take through set_analysis reshapes its spectrum and
// spectrogram rows, while the file still holds exactly the samples sent.
TEST_F(RecorderAppTest, AnFftSizeChangedDuringATakeReachesItsSpectrumAndNotItsFile) {
  script->devices = {fake_device("d0", "Mic", {48000}, {1})};
  auto app = make_app();
  app.output_path = dir.file("live.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");

  std::size_t pushed = 0;
  std::vector<float> sent;
  // Feeds a 1 kHz tone in 10 ms blocks until the published spectrum has `values` values.
  const auto feed_until = [&](std::size_t values) {
    for (int i = 0; i < 500; ++i) {
      std::vector<float> block(480);
      for (std::size_t k = 0; k < block.size(); ++k, ++pushed) {
        block[k] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 1000.0 *
                                                     static_cast<double>(pushed) / 48000.0));
      }
      EXPECT_EQ(script->push(block), 0U);
      sent.insert(sent.end(), block.begin(), block.end());
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(app.spectrum->mutex);
      if (app.spectrum->value.size() == values) return true;
    }
    return false;
  };
  // A 4096-point spectrum has 2049 bins, and grouped three at a time that makes ceil(2049/3) = 683
  // published values.
  ASSERT_TRUE(feed_until(683));  // 4096 points: 2049 bins in chunks of 3

  app.fft_size = 1024;
  io::set_analysis(*app.analysis, app.analysis_settings());
  // At 1024 points the 513 bins are published one value each, and later spectrogram rows take the
  // same length.
  ASSERT_TRUE(feed_until(513));  // 1024 points: 513 bins
  {
    std::lock_guard lock(app.spectrogram->mutex);
    ASSERT_FALSE(app.spectrogram->value.empty());
    EXPECT_EQ(app.spectrogram->value.back().size(), 513U);
  }
  app.stop_recording();
  ASSERT_EQ(app.status, "Stopped. Saved WAV file.");
  const auto file = testing::read_sound_file(app.output_path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->channels, 1);
  EXPECT_EQ(file->samples, sent);
}

// Display data stays after a stop so the last take can still be viewed. Only the next start clears
// the waveform and spectrogram.
TEST_F(RecorderAppTest, DisplayDataOutlivesTheRecordingUntilTheNextStart) {
  script->devices = {fake_device("d0", "Mic", {48000}, {1})};
  auto app = make_app();
  app.output_path = dir.file("keep.wav");
  app.start_recording();
  // Publications happen only in passes that took samples, so keep them coming.
  for (int i = 0; i < 300; ++i) {
    // Each push is 4800 mono samples, 100 ms of audio, repeated up to 300 times until a
    // spectrogram row has been published.
    script->push(std::vector<float>(4800, 0.5F));
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(app.spectrogram->mutex);
    if (!app.spectrogram->value.empty()) break;
  }
  app.stop_recording();
  EXPECT_FALSE(app.waveform->value.empty());
  EXPECT_FALSE(app.spectrogram->value.empty());
  EXPECT_NE(app.spectrum->value, std::vector<float>(1024, -140.0F));
  app.start_recording();
  EXPECT_TRUE(app.waveform->value.empty());
  EXPECT_TRUE(app.spectrogram->value.empty());
  app.stop_recording();
}

}  // namespace
}  // namespace velarion::app
