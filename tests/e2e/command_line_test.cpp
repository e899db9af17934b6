// `velarion list` and `velarion record` as a user runs them, against the PulseAudio and Xvfb
// fixtures: listings (text and JSON, odd names), takes by id and by name with the tone in place,
// stops by signal, a source that goes away, sources that match nothing or several, and the
// status line on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio_tools.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kFixtureMonitor = "Monitor of Velarion_Null_Sink";
// A description with quotes, non-ASCII letters and a tab, as the server keeps it.
const std::string kOddDescription = "Odd \"quoted\" \u00D1ame\ttab \u2713";

struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

int g_runs = 0;

// Runs the program with `args` in `dir` and waits for it.
Finished run_program(const std::vector<std::string>& args, const TempDir& dir, const Env& env = {},
                     std::chrono::milliseconds timeout = 60s) {
  std::vector<std::string> argv{VELARION_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string stem = dir.file("run-" + std::to_string(++g_runs));
  ChildProcess child(argv, dir.path().string(), env, stem + ".out", stem + ".err");
  Finished finished;
  finished.status = child.wait(timeout);
  finished.out = read_text_file(stem + ".out");
  finished.err = read_text_file(stem + ".err");
  return finished;
}

// A null sink loaded on the fixture server for the lifetime of the object.
class NullSink {
 public:
  NullSink(const TempDir& dir, const std::string& sink_name, const std::string& description) {
    // module arguments: the properties in single quotes, the description in double quotes
    // with its own quotes escaped.
    std::string quoted;
    for (char c : description) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    const std::string stem = dir.file("pactl-load-" + sink_name);
    ChildProcess load(
        {"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=" + sink_name,
         "rate=48000", "channels=2", "sink_properties='device.description=\"" + quoted + "\"'"},
        dir.path().string(), {}, stem + ".out", stem + ".err");
    if (load.wait(10s) == 0) {
      const std::string index = read_text_file(stem + ".out");
      if (!index.empty()) module_ = std::stoi(index);
    }
    error_ = read_text_file(stem + ".err");
    dir_ = dir.path().string();
  }
  ~NullSink() { unload(); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;

  bool loaded() const { return module_.has_value(); }
  const std::string& error() const { return error_; }
  void unload() {
    if (!module_) return;
    ChildProcess unload({"/usr/bin/pactl", "unload-module", std::to_string(*module_)}, dir_, {},
                        "/dev/null", "/dev/null");
    (void)unload.wait(10s);
    module_.reset();
  }

 private:
  std::optional<int> module_;
  std::string error_;
  std::string dir_;
};

// `list --json`, parsed; null when the program failed or printed something else.
nlohmann::json listing(const TempDir& dir, const Env& env = {}) {
  const Finished list = run_program({"list", "--json"}, dir, env);
  if (list.status != 0) return nullptr;
  return nlohmann::json::parse(list.out, nullptr, false);
}

// The id `list` gives the device with this exact name ("" when none).
std::string device_id(const TempDir& dir, const std::string& name) {
  const nlohmann::json document = listing(dir);
  if (document.is_discarded() || document.is_null()) return "";
  for (const auto& device : document["devices"]) {
    if (device["name"] == name) return device["id"];
  }
  return "";
}

// A 1 kHz tone at half scale playing into the fixture's sink (well under way on return: a new
// stream reaches the monitor only after the server's first buffer).
std::unique_ptr<ChildProcess> play_tone(const TempDir& dir, double seconds,
                                        const std::string& application = "velarion-cli-tone") {
  if (!make_tone_wav(dir.file(application + ".wav"), 1000.0, seconds, 0.5)) return nullptr;
  auto player = play_to_sink(dir.file(application + ".wav"), dir.path().string(), application);
  std::this_thread::sleep_for(2s);
  return player;
}

// The take holds the tone throughout: 1 kHz, at half scale at its start and at its end.
void expect_tone_throughout(const SoundFile& file) {
  const auto mono = mono_mix(file.samples, file.channels);
  EXPECT_NEAR(dominant_frequency(mono, file.sample_rate), 1000.0, 2.0);
  const auto tenth = static_cast<std::size_t>(file.sample_rate / 10 * file.channels);
  ASSERT_GT(file.samples.size(), 2 * tenth);
  const std::span<const float> all(file.samples);
  EXPECT_NEAR(peak_abs(all.first(tenth)), 0.5F, 0.03F) << "the take's start lacks the tone";
  EXPECT_NEAR(peak_abs(all.last(tenth)), 0.5F, 0.03F) << "the take's end lacks the tone";
}

// ---- list ----

// The summary line(s) without the loudness that closes the take's line (", -20.1 LUFS, -6.0 dBTP",
// set by the take's sound and checked against references elsewhere); "" when there is none.
std::string without_loudness(const std::string& text) {
  static const std::regex loudness(
      ", (below -70|-?[0-9]+\\.[0-9]) LUFS, (silent \\(no true peak\\)|-?[0-9]+\\.[0-9] "
      "dBTP)(\r?\n)$");
  std::smatch match;
  if (!std::regex_search(text, match, loudness)) return "";
  return match.prefix().str() + match[3].str();
}

TEST(CommandLineList, ShowsDevicesAndScreenCaptureTargetsWithOddNames) {
  TempDir dir;
  NullSink odd(dir, "velarion_odd", kOddDescription);
  ASSERT_TRUE(odd.loaded()) << odd.error();
  auto player = play_tone(dir, 10.0, "velarion-cli-listed");

  const Finished text = run_program({"list"}, dir);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Device inputs:\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(std::string(kFixtureMonitor) + "  [default]  [loopback]\n"),
            std::string::npos)
      << text.out;
  // The tab is shown escaped: the name stays on its line.
  EXPECT_NE(text.out.find("Monitor of Odd \"quoted\" \u00D1ame\\ttab \u2713  [loopback]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("rates: "), std::string::npos);
  EXPECT_NE(text.out.find("formats: "), std::string::npos);
  EXPECT_TRUE(std::regex_search(text.out, std::regex("Displays:\n  sckit:display:[0-9]+  ")))
      << text.out;
  EXPECT_TRUE(std::regex_search(
      text.out,
      std::regex("Applications:\n(  .*\n)*  sckit:app:[0-9]+  \\[App\\] velarion-cli-listed\n")))
      << text.out;
  EXPECT_NE(text.out.find("Windows:\n"), std::string::npos);

  const Finished json = run_program({"list", "--json"}, dir);
  ASSERT_EQ(json.status, 0) << json.err;
  // Python's own JSON reader takes it.
  const std::string saved = dir.file("listing.json");
  {
    std::ofstream file(saved);
    file << json.out;
  }
  const Finished python = [&] {
    const std::string stem = dir.file("json-tool");
    ChildProcess tool({"/usr/bin/python3", "-m", "json.tool", saved}, dir.path().string(), {},
                      stem + ".out", stem + ".err");
    return Finished{tool.wait(30s), read_text_file(stem + ".out"), read_text_file(stem + ".err")};
  }();
  EXPECT_EQ(python.status, 0) << python.err;
  const auto document = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.out;
  bool found_odd = false;
  for (const auto& device : document["devices"]) {
    EXPECT_TRUE(device["id"].get<std::string>().starts_with("dev:")) << device.dump();
    EXPECT_FALSE(device["sample_rates"].empty()) << device.dump();
    EXPECT_FALSE(device["channel_counts"].empty()) << device.dump();
    EXPECT_FALSE(device["sample_formats"].empty()) << device.dump();
    if (device["name"] == "Monitor of " + kOddDescription) {
      found_odd = true;
      EXPECT_EQ(device["loopback"], true);
      EXPECT_EQ(device["default"], false);
    }
  }
  EXPECT_TRUE(found_odd) << json.out;
  EXPECT_EQ(document["devices"][0]["name"], kFixtureMonitor);
  EXPECT_EQ(document["devices"][0]["default"], true);
  EXPECT_EQ(document["screen_capture"]["available"], true);
  ASSERT_FALSE(document["screen_capture"]["displays"].empty());
  EXPECT_TRUE(document["screen_capture"]["displays"][0]["id"].get<std::string>().starts_with(
      "sckit:display:"));
  bool found_app = false;
  for (const auto& app : document["screen_capture"]["applications"]) {
    // The kind has its own field: the name is the application's alone.
    found_app = found_app || app["name"] == "velarion-cli-listed";
  }
  EXPECT_TRUE(found_app) << json.out;
}

TEST(CommandLineList, WithoutADisplayListsTheDevicesAndSaysWhy) {
  TempDir dir;
  const Env no_display{{"DISPLAY", std::nullopt}};
  const Finished text = run_program({"list"}, dir, no_display);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(kFixtureMonitor), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Screen-capture targets (displays, applications, windows) need an X "
                          "display: DISPLAY is not set.\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("sckit:"), std::string::npos) << text.out;

  const Env unreachable{{"DISPLAY", ":250"}};
  const Finished json = run_program({"list", "--json"}, dir, unreachable);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.out;
  EXPECT_EQ(document["screen_capture"]["available"], false);
  EXPECT_EQ(document["screen_capture"]["reason"], "cannot open display ':250'");
  EXPECT_FALSE(document["devices"].empty());
  EXPECT_NE(json.err.find("need an X display"), std::string::npos) << json.err;
}

// ---- record ----

struct TakeCase {
  const char* name;
  bool by_id;            // else by text in the name, in another case
  const char* duration;  // as typed
};

void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRecord : public ::testing::TestWithParam<TakeCase> {};

TEST_P(CommandLineRecord, HoldsTheToneForExactlyTheDuration) {
  TempDir dir;
  const std::string id = device_id(dir, kFixtureMonitor);
  ASSERT_FALSE(id.empty());
  auto player = play_tone(dir, 15.0);
  ASSERT_NE(player, nullptr);
  const std::string source = GetParam().by_id ? id : "VELARION_null";
  const Finished take = run_program(
      {"record", "--source", source, "--duration", GetParam().duration, "--output", "take.wav"},
      dir);
  ASSERT_EQ(take.status, 0) << take.err;
  // Not a terminal: nothing but the summary, with the full path.
  EXPECT_EQ(take.err, "");
  EXPECT_EQ(without_loudness(take.out),
            "Saved " + dir.file("take.wav") + ": 3.000 s, 48000 Hz, 2 ch, 1.2 MB\n")
      << take.out;
  auto file = read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 48000);
  EXPECT_EQ(file->channels, 2);
  EXPECT_NEAR(static_cast<double>(file->frames) / 48000.0, 3.0, 0.05);
  expect_tone_throughout(*file);
}

INSTANTIATE_TEST_SUITE_P(Sources, CommandLineRecord,
                         ::testing::Values(TakeCase{"ById", true, "3"},
                                           TakeCase{"ByText", false, "00:00:03"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineRecordDefaults, DefaultDeviceAndFormatAndNumberedNames) {
  TempDir dir;
  for (const char* expected : {"recorded_rf64_auto.wav", "recorded_rf64_auto-2.wav"}) {
    const Finished take = run_program({"record", "--duration", "0.5"}, dir);
    ASSERT_EQ(take.status, 0) << take.err;
    EXPECT_EQ(without_loudness(take.out),
              "Saved " + dir.file(expected) + ": 0.500 s, 48000 Hz, 2 ch, 192.1 kB\n")
        << take.out;
    auto info = read_sound_info(dir.file(expected));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->frames, 24000);
  }
}

TEST(CommandLineRecordDefaults, RateAndChannelsAsAsked) {
  TempDir dir;
  auto player = play_tone(dir, 10.0);
  const Finished take = run_program({"record", "--source", "Velarion_Null", "--rate", "44100",
                                     "--channels", "1", "--duration", "1", "--output", "m.wav"},
                                    dir);
  ASSERT_EQ(take.status, 0) << take.err;
  auto file = read_sound_file(dir.file("m.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 44100);
  EXPECT_EQ(file->channels, 1);
  EXPECT_EQ(file->frames, 44100);
  expect_tone_throughout(*file);

  // A rate the source does not offer is a usage error that names what it offers.
  const Finished odd = run_program(
      {"record", "--source", "Velarion_Null", "--rate", "12345", "--output", "x.wav"}, dir);
  EXPECT_EQ(odd.status, 2);
  EXPECT_NE(odd.err.find("Error: Monitor of Velarion_Null_Sink does not offer 12345 Hz; it offers"),
            std::string::npos)
      << odd.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.wav")));
}

TEST(CommandLineRecordScreenCapture, RecordsAnApplicationFoundByName) {
  TempDir dir;
  auto player = play_tone(dir, 15.0, "velarion-cli-app");
  ASSERT_NE(player, nullptr);
  const Finished take = run_program(
      {"record", "--source", "velarion-cli-APP", "--duration", "2", "--output", "app.wav"}, dir);
  ASSERT_EQ(take.status, 0) << take.err;
  EXPECT_EQ(without_loudness(take.out),
            "Saved " + dir.file("app.wav") + ": 2.000 s, 48000 Hz, 2 ch, 768.1 kB\n")
      << take.out;
  auto file = read_sound_file(dir.file("app.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->frames, 96000);
  const auto mono = mono_mix(file->samples, file->channels);
  EXPECT_NEAR(dominant_frequency(mono, file->sample_rate), 1000.0, 2.0);
}

class CommandLineStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(CommandLineStopSignal, FinalizesTheTakeAndEndsWithZero) {
  TempDir dir;
  auto player = play_tone(dir, 15.0);
  const std::string stem = dir.file("signalled");
  ChildProcess child(
      {VELARION_PROGRAM, "record", "--source", "Velarion_Null", "--output", "take.wav"},
      dir.path().string(), {}, stem + ".out", stem + ".err");
  const auto started = std::chrono::steady_clock::now();
  // The file is there once the take is under way (the handlers are in place by then).
  for (int i = 0; i < 200 && !std::filesystem::exists(dir.file("take.wav")); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.file("take.wav")));
  std::this_thread::sleep_until(started + 1s);
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  const auto status = child.wait(20s);
  ASSERT_EQ(status, 0) << read_text_file(stem + ".err");
  EXPECT_EQ(read_text_file(stem + ".err"), "");
  EXPECT_TRUE(read_text_file(stem + ".out").starts_with("Saved " + dir.file("take.wav") + ": "));
  // Finalized: the header describes exactly what the file holds.
  auto info = read_sound_info(dir.file("take.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(std::filesystem::file_size(dir.file("take.wav")),
            80U + static_cast<std::uint64_t>(info->frames) * 8U);
  auto head = read_file_bytes(dir.file("take.wav"), 0, 80);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(le_u32(*head, 76), static_cast<std::uint32_t>(info->frames) * 8U);
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandLineStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT    ? "Interrupt"
                                              : info.param == SIGTERM ? "Terminate"
                                                                      : "HangUp");
                         });

TEST(CommandLineRecordFailure, ASourceThatGoesAwayEndsWithOneAndKeepsTheFile) {
  TempDir dir;
  NullSink vanishing(dir, "velarion_vanishing", "Velarion_Vanishing");
  ASSERT_TRUE(vanishing.loaded()) << vanishing.error();
  const std::string stem = dir.file("vanishing");
  ChildProcess child({VELARION_PROGRAM, "record", "--source", "Velarion_Vanishing", "--duration",
                      "30", "--output", "take.wav"},
                     dir.path().string(), {}, stem + ".out", stem + ".err");
  std::this_thread::sleep_for(3s);
  vanishing.unload();
  const auto status = child.wait(20s);
  const std::string err = read_text_file(stem + ".err");
  ASSERT_TRUE(status.has_value()) << "the take went on after its source went away: " << err;
  EXPECT_EQ(status, 1) << err;
  EXPECT_TRUE(err.starts_with("Error: ") || err.find("\nError: ") != std::string::npos) << err;
  auto info = read_sound_info(dir.file("take.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(std::filesystem::file_size(dir.file("take.wav")),
            80U + static_cast<std::uint64_t>(info->frames) * 8U);
}

struct WriteFailure {
  const char* name;
  const char* output;
  const char* error;
};

void PrintTo(const WriteFailure& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineWriteFailure : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(CommandLineWriteFailure, EndsWithOneAndOneErrorLine) {
  TempDir dir;
  const Finished take = run_program(
      {"record", "--source", "Velarion_Null", "--duration", "5", "--output", GetParam().output},
      dir);
  EXPECT_EQ(take.status, 1);
  EXPECT_EQ(take.err, std::string("Error: ") + GetParam().error + "\n");
  EXPECT_EQ(take.out, "");  // no file to describe
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandLineWriteFailure,
    ::testing::Values(WriteFailure{"MissingFolder", "no/such/folder/take.wav",
                                   "Start failed: create failed: No such file or directory"},
                      WriteFailure{"FullDevice", "/dev/full",
                                   "Start failed: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> in_error;  // texts the error output holds
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineRefused, EndsWithTwoAndRecordsNothing) {
  TempDir dir;
  NullSink second(dir, "velarion_second", "Velarion_Second");
  ASSERT_TRUE(second.loaded()) << second.error();
  const Finished run = run_program(GetParam().args, dir);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  for (const std::string& text : GetParam().in_error) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << " not in:\n" << run.err;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".wav") << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CommandLineRefused,
    ::testing::Values(
        RefusedCase{
            "Ambiguous",
            {"record", "--source", "monitor of velarion"},
            {"Error: 'monitor of velarion' matches several sources:\n",
             "  dev:velarion_sink.monitor  Monitor of Velarion_Null_Sink  [default]  [loopback]\n",
             "Monitor of Velarion_Second  [loopback]\n"}},
        RefusedCase{
            "Unknown",
            {"record", "--source", "no-such-source"},
            {"Error: no source matches 'no-such-source'; the sources are:\n",
             "  dev:velarion_sink.monitor  Monitor of Velarion_Null_Sink  [default]  [loopback]\n",
             "Monitor of Velarion_Second  [loopback]\n", "  sckit:display:"}},
        RefusedCase{"BadDuration",
                    {"record", "--source", "Velarion_Null", "--duration", "2:99"},
                    {"Error: --duration: invalid duration '2:99'", "Usage: velarion record"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the status line on a terminal ----

// The program on a pseudo-terminal: everything it wrote there, and its exit status.
struct TerminalRun {
  std::string output;
  std::optional<int> status;
  double seconds = 0.0;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{VELARION_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const std::string working = dir.path().string();
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  TerminalRun run;
  const auto started = std::chrono::steady_clock::now();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    if (::chdir(working.c_str()) != 0) _exit(126);
    ::execv(pointers[0], pointers.data());
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program's side is closed
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

TEST(CommandLineTerminal, OneStatusLineRefreshedAtMostFourTimesASecond) {
  TempDir dir;
  auto player = play_tone(dir, 15.0);
  const TerminalRun run = run_on_terminal(
      {"record", "--source", "Velarion_Null", "--duration", "3", "--output", "take.wav"}, dir);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::regex line(
      "\r([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9])  ([0-9.]+ (B|kB|MB))  peak "
      "(-inf|-?[0-9]+\\.[0-9]) "
      "(-inf|-?[0-9]+\\.[0-9]) dBFS  dropped 0  lost 0\\.00 s \\(0 gaps\\)\x1b\\[K");
  int lines = 0;
  double last_elapsed = -1.0;
  bool heard_tone = false;
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), line);
       it != std::sregex_iterator(); ++it) {
    ++lines;
    const auto& m = *it;
    const double elapsed = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    EXPECT_GE(elapsed, last_elapsed) << m.str();
    last_elapsed = elapsed;
    const auto level = [](const std::string& text) {
      return text == "-inf" ? -1e9 : std::stod(text);
    };
    if (std::abs(level(m[6]) + 6.0) < 0.5 && std::abs(level(m[7]) + 6.0) < 0.5) heard_tone = true;
  }
  EXPECT_GE(lines, 4) << run.output;
  EXPECT_LE(lines, static_cast<int>(run.seconds * 4.0) + 1) << run.output;
  EXPECT_TRUE(heard_tone) << "no line showed the tone's -6.0 dBFS on both channels:\n"
                          << run.output;
  // The line is cleared before the summary, which ends the output (the terminal adds the \r).
  const std::string summary =
      "Saved " + dir.file("take.wav") + ": 3.000 s, 48000 Hz, 2 ch, 1.2 MB\r\n";
  EXPECT_TRUE(without_loudness(run.output).ends_with("\r\x1b[K" + summary)) << run.output;
}

TEST(CommandLineTerminal, QuietShowsOnlyTheSummary) {
  TempDir dir;
  const TerminalRun run =
      run_on_terminal({"record", "--duration", "1", "--output", "take.wav", "--quiet"}, dir);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(without_loudness(run.output),
            "Saved " + dir.file("take.wav") + ": 1.000 s, 48000 Hz, 2 ch, 384.1 kB\r\n")
      << run.output;
}

}  // namespace
}  // namespace velarion::testing
