// Takes whose stream ends on its own, on the real sound server: the recording's stream killed,
// the server killed (and started again), the captured application gone, the process frozen.
// Each must say so within a second, keep what was captured, and let the next Start work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/recorder_app.hpp"
#include "audio_tools.hpp"
#include "child_process.hpp"
#include "recorder_tools.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using testing::device_names;
using testing::poll_until;
using testing::run_command;
using testing::select_sink_monitor;
using testing::TempDir;

// The take's file read back by libsndfile and by sox, which must agree with the last-take line.
void expect_readable_take(const RecorderApp& app, const std::string& path) {
  ASSERT_TRUE(app.last_take.has_value());
  auto info = testing::read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(static_cast<std::uint64_t>(info->frames), app.last_take->frames);
  EXPECT_GT(info->frames, 0);
  const auto sox = run_command("sox --i -s '" + path + "'");
  ASSERT_TRUE(sox.has_value()) << "sox cannot read " << path;
  EXPECT_EQ(std::stoll(*sox), info->frames);
}

// The index of the one record stream on the server (the take's), or nothing.
std::optional<std::string> recording_stream_index() {
  const auto listed = run_command("pactl list short source-outputs");
  if (!listed) return std::nullopt;
  std::istringstream lines(*listed);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (found) return std::nullopt;  // more than one: cannot tell which is ours
    found = line.substr(0, line.find('\t'));
  }
  return found;
}

// Sends one command to the server's command-line interface (the module that serves it is
// loaded for the call), as `pacmd` would; true when the server took it without complaint.
bool server_command(const std::string& command, const std::string& socket_path) {
  const auto module =
      run_command("pactl load-module module-cli-protocol-unix socket=" + socket_path);
  if (!module) return false;
  bool ok = false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::shutdown(fd, SHUT_WR);
    // The interface answers a command that worked with its prompt only; read until it has
    // been quiet for a moment.
    std::string answer;
    pollfd readable{fd, POLLIN, 0};
    char chunk[512];
    while (::poll(&readable, 1, 500) > 0) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    ok = ok && answer.find("No ") == std::string::npos && answer.find("rror") == std::string::npos;
  }
  if (fd >= 0) ::close(fd);
  (void)run_command("pactl unload-module " + *module);
  return ok;
}

TEST(StreamEnd, AKilledStreamStopsTheTakeWithinASecond) {
  TempDir dir;
  RecorderApp app;
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  app.output_path = dir.file("killed.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);
  const auto index = recording_stream_index();
  ASSERT_TRUE(index.has_value()) << "the take's stream is not on the server";

  ::testing::internal::CaptureStderr();
  if (testing::sound_server() == "pipewire") {
    // PipeWire's own tool destroys the stream's node, named in the stream's properties.
    const auto listed = run_command("pactl list source-outputs");
    ASSERT_TRUE(listed.has_value());
    std::smatch node;
    ASSERT_TRUE(std::regex_search(*listed, node, std::regex("object\\.id = \"([0-9]+)\"")))
        << *listed;
    const auto destroyed = run_command("pw-cli destroy " + node[1].str() + " 2>&1");
    ASSERT_TRUE(destroyed.has_value() && destroyed->find("rror") == std::string::npos)
        << destroyed.value_or("pw-cli failed");
  } else {
    ASSERT_TRUE(server_command("kill-source-output " + *index, dir.file("cli")));
  }
  const auto noticed = poll_until(
      app, [&] { return !app.is_recording; }, 5s);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(noticed.has_value()) << "still recording: " << app.status;
  EXPECT_LT(*noticed, 1s);
  std::printf("stream killed: noticed after %lld ms\n", static_cast<long long>(noticed->count()));
  EXPECT_TRUE(app.status.starts_with("Recording stopped: the input stream failed (")) << app.status;
  EXPECT_NE(app.status.find(". Saved WAV file, "), std::string::npos) << app.status;
  EXPECT_TRUE(written.starts_with("Audio stream error: ")) << written;
  expect_readable_take(app, dir.file("killed.wav"));

  // And the next take starts as usual.
  app.output_path = dir.file("next.wav");
  app.start_recording();
  EXPECT_EQ(app.status, "Recording...");
  app.stop_recording();
}

TEST(StreamEnd, AKilledServerStopsTheTakeAndStartWorksOnceItIsBack) {
  TempDir dir;
  RecorderApp app;
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  app.output_path = dir.file("server.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);

  ::testing::internal::CaptureStderr();
  const bool killed = testing::kill_sound_server();
  const auto noticed = poll_until(
      app, [&] { return !app.is_recording; }, 5s);
  (void)::testing::internal::GetCapturedStderr();
  // Whatever happened, the fixture's server must be back for the tests after this one.
  ASSERT_TRUE(killed);
  const bool restarted = testing::start_sound_server();
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(noticed.has_value()) << "still recording: " << app.status;
  EXPECT_LT(*noticed, 1s);
  std::printf("server killed: noticed after %lld ms\n", static_cast<long long>(noticed->count()));
  EXPECT_TRUE(app.status.starts_with("Recording stopped: ")) << app.status;
  expect_readable_take(app, dir.file("server.wav"));

  // No Refresh: idle frames find the server again, and Start records at once.
  (void)poll_until(
      app, [] { return false; }, 1500ms);
  ASSERT_TRUE(select_sink_monitor(app, 48000, 2)) << device_names(app);
  app.output_path = dir.file("after.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);
  app.stop_recording();
  EXPECT_TRUE(app.status.starts_with("Stopped. Saved WAV file.")) << app.status;
  expect_readable_take(app, app.output_path);
}

TEST(StreamEnd, AnApplicationThatExitsEndsItsCapture) {
  TempDir dir;
  ASSERT_TRUE(testing::make_tone_wav(dir.file("tone.wav"), 1000.0, 30.0, 0.5));
  auto player = testing::play_to_sink(dir.file("tone.wav"), dir.path().string(), "velarion-exits");
  RecorderApp app;
  app.backend_choice = backend::BackendChoice::ScreenCaptureKit;
  std::optional<std::size_t> index;
  for (int attempt = 0; attempt < 50 && !index; ++attempt) {
    app.refresh_backend_and_devices();
    for (std::size_t i = 0; i < app.devices.size(); ++i) {
      if (app.devices[i].name == "[App] velarion-exits") index = i;
    }
    if (!index) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(index.has_value()) << device_names(app);
  std::this_thread::sleep_for(2s);  // the player's audio reaches the monitor after a while
  app.selected_device = *index;
  app.output_path = dir.file("app.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);

  player->kill_now();
  const auto noticed = poll_until(
      app, [&] { return !app.is_recording; }, 5s);
  ASSERT_TRUE(noticed.has_value()) << "still recording: " << app.status;
  EXPECT_LT(*noticed, 1s);
  std::printf("application exited: noticed after %lld ms\n",
              static_cast<long long>(noticed->count()));
  EXPECT_TRUE(app.status.starts_with(
      "Recording stopped: the capture ended (The captured application has exited). Saved WAV "
      "file, "))
      << app.status;
  expect_readable_take(app, dir.file("app.wav"));
  auto file = testing::read_sound_file(dir.file("app.wav"));
  ASSERT_TRUE(file.has_value());
  EXPECT_NEAR(testing::dominant_frequency(testing::mono_mix(file->samples, 2), 48000), 1000.0, 2.0);
}

// --- A recorder in a process of its own, which the test freezes -------------------------------

constexpr const char* kRecorderEnv = "VELARION_TEST_FROZEN_RECORDER";
std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) {
  g_stop.store(true);
}

// The child: records the test sink's monitor until SIGTERM, then prints what the take became.
[[noreturn]] void frozen_recorder_main(const char* path) {
  std::signal(SIGTERM, on_stop_signal);
  RecorderApp app;
  if (!select_sink_monitor(app, 48000, 2)) {
    std::printf("no monitor: %s\n", device_names(app).c_str());
    std::exit(2);
  }
  app.output_path = path;
  app.start_recording();
  std::printf("%s\n", app.status.c_str());
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  while (!g_stop.load() && app.is_recording) {
    app.poll_recording();
    std::this_thread::sleep_for(20ms);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  app.stop_recording();
  std::printf("%s\nwall %.3f\nlost %llu\ngaps %llu\nframes %llu\ndropped %llu\n",
              app.status.c_str(), wall,
              static_cast<unsigned long long>(app.last_take ? app.last_take->lost_frames : 0),
              static_cast<unsigned long long>(app.last_take ? app.last_take->gaps : 0),
              static_cast<unsigned long long>(app.last_take ? app.last_take->frames : 0),
              static_cast<unsigned long long>(app.last_take ? app.last_take->dropped_samples : 0));
  std::exit(0);
}

const bool kFrozenRecorder = [] {
  if (const char* path = std::getenv(kRecorderEnv)) frozen_recorder_main(path);
  return false;
}();

double field(const std::string& output, const std::string& name) {
  const std::regex pattern("(^|\\n)" + name + " ([0-9.]+)");
  std::smatch match;
  return std::regex_search(output, match, pattern) ? std::stod(match[2]) : -1.0;
}

// Frozen for 30 s (stopped, swapped out, in a debugger): the server keeps what it can, the
// rest is reported as lost at source, and what is reported matches what is missing.
TEST(StreamEnd, AProcessFrozenFor30SecondsReportsTheLostTime) {
  // The slowest case here; once, on PulseAudio, is enough.
  if (testing::sound_server() != "pulse") GTEST_SKIP() << "runs on PulseAudio only";
  TempDir dir;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::ChildProcess recorder({program}, dir.path().string(),
                                 {{kRecorderEnv, dir.file("frozen.wav")}}, dir.file("out.txt"),
                                 dir.file("err.txt"));
  ASSERT_TRUE(recorder.started());
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(recorder.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(30s);
  ASSERT_EQ(::kill(recorder.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(::kill(recorder.pid(), SIGTERM), 0);
  const auto status = recorder.wait(30s);
  ASSERT_EQ(status, 0) << testing::read_text_file(dir.file("out.txt"))
                       << testing::read_text_file(dir.file("err.txt"));
  const std::string output = testing::read_text_file(dir.file("out.txt"));
  EXPECT_TRUE(output.starts_with("Recording...\n")) << output;
  EXPECT_NE(output.find("The take has gaps: "), std::string::npos) << output;

  const double reported = field(output, "lost") / 48000.0;
  // What the ring refused while the kept audio came back in one burst is counted apart.
  const double dropped = field(output, "dropped") / 2.0 / 48000.0;
  const double in_file_missing = field(output, "wall") - field(output, "frames") / 48000.0;
  std::printf(
      "30 s freeze: reported lost at source %.3f s in %g gap(s), dropped %.3f s; missing from the "
      "file %.3f s\n",
      reported, field(output, "gaps"), dropped, in_file_missing);
  EXPECT_EQ(field(output, "gaps"), 1.0) << output;
  EXPECT_GT(reported, 0.2);
  // The file misses both, plus what the stream had not yet handed over when the take started
  // and stopped (the server delivers in blocks of its latency, up to about 2 s here).
  EXPECT_GE(in_file_missing, reported + dropped - 0.1) << output;
  EXPECT_LE(in_file_missing, reported + dropped + 2.5) << output;
}

}  // namespace
}  // namespace velarion::app
