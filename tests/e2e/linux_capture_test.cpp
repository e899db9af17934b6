// libaudiotap on Linux, end to end: its C interface against a real sound server (PulseAudio, or
// PipeWire's pulse server) and a real X display, with tones played by separate processes.
#include <gtest/gtest.h>

// Xlib's macros (None, Bool, ...) must come after the test framework's headers.
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <span>
#include <thread>

#include "audio_tools.hpp"
#include "audiotap.h"
#include "linux_capture_tools.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

// This program doubles as the tone-playing process the tests start.
const bool kToneProcess = run_tone_process_if_requested();

using namespace std::chrono_literals;

constexpr auto kListingWait = 15s;
constexpr auto kAudioWait = 15s;

// One second of the mono mix, after the first fifth of a second (stream start-up) is skipped.
std::vector<float> settled_second(const RecordedCapture& capture, std::uint32_t rate,
                                  std::uint32_t channels) {
  const std::vector<float> samples = capture.samples();
  std::vector<float> mono = mono_mix(samples, static_cast<int>(channels));
  const std::size_t skip = rate / 5;
  if (mono.size() < skip + rate) return {};
  return {mono.begin() + static_cast<std::ptrdiff_t>(skip),
          mono.begin() + static_cast<std::ptrdiff_t>(skip + rate)};
}

std::string first_error(const RecordedCapture& capture) {
  const auto errors = capture.errors();
  return errors.empty() ? std::string("(no error reported)") : errors[0];
}

bool wait_for_settled_second(RecordedCapture& capture, std::uint32_t rate) {
  return capture.wait_for_frames(rate / 5 + rate, kAudioWait);
}

std::optional<ListedTarget> first_display() {
  const auto targets = list_capture_targets();
  if (!targets) return std::nullopt;
  for (const auto& target : *targets) {
    if (target.kind == SCKIT_KIND_DISPLAY) return target;
  }
  return std::nullopt;
}

std::string names_of(const std::expected<std::vector<ListedTarget>, std::string>& targets) {
  if (!targets) return "listing failed: " + targets.error();
  std::string names;
  for (const auto& target : *targets) names += "'" + target.name + "' ";
  return names;
}

// A private server of the kind under test (with the same null sink as the shared one) that this
// process's new connections use while the guard lives.
class PrivateServer {
 public:
  explicit PrivateServer(const std::string& runtime_dir)
      : runtime_dir_(runtime_dir),
        started_(run_sound_server_script("start", runtime_dir)),
        server_("PULSE_SERVER", "unix:" + runtime_dir + "/pulse/native") {}
  ~PrivateServer() { stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool started() const { return started_; }
  bool stop() { return run_sound_server_script("stop", runtime_dir_); }

 private:
  std::string runtime_dir_;
  bool started_;
  ScopedEnv server_;
};

// ---------------------------------------------------------------------------------------------

TEST(LinuxCaptureListing, ShowsTheMonitorsOfTheXDisplay) {
  const auto targets = list_capture_targets();
  ASSERT_TRUE(targets) << targets.error();
  std::vector<ListedTarget> displays;
  for (const auto& target : *targets) {
    if (target.kind == SCKIT_KIND_DISPLAY) displays.push_back(target);
  }
  // The fixture's Xvfb has one screen with one RandR output that covers all of it.
  XConnection x;
  ASSERT_TRUE(x.ok());
  const int screen = DefaultScreen(x.display());
  const std::string size = std::to_string(DisplayWidth(x.display(), screen)) + "\u00D7" +
                           std::to_string(DisplayHeight(x.display(), screen));
  ASSERT_EQ(displays.size(), 1U) << names_of(targets);
  EXPECT_NE(displays[0].id, 0U);
  EXPECT_LE(displays[0].id, 0xFFFFFFFFULL);
  EXPECT_EQ(displays[0].name,
            "[Display] Display " + std::to_string(displays[0].id) + " (" + size + ")");
}

TEST(LinuxCaptureListing, FailsWithAClearErrorWhenNoServerListens) {
  TempDir dir;
  const ScopedEnv server("PULSE_SERVER", "unix:" + dir.file("nobody-here"));
  const auto targets = list_capture_targets();
  ASSERT_FALSE(targets);
  EXPECT_TRUE(targets.error().starts_with("Cannot connect to the PulseAudio server: "))
      << targets.error();

  // A capture looks the target up in a fresh listing, so it fails the same way.
  std::string error;
  CaptureContext* context = sckit_create_target_audio_capture(
      SckitCaptureConfig{48000, 2, false, true}, SCKIT_KIND_DISPLAY, 1, nullptr,
      [](void* user_data, const char* message) { *static_cast<std::string*>(user_data) = message; },
      &error);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(error.starts_with("Cannot connect to the PulseAudio server: ")) << error;
}

TEST(LinuxCaptureListing, GivesUpOnAServerThatNeverAnswers) {
  TempDir dir;
  // A socket that takes connections (into its backlog) and never says a word.
  const std::string path = dir.file("silent.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  const ScopedEnv server("PULSE_SERVER", "unix:" + path);
  const auto targets = list_capture_targets();
  close(listener);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error(), "The PulseAudio server did not answer within 5 seconds");
}

// ---------------------------------------------------------------------------------------------

// Two players of different tones under their own names, for the whole suite.
class LinuxCaptureTwoApplications : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const bool made = make_tone_wav(dir_->file("a.wav"), 440.0, 60.0, 0.3) &&
                      make_tone_wav(dir_->file("b.wav"), 1000.0, 60.0, 0.3);
    if (!made) return;
    player_a_ = play_to_sink(dir_->file("a.wav"), dir_->path().string(), "velarion-tone-a");
    player_b_ = play_to_sink(dir_->file("b.wav"), dir_->path().string(), "velarion-tone-b");
    app_a_ = wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-tone-a", kListingWait);
    app_b_ = wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-tone-b", kListingWait);
  }
  static void TearDownTestSuite() {
    player_a_.reset();
    player_b_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::unique_ptr<ChildProcess> player_a_;
  static inline std::unique_ptr<ChildProcess> player_b_;
  static inline std::optional<ListedTarget> app_a_;
  static inline std::optional<ListedTarget> app_b_;
};

// The server's clients as `pactl list clients` shows them: process id and program of each.
std::vector<std::pair<std::uint64_t, std::string>> server_clients() {
  std::vector<std::pair<std::uint64_t, std::string>> clients;
  FILE* pipe = popen("pactl list clients 2>/dev/null", "r");
  if (pipe == nullptr) return clients;
  static const std::regex kPid(R"re(application\.process\.id = "(\d+)")re");
  static const std::regex kBinary(R"re(application\.process\.binary = "([^"]*)")re");
  // A plain number with its own flag: an optional here trips GCC 12's maybe-uninitialized at -O3.
  std::uint64_t pid = 0;
  bool have_pid = false;
  std::string binary;
  auto flush = [&] {
    if (have_pid) clients.emplace_back(pid, binary);
    have_pid = false;
    binary.clear();
  };
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    std::smatch match;
    if (text.starts_with("Client #")) flush();
    if (std::regex_search(text, match, kPid)) {
      pid = std::stoull(match[1]);
      have_pid = true;
    }
    if (std::regex_search(text, match, kBinary)) binary = match[1];
  }
  flush();
  pclose(pipe);
  return clients;
}

TEST_F(LinuxCaptureTwoApplications, TheSoundServersOwnProcessesAndThisProgramAreNotOffered) {
  ASSERT_TRUE(app_a_ && app_b_);
  // This program is a client of the server too while it captures.
  const auto display = first_display();
  ASSERT_TRUE(display);
  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_DISPLAY, display->id, 48000, 2)) << first_error(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(capture.wait_for_frames(4800, kAudioWait));

  const auto clients = server_clients();
  const auto targets = list_capture_targets();
  capture.stop();
  capture.destroy();
  ASSERT_TRUE(targets) << targets.error();
  std::set<std::uint64_t> offered;
  for (const auto& target : *targets) {
    if (target.kind == SCKIT_KIND_APPLICATION) offered.insert(target.id);
  }
  EXPECT_TRUE(offered.contains(app_a_->id)) << names_of(targets);
  EXPECT_TRUE(offered.contains(app_b_->id)) << names_of(targets);

  const auto own = static_cast<std::uint64_t>(getpid());
  const std::set<std::string> server_programs = {"pulseaudio", "pipewire", "pipewire-pulse",
                                                 "wireplumber", "pipewire-media-session"};
  bool own_client_seen = false;
  int server_clients_seen = 0;
  for (const auto& [pid, binary] : clients) {
    if (pid == own) own_client_seen = true;
    if (server_programs.contains(binary)) {
      ++server_clients_seen;
      EXPECT_FALSE(offered.contains(pid)) << binary << " (" << pid << ") " << names_of(targets);
    }
  }
  EXPECT_TRUE(own_client_seen) << "the capture's connection should be a client of the server";
  EXPECT_FALSE(offered.contains(own)) << names_of(targets);
  // PipeWire's pulse server and its session manager are clients of their own server.
  if (sound_server() == "pipewire") {
    EXPECT_GE(server_clients_seen, 2);
  }
}

TEST_F(LinuxCaptureTwoApplications, ListsEachUnderItsNameWithItsProcessId) {
  ASSERT_TRUE(player_a_ && player_b_);
  ASSERT_TRUE(app_a_) << names_of(list_capture_targets());
  ASSERT_TRUE(app_b_) << names_of(list_capture_targets());
  EXPECT_EQ(app_a_->id, static_cast<std::uint64_t>(player_a_->pid()));
  EXPECT_EQ(app_b_->id, static_cast<std::uint64_t>(player_b_->pid()));
}

struct CaptureCase {
  const char* label;
  std::uint32_t kind;
  char application;  // 'a' or 'b' for an application, 0 for the display
  std::uint32_t sample_rate;
  std::uint32_t channels;
  std::vector<double> present;  // tones that must be there
  std::vector<double> absent;   // tones that must not be
};

TEST_F(LinuxCaptureTwoApplications, EachTargetDeliversExactlyItsOwnTones) {
  ASSERT_TRUE(app_a_ && app_b_);
  const auto display = first_display();
  ASSERT_TRUE(display);
  const CaptureCase cases[] = {
      {"application a", SCKIT_KIND_APPLICATION, 'a', 48000, 2, {440.0}, {1000.0}},
      {"application b", SCKIT_KIND_APPLICATION, 'b', 48000, 2, {1000.0}, {440.0}},
      {"application a, 44.1 kHz mono", SCKIT_KIND_APPLICATION, 'a', 44100, 1, {440.0}, {1000.0}},
      {"display", SCKIT_KIND_DISPLAY, 0, 48000, 2, {440.0, 1000.0}, {}},
      {"display, 32 kHz in 4 channels", SCKIT_KIND_DISPLAY, 0, 32000, 4, {440.0, 1000.0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint64_t id =
        c.application == 'a' ? app_a_->id : (c.application == 'b' ? app_b_->id : display->id);
    RecordedCapture capture;
    ASSERT_TRUE(capture.create(c.kind, id, c.sample_rate, c.channels)) << first_error(capture);
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(wait_for_settled_second(capture, c.sample_rate));
    capture.stop();
    capture.destroy();

    EXPECT_TRUE(capture.errors().empty()) << first_error(capture);
    EXPECT_EQ(capture.channel_counts(), std::set<std::uint32_t>{c.channels});
    EXPECT_EQ(capture.sample_rates(), std::set<std::uint32_t>{c.sample_rate});
    EXPECT_FALSE(capture.callback_threads().contains(std::this_thread::get_id()));

    const auto mono = settled_second(capture, c.sample_rate, c.channels);
    ASSERT_FALSE(mono.empty());
    const int rate = static_cast<int>(c.sample_rate);
    if (c.present.size() == 1) {
      EXPECT_NEAR(dominant_frequency(mono, rate), c.present[0], 2.0);
    }
    for (const double tone : c.present) {
      EXPECT_GT(relative_level_db(mono, rate, tone), -6.0) << tone << " Hz";
    }
    for (const double tone : c.absent) {
      EXPECT_LT(relative_level_db(mono, rate, tone), -40.0) << tone << " Hz";
    }
  }
}

TEST_F(LinuxCaptureTwoApplications, NothingArrivesAfterStopAndACaptureCanStartAgain) {
  ASSERT_TRUE(app_a_);
  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_APPLICATION, app_a_->id, 48000, 2));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    capture.clear();
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(capture.wait_for_frames(4800, kAudioWait));
    capture.stop();
    const std::size_t at_stop = capture.frames();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capture.frames(), at_stop);
  }
  capture.destroy();
  EXPECT_TRUE(capture.errors().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(LinuxCaptureWindows, AWindowIsListedUnderItsOwnerAndCarriesTheOwnersAudio) {
  TempDir dir;
  const std::string title = "Velarion Tone Window";
  ToneProcessOptions options;
  options.application_name = "velarion-window-tone";
  options.frequencies = {660.0};
  options.window_title = title;
  auto owner = start_tone_process(options, dir.path().string());
  ASSERT_TRUE(owner->started());

  const auto window = wait_for_capture_target(
      SCKIT_KIND_WINDOW, "[Window] velarion-window-tone \u2014 " + title, kListingWait);
  ASSERT_TRUE(window) << names_of(list_capture_targets()) << "\nowner's stderr: "
                      << read_text_file(dir.file("tone-velarion-window-tone.err"))
                      << "\nowner's exit status: " << owner->wait(0ms).value_or(999);
  XConnection x;
  ASSERT_TRUE(x.ok());
  const auto x_window = x.find_window(title);
  ASSERT_TRUE(x_window);
  EXPECT_EQ(window->id, static_cast<std::uint64_t>(*x_window));
  const auto application =
      wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-window-tone", kListingWait);
  ASSERT_TRUE(application);
  EXPECT_EQ(application->id, static_cast<std::uint64_t>(owner->pid()));

  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_WINDOW, window->id, 48000, 2)) << first_error(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(wait_for_settled_second(capture, 48000));
  capture.stop();
  capture.destroy();
  const auto mono = settled_second(capture, 48000, 2);
  ASSERT_FALSE(mono.empty());
  EXPECT_NEAR(dominant_frequency(mono, 48000), 660.0, 2.0);
}

TEST(LinuxCaptureWindows, AWindowCarriesTheAudioOfItsProcesssChildren) {
  TempDir dir;
  // This test program owns the window and plays nothing itself; its child plays, and only once
  // the capture runs, so the child's stream is one that appears during the capture.
  XConnection x;
  ASSERT_TRUE(x.ok());
  const std::string title = "Velarion Parent Window";
  OwnedWindow window(x, title, 40, 40);
  const std::string go = dir.file("play-now");
  ToneProcessOptions options;
  options.application_name = "velarion-child-tone";
  options.frequencies = {990.0};
  options.start_file = go;
  auto child = start_tone_process(options, dir.path().string());
  ASSERT_TRUE(child->started());

  std::optional<ListedTarget> listed;
  const auto deadline = std::chrono::steady_clock::now() + kListingWait;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    if (const auto targets = list_capture_targets()) {
      for (const auto& target : *targets) {
        if (target.kind == SCKIT_KIND_WINDOW && target.name.ends_with("\u2014 " + title)) {
          listed = target;
        }
      }
    }
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listed) << names_of(list_capture_targets());
  // The child is a client of the server already: its own application, not the window's.
  ASSERT_TRUE(
      wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-child-tone", kListingWait));

  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_WINDOW, listed->id, 48000, 2)) << first_error(capture);
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.frames(), 0U) << "nothing of the window's process tree plays yet";

  std::ofstream(go) << "go";
  ASSERT_TRUE(wait_for_settled_second(capture, 48000))
      << "child's stderr: " << read_text_file(dir.file("tone-velarion-child-tone.err"));
  capture.stop();
  capture.destroy();
  const auto mono = settled_second(capture, 48000, 2);
  ASSERT_FALSE(mono.empty());
  EXPECT_NEAR(dominant_frequency(mono, 48000), 990.0, 2.0);
  EXPECT_TRUE(capture.errors().empty()) << first_error(capture);
}

TEST(LinuxCaptureWindows, AWindowWithoutOwnerIsListedButItsAudioCannotBeCaptured) {
  XConnection x;
  ASSERT_TRUE(x.ok());
  Display* display = x.display();
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 80, 0, 0, 0);
  XStoreName(display, window, "Velarion Ownerless Window");
  XMapWindow(display, window);
  XSync(display, False);

  const auto listed = wait_for_capture_target(
      SCKIT_KIND_WINDOW, "[Window] Unknown App \u2014 Velarion Ownerless Window", kListingWait);
  ASSERT_TRUE(listed) << names_of(list_capture_targets());
  EXPECT_EQ(listed->id, static_cast<std::uint64_t>(window));

  RecordedCapture capture;
  EXPECT_FALSE(capture.create(SCKIT_KIND_WINDOW, listed->id, 48000, 2));
  ASSERT_EQ(capture.errors().size(), 1U);
  EXPECT_NE(capture.errors()[0].find("_NET_WM_PID"), std::string::npos) << first_error(capture);

  XDestroyWindow(display, window);
  XSync(display, False);
}

// ---------------------------------------------------------------------------------------------

TEST(LinuxCaptureApplications, AStreamOpenedAfterTheStartIsCaptured) {
  TempDir dir;
  const std::string go = dir.file("play-now");
  ToneProcessOptions options;
  options.application_name = "velarion-late-tone";
  options.frequencies = {880.0};
  options.start_file = go;
  auto player = start_tone_process(options, dir.path().string());
  const auto application =
      wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-late-tone", kListingWait);
  ASSERT_TRUE(application) << names_of(list_capture_targets());
  ASSERT_EQ(application->id, static_cast<std::uint64_t>(player->pid()));

  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_APPLICATION, application->id, 48000, 2));
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.frames(), 0U) << "the process has no playback stream yet";

  std::ofstream(go) << "go";
  ASSERT_TRUE(wait_for_settled_second(capture, 48000));
  capture.stop();
  capture.destroy();
  const auto mono = settled_second(capture, 48000, 2);
  ASSERT_FALSE(mono.empty());
  EXPECT_NEAR(dominant_frequency(mono, 48000), 880.0, 2.0);
  EXPECT_TRUE(capture.errors().empty());
}

// Waits until the newest tenth of a second holds every one of the tones. Streams of one process
// that start one after the other reach the mix once the server has connected each of them,
// which on a busy PipeWire (its session manager makes the links) can take a second or more.
bool wait_for_tones(const RecordedCapture& capture, std::uint32_t rate, std::uint32_t channels,
                    const std::vector<double>& tones) {
  const auto deadline = std::chrono::steady_clock::now() + kAudioWait;
  const std::size_t tenth = rate / 10;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const std::vector<float> samples = capture.samples();
    if (samples.size() < tenth * channels) continue;
    const std::vector<float> mono =
        mono_mix(std::span(samples).last(tenth * channels), static_cast<int>(channels));
    const bool all = std::ranges::all_of(tones, [&](double tone) {
      return relative_level_db(mono, static_cast<int>(rate), tone) > -10.0;
    });
    if (all) return true;
  }
  return false;
}

TEST(LinuxCaptureApplications, SeveralStreamsOfOneProcessAreMixedWithoutGaps) {
  TempDir dir;
  ToneProcessOptions options;
  options.application_name = "velarion-two-tones";
  options.frequencies = {440.0, 1000.0};
  auto player = start_tone_process(options, dir.path().string());
  const auto application =
      wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-two-tones", kListingWait);
  ASSERT_TRUE(application) << names_of(list_capture_targets());

  RecordedCapture capture;
  ASSERT_TRUE(capture.create(SCKIT_KIND_APPLICATION, application->id, 48000, 2));
  ASSERT_TRUE(capture.start());
  // Both streams must be running before the analysed second starts.
  ASSERT_TRUE(wait_for_tones(capture, 48000, 2, options.frequencies));

  // What is checked in one settled second: each tone at its level, and both tones in every
  // 20 ms (a block that lost one of them would be about 30 % quieter).
  struct Second {
    double low_db = -200.0;
    double high_db = -200.0;
    double quietest_to_loudest = 0.0;
    bool good() const { return low_db > -3.0 && high_db > -3.0 && quietest_to_loudest > 0.9; }
  };
  const auto measure = [&](const std::vector<float>& mono) {
    Second second;
    second.low_db = relative_level_db(mono, 48000, 440.0);
    second.high_db = relative_level_db(mono, 48000, 1000.0);
    std::vector<double> rms;
    for (std::size_t start = 0; start + 960 <= mono.size(); start += 960) {
      double sum = 0.0;
      for (std::size_t i = start; i < start + 960; ++i) sum += mono[i] * mono[i];
      rms.push_back(std::sqrt(sum / 960.0));
    }
    const auto [quietest, loudest] = std::minmax_element(rms.begin(), rms.end());
    if (!rms.empty() && *loudest > 0.0) second.quietest_to_loudest = *quietest / *loudest;
    return second;
  };
  // The player is a process of its own that must keep time for the whole second; on a loaded
  // machine it (or the server feeding its streams) can be kept off the processor for longer
  // than its buffer lasts, and the second then holds that stall rather than anything the mix
  // did. So up to five seconds are taken in turn and the first whole one counts: a mix that
  // drops one stream's blocks fails every one of them.
  Second best;
  for (int attempt = 0; attempt < 5 && !best.good(); ++attempt) {
    capture.clear();
    ASSERT_TRUE(wait_for_settled_second(capture, 48000));
    const auto mono = settled_second(capture, 48000, 2);
    ASSERT_FALSE(mono.empty());
    const Second second = measure(mono);
    if (second.good() || second.quietest_to_loudest > best.quietest_to_loudest) best = second;
  }
  capture.stop();
  capture.destroy();

  EXPECT_GT(best.low_db, -3.0);
  EXPECT_GT(best.high_db, -3.0);
  EXPECT_GT(best.quietest_to_loudest, 0.9);
}

// ---------------------------------------------------------------------------------------------

class LinuxCaptureServerLoss : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LinuxCaptureServerLoss, IsReportedAndStopAndDestroyStillReturn) {
  TempDir dir;
  PrivateServer server(dir.file("pulse"));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(make_tone_wav(dir.file("tone.wav"), 500.0, 30.0, 0.3));
  auto player = play_to_sink(dir.file("tone.wav"), dir.path().string(), "velarion-lost-tone");

  std::optional<ListedTarget> target =
      GetParam() == SCKIT_KIND_DISPLAY
          ? first_display()
          : wait_for_capture_target(SCKIT_KIND_APPLICATION, "[App] velarion-lost-tone",
                                    kListingWait);
  ASSERT_TRUE(target) << names_of(list_capture_targets());

  RecordedCapture capture;
  ASSERT_TRUE(capture.create(GetParam(), target->id, 48000, 2)) << first_error(capture);
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(capture.wait_for_frames(9600, kAudioWait));

  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(capture.wait_for_error(kAudioWait));
  const auto errors = capture.errors();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].starts_with("Lost the connection to the PulseAudio server: ")) << errors[0];
  capture.stop();
  capture.destroy();
  EXPECT_EQ(capture.errors().size(), 1U);

  // With the server gone for good, a new capture cannot even find its target.
  RecordedCapture again;
  EXPECT_FALSE(again.create(GetParam(), target->id, 48000, 2));
  ASSERT_FALSE(again.errors().empty());
  EXPECT_TRUE(again.errors()[0].starts_with("Cannot connect to the PulseAudio server: "))
      << again.errors()[0];
}

INSTANTIATE_TEST_SUITE_P(Targets, LinuxCaptureServerLoss,
                         ::testing::Values(SCKIT_KIND_DISPLAY, SCKIT_KIND_APPLICATION),
                         [](const auto& info) {
                           return info.param == SCKIT_KIND_DISPLAY ? "Display" : "Application";
                         });

// The fixture script's actions that tests use to take the server away and bring it back, on a
// server of its own: kill ends it at once (nothing answers on its socket), restart and start
// bring it back with the null sink, stop ends it.
TEST(SoundServerFixture, KillsRestartsAndStopsItsServer) {
  TempDir dir;
  const std::string runtime = dir.file("server");
  const ScopedEnv server("PULSE_SERVER", "unix:" + runtime + "/pulse/native");
  const auto sink_listed = [] {
    return std::system("pactl list short sinks 2>/dev/null | grep -q velarion_sink") == 0;
  };
  ASSERT_TRUE(run_sound_server_script("start", runtime)) << read_text_file(runtime + ".log");
  EXPECT_TRUE(list_capture_targets());
  EXPECT_TRUE(sink_listed());

  ASSERT_TRUE(run_sound_server_script("kill", runtime));
  const auto after_kill = list_capture_targets();
  ASSERT_FALSE(after_kill);
  EXPECT_TRUE(after_kill.error().starts_with("Cannot connect to the PulseAudio server: "))
      << after_kill.error();

  ASSERT_TRUE(run_sound_server_script("start", runtime)) << read_text_file(runtime + ".log");
  EXPECT_TRUE(list_capture_targets());
  ASSERT_TRUE(run_sound_server_script("restart", runtime)) << read_text_file(runtime + ".log");
  EXPECT_TRUE(list_capture_targets());
  EXPECT_TRUE(sink_listed());

  ASSERT_TRUE(run_sound_server_script("stop", runtime));
  EXPECT_FALSE(list_capture_targets());
  EXPECT_FALSE(std::filesystem::exists(runtime + "/server.pid"));
}

}  // namespace
}  // namespace velarion::testing
