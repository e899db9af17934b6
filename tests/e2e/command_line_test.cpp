// `velarion list` and `velarion record` as a user runs them, against the PulseAudio and Xvfb
// fixtures: listings (text and JSON, odd names), takes by id and by name with the tone in place,
// stops by signal, a source that goes away, sources that match nothing or several, and the
// status line on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "small_file_system.hpp"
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

// Each run_program and run_shell call takes the next number, so every run gets its own output
// files; the dash test reads g_runs right after its run to find that run's standard output file.
int g_runs = 0;

// Runs the program with `args` in `dir` and waits for it.
Finished run_program(const std::vector<std::string>& args, const TempDir& dir, const Env& env = {},
                     std::chrono::milliseconds timeout = 60s) {
  // The program's path comes first, so the child sees it as its own name, and the test's arguments
  // follow it.
  std::vector<std::string> argv{VELARION_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string stem = dir.file("run-" + std::to_string(++g_runs));
  ChildProcess child(argv, dir.path().string(), env, stem + ".out", stem + ".err");
  Finished finished;
  // The exit status is collected before either file is read. Both streams are then complete and
  // can be compared whole against the expected text.
  finished.status = child.wait(timeout);
  finished.out = read_text_file(stem + ".out");
  finished.err = read_text_file(stem + ".err");
  return finished;
}

// A null sink loaded on the fixture server for the lifetime of the object.
class NullSink {
 public:
  // Loads a module-null-sink at 48 kHz stereo whose description is the given text. The sink counts
  // as loaded only when pactl exits with status 0 and prints a module index.
  NullSink(const TempDir& dir, const std::string& sink_name, const std::string& description) {
    // module arguments: the properties in single quotes, the description in double quotes
    // with its own quotes escaped.
    std::string quoted;
    // Escapes each double quote and backslash. For example, `Odd "quoted"` becomes `Odd
    // \"quoted\"`, so the description survives inside the double quotes of the property string.
    for (char c : description) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    const std::string stem = dir.file("pactl-load-" + sink_name);
    ChildProcess load(
        {"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=" + sink_name,
         "rate=48000", "channels=2", "sink_properties='device.description=\"" + quoted + "\"'"},
        dir.path().string(), {}, stem + ".out", stem + ".err");
    // An optional status compares equal to 0 only when it holds a value and that value is 0. A run
    // that timed out or failed leaves module_ empty, and loaded() then reports false.
    if (load.wait(10s) == 0) {
      const std::string index = read_text_file(stem + ".out");
      // pactl prints the new module's index; std::stoi reads the leading digits and ignores the
      // trailing newline.
      if (!index.empty()) module_ = std::stoi(index);
    }
    // Kept even on success, so a test that finds the sink unloaded can print pactl's complaint.
    error_ = read_text_file(stem + ".err");
    dir_ = dir.path().string();
  }
  ~NullSink() { unload(); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;

  bool loaded() const { return module_.has_value(); }
  const std::string& error() const { return error_; }
  // Unloading twice is harmless: module_ is reset after the first unload. A test can therefore
  // remove the sink early, and the destructor does nothing afterwards.
  void unload() {
    if (!module_) return;
    // Its output is discarded, and its status is not checked either.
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
  // With exceptions off, nlohmann::json returns a discarded value for text that is not JSON
  // instead of throwing. Callers must check is_discarded() as well as is_null().
  return nlohmann::json::parse(list.out, nullptr, false);
}

// The id `list` gives the device with this exact name ("" when none).
std::string device_id(const TempDir& dir, const std::string& name) {
  const nlohmann::json document = listing(dir);
  if (document.is_discarded() || document.is_null()) return "";
  for (const auto& device : document["devices"]) {
    // Compares the exact name, with no case folding or substring matching, unlike the program's
    // own --source matching.
    if (device["name"] == name) return device["id"];
  }
  return "";
}

// A 1 kHz tone at half scale playing into the fixture's sink (well under way on return: a new
// stream reaches the monitor only after the server's first buffer).
std::unique_ptr<ChildProcess> play_tone(const TempDir& dir, double seconds,
                                        const std::string& application = "velarion-cli-tone") {
  // Returns null when the WAV cannot be made. Callers that need the tone assert the pointer is not
  // null.
  if (!make_tone_wav(dir.file(application + ".wav"), 1000.0, seconds, 0.5)) return nullptr;
  // The player keeps the tone going for as long as the returned process lives. Each test holds it
  // in `player` until the end of its scope.
  auto player = play_to_sink(dir.file(application + ".wav"), dir.path().string(), application);
  std::this_thread::sleep_for(2s);
  return player;
}

// The take holds the tone throughout: 1 kHz, at half scale at its start and at its end.
void expect_tone_throughout(const SoundFile& file) {
  // Checks the frequency on a mono mix, so it works for any channel count the take was recorded
  // with.
  const auto mono = mono_mix(file.samples, file.channels);
  EXPECT_NEAR(dominant_frequency(mono, file.sample_rate), 1000.0, 2.0);
  // A tenth of a second in interleaved samples. At 48000 Hz stereo that is 48000 / 10 * 2 = 9600
  // samples; at 44100 Hz mono it is 4410. The take must be longer than two tenths, so the start
  // and end windows do not overlap.
  const auto tenth = static_cast<std::size_t>(file.sample_rate / 10 * file.channels);
  ASSERT_GT(file.samples.size(), 2 * tenth);
  const std::span<const float> all(file.samples);
  // A half-scale tone peaks near 0.5 in both the first and the last tenth. A take that began late
  // or lost its end would show a lower peak there.
  EXPECT_NEAR(peak_abs(all.first(tenth)), 0.5F, 0.03F) << "the take's start lacks the tone";
  EXPECT_NEAR(peak_abs(all.last(tenth)), 0.5F, 0.03F) << "the take's end lacks the tone";
}

// ---- list ----

// The summary line(s) without the loudness that closes the take's line (", -20.1 LUFS, -6.0 dBTP",
// set by the take's sound and checked against references elsewhere); "" when there is none.
std::string without_loudness(const std::string& text) {
  // Built once and reused across calls. `$` anchors at the end of the whole text, so the loudness
  // must close the output.
  static const std::regex loudness(
      ", (below -70|-?[0-9]+\\.[0-9]) LUFS, (silent \\(no true peak\\)|-?[0-9]+\\.[0-9] "
      "dBTP)(\r?\n)$");
  std::smatch match;
  if (!std::regex_search(text, match, loudness)) return "";
  // Keeps everything before the loudness plus the captured line ending. For example, "Saved a.wav:
  // 3.000 s, 48000 Hz, 2 ch, 1.2 MB, -20.1 LUFS, -6.0 dBTP\n" becomes "Saved a.wav: 3.000 s, 48000
  // Hz, 2 ch, 1.2 MB\n". The "\r\n" from a terminal is kept in the same way.
  return match.prefix().str() + match[3].str();
}

TEST(CommandLineList, ShowsDevicesAndScreenCaptureTargetsWithOddNames) {
  TempDir dir;
  // A second sink whose description holds quotes, non-ASCII letters and a tab, so the listing has
  // a name that is hard to print.
  NullSink odd(dir, "velarion_odd", kOddDescription);
  ASSERT_TRUE(odd.loaded()) << odd.error();
  // A tone playing under a known application name, so the Applications section has an entry the
  // test can look for.
  auto player = play_tone(dir, 10.0, "velarion-cli-listed");

  const Finished text = run_program({"list"}, dir);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Device inputs:\n"), std::string::npos) << text.out;
  // The fixture's own monitor appears with both markers: it is the default source and a loopback.
  EXPECT_NE(text.out.find(std::string(kFixtureMonitor) + "  [default]  [loopback]\n"),
            std::string::npos)
      << text.out;
  // The tab is shown escaped: the name stays on its line.
  EXPECT_NE(text.out.find("Monitor of Odd \"quoted\" \u00D1ame\\ttab \u2713  [loopback]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("rates: "), std::string::npos);
  EXPECT_NE(text.out.find("formats: "), std::string::npos);
  // At least one display is listed with an id of the form sckit:display:N.
  EXPECT_TRUE(std::regex_search(text.out, std::regex("Displays:\n  sckit:display:[0-9]+  ")))
      << text.out;
  // The application may follow any number of other application lines, but it must appear under the
  // Applications heading.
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
  // A second, independent reader. If Python's json.tool accepts the file, the output is standard
  // JSON, not just JSON that nlohmann can parse.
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
    // Every device in the JSON listing has an id starting with "dev:" and non-empty lists of
    // rates, channel counts and formats.
    EXPECT_TRUE(device["id"].get<std::string>().starts_with("dev:")) << device.dump();
    EXPECT_FALSE(device["sample_rates"].empty()) << device.dump();
    EXPECT_FALSE(device["channel_counts"].empty()) << device.dump();
    EXPECT_FALSE(device["sample_formats"].empty()) << device.dump();
    // In JSON the tab is an ordinary string character, so the name compares equal to the raw
    // description. The text listing shows it escaped instead.
    if (device["name"] == "Monitor of " + kOddDescription) {
      found_odd = true;
      EXPECT_EQ(device["loopback"], true);
      EXPECT_EQ(device["default"], false);
    }
  }
  EXPECT_TRUE(found_odd) << json.out;
  // The fixture's monitor must be the first device and the default one.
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
  // A value of nullopt takes DISPLAY out of the child's environment, as the expected message
  // "DISPLAY is not set" shows.
  const Env no_display{{"DISPLAY", std::nullopt}};
  const Finished text = run_program({"list"}, dir, no_display);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(kFixtureMonitor), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Screen-capture targets (displays, applications, windows) need an X "
                          "display: DISPLAY is not set.\n"),
            std::string::npos)
      << text.out;
  // No screen-capture id may appear at all, not even under an empty heading.
  EXPECT_EQ(text.out.find("sckit:"), std::string::npos) << text.out;

  // Sets DISPLAY to a display number the test expects to be unreachable. The JSON then gives the
  // reason, matching the text "cannot open display ':250'".
  const Env unreachable{{"DISPLAY", ":250"}};
  const Finished json = run_program({"list", "--json"}, dir, unreachable);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.out;
  EXPECT_EQ(document["screen_capture"]["available"], false);
  EXPECT_EQ(document["screen_capture"]["reason"], "cannot open display ':250'");
  EXPECT_FALSE(document["devices"].empty());
  // Even in JSON mode the reason is also written to standard error, so a user sees it without
  // reading the JSON.
  EXPECT_NE(json.err.find("need an X display"), std::string::npos) << json.err;
}

// ---- record ----

struct TakeCase {
  const char* name;
  bool by_id;            // else by text in the name, in another case
  const char* duration;  // as typed
};

// Gives each parameter a short readable name in gtest's messages instead of a raw byte dump.
void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRecord : public ::testing::TestWithParam<TakeCase> {};

TEST_P(CommandLineRecord, HoldsTheToneForExactlyTheDuration) {
  TempDir dir;
  // Looks the id up through `list --json` so the ById case uses whatever id the program assigns,
  // rather than one fixed in the test.
  const std::string id = device_id(dir, kFixtureMonitor);
  ASSERT_FALSE(id.empty());
  auto player = play_tone(dir, 15.0);
  ASSERT_NE(player, nullptr);
  // "VELARION_null" differs in case from "Velarion_Null_Sink" and is only part of it. It matches
  // through case-insensitive text matching.
  const std::string source = GetParam().by_id ? id : "VELARION_null";
  const Finished take = run_program(
      {"record", "--source", source, "--duration", GetParam().duration, "--output", "take.wav"},
      dir);
  ASSERT_EQ(take.status, 0) << take.err;
  // Not a terminal: nothing but the summary, with the full path.
  EXPECT_EQ(take.err, "");
  // 3 s at 48000 Hz stereo with 4-byte samples is 3 × 48000 × 8 = 1,152,000 bytes. Adding the
  // 80-byte header gives 1,152,080, shown as "1.2 MB".
  EXPECT_EQ(without_loudness(take.out),
            "Saved " + dir.file("take.wav") + ": 3.000 s, 48000 Hz, 2 ch, 1.2 MB\n")
      << take.out;
  auto file = read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 48000);
  EXPECT_EQ(file->channels, 2);
  // A tolerance of 0.05 s allows for frame rounding. The summary still has to say exactly 3.000 s.
  EXPECT_NEAR(static_cast<double>(file->frames) / 48000.0, 3.0, 0.05);
  expect_tone_throughout(*file);
}

// Both cases last 3 s: "3" is plain seconds and "00:00:03" is hh:mm:ss.
INSTANTIATE_TEST_SUITE_P(Sources, CommandLineRecord,
                         ::testing::Values(TakeCase{"ById", true, "3"},
                                           TakeCase{"ByText", false, "00:00:03"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineRecordDefaults, DefaultDeviceAndFormatAndNumberedNames) {
  TempDir dir;
  // Two runs in one folder. The first writes the default name; the second finds that name taken
  // and adds "-2".
  for (const char* expected : {"recorded_rf64_auto.wav", "recorded_rf64_auto-2.wav"}) {
    // Without --source or --output the program records from the default device into its default
    // file name.
    const Finished take = run_program({"record", "--duration", "0.5"}, dir);
    ASSERT_EQ(take.status, 0) << take.err;
    // 0.5 s is 24000 frames of 8 bytes, or 192,000 bytes. With the 80-byte header that is 192,080,
    // shown as "192.1 kB".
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
  // 1 s at 44100 Hz mono is exactly 44100 frames, with no frame more or less.
  EXPECT_EQ(file->frames, 44100);
  expect_tone_throughout(*file);

  // A rate the source does not offer is a usage error that names what it offers.
  const Finished odd = run_program(
      {"record", "--source", "Velarion_Null", "--rate", "12345", "--output", "x.wav"}, dir);
  // Exit status 2 marks a usage error. It comes before anything is created, so x.wav must not
  // exist.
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
  // "velarion-cli-APP" matches the application "velarion-cli-app" only through case-insensitive
  // matching.
  const Finished take = run_program(
      {"record", "--source", "velarion-cli-APP", "--duration", "2", "--output", "app.wav"}, dir);
  ASSERT_EQ(take.status, 0) << take.err;
  EXPECT_EQ(without_loudness(take.out),
            "Saved " + dir.file("app.wav") + ": 2.000 s, 48000 Hz, 2 ch, 768.1 kB\n")
      << take.out;
  auto file = read_sound_file(dir.file("app.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  // 2 s at 48000 Hz is 96000 frames. The summary's 768.1 kB is 96000 × 8 + 80 bytes.
  EXPECT_EQ(file->frames, 96000);
  const auto mono = mono_mix(file->samples, file->channels);
  EXPECT_NEAR(dominant_frequency(mono, file->sample_rate), 1000.0, 2.0);
}

class CommandLineStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(CommandLineStopSignal, FinalizesTheTakeAndEndsWithZero) {
  TempDir dir;
  auto player = play_tone(dir, 15.0);
  const std::string stem = dir.file("signalled");
  // No --duration is given, so only the signal ends this take.
  ChildProcess child(
      {VELARION_PROGRAM, "record", "--source", "Velarion_Null", "--output", "take.wav"},
      dir.path().string(), {}, stem + ".out", stem + ".err");
  const auto started = std::chrono::steady_clock::now();
  // The file is there once the take is under way (the handlers are in place by then).
  for (int i = 0; i < 200 && !std::filesystem::exists(dir.file("take.wav")); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.file("take.wav")));
  // Lets the take run at least one second from launch, so the finalized file holds some audio.
  std::this_thread::sleep_until(started + 1s);
  // The parameter is SIGINT, SIGTERM or SIGHUP. Each one must end the take cleanly, with exit
  // status 0 and an empty standard error.
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  const auto status = child.wait(20s);
  ASSERT_EQ(status, 0) << read_text_file(stem + ".err");
  EXPECT_EQ(read_text_file(stem + ".err"), "");
  EXPECT_TRUE(read_text_file(stem + ".out").starts_with("Saved " + dir.file("take.wav") + ": "));
  // Finalized: the header describes exactly what the file holds.
  auto info = read_sound_info(dir.file("take.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  // The file's size is exactly the 80-byte header plus 8 bytes per frame, so nothing was left
  // unwritten or left over.
  EXPECT_EQ(std::filesystem::file_size(dir.file("take.wav")),
            80U + static_cast<std::uint64_t>(info->frames) * 8U);
  auto head = read_file_bytes(dir.file("take.wav"), 0, 80);
  ASSERT_TRUE(head.has_value());
  // The 32-bit value at byte 76 must equal the data's byte count, frames × 8. A take cut short by
  // a signal therefore still ends up with a header that matches the data it holds.
  EXPECT_EQ(le_u32(*head, 76), static_cast<std::uint32_t>(info->frames) * 8U);
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandLineStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           // Names the instances after the signals so failures read "Interrupt",
                           // "Terminate" or "HangUp".
                           return std::string(info.param == SIGINT    ? "Interrupt"
                                              : info.param == SIGTERM ? "Terminate"
                                                                      : "HangUp");
                         });

TEST(CommandLineRecordFailure, ASourceThatGoesAwayEndsWithOneAndKeepsTheFile) {
  TempDir dir;
  // A sink of the test's own, so unloading it removes only this take's source and leaves the
  // fixture sink alone.
  NullSink vanishing(dir, "velarion_vanishing", "Velarion_Vanishing");
  ASSERT_TRUE(vanishing.loaded()) << vanishing.error();
  const std::string stem = dir.file("vanishing");
  ChildProcess child({VELARION_PROGRAM, "record", "--source", "Velarion_Vanishing", "--duration",
                      "30", "--output", "take.wav"},
                     dir.path().string(), {}, stem + ".out", stem + ".err");
  // Three seconds of recording pass before the source disappears, well within the 30 s duration.
  std::this_thread::sleep_for(3s);
  vanishing.unload();
  // Waits at most 20 s. A status with no value means the program was still running, which the next
  // assertion reports.
  const auto status = child.wait(20s);
  const std::string err = read_text_file(stem + ".err");
  ASSERT_TRUE(status.has_value()) << "the take went on after its source went away: " << err;
  EXPECT_EQ(status, 1) << err;
  // The error line may follow other output on standard error, so it is accepted at the start or
  // after any newline.
  EXPECT_TRUE(err.starts_with("Error: ") || err.find("\nError: ") != std::string::npos) << err;
  auto info = read_sound_info(dir.file("take.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  // Even after a failure, the file is finalized: its size matches the frames its header declares.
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

// The error names the file by its full path ("{dir}" stands for the take's folder).
TEST_P(CommandLineWriteFailure, EndsWithOneAndOneErrorLine) {
  TempDir dir;
  const Finished take = run_program(
      {"record", "--source", "Velarion_Null", "--duration", "5", "--output", GetParam().output},
      dir);
  EXPECT_EQ(take.status, 1);
  std::string error = GetParam().error;
  // "{dir}" is five characters long. It is replaced by the temporary folder's path, so the
  // expected message carries the full path the program prints.
  if (const auto at = error.find("{dir}"); at != std::string::npos) {
    error.replace(at, 5, dir.path().string());
  }
  EXPECT_EQ(take.err, "Error: " + error + "\n");
  EXPECT_EQ(take.out, "");  // no file to describe
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandLineWriteFailure,
    ::testing::Values(
        WriteFailure{"MissingFolder", "no/such/folder/take.wav",
                     "Start failed: cannot create {dir}/no/such/folder/take.wav: No such file or "
                     "directory"},
        WriteFailure{"AFolder", ".", "Start failed: cannot create {dir}: Is a directory"},
        WriteFailure{"FullDevice", "/dev/full",
                     "Start failed: cannot write /dev/full: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- outputs that cannot seek: pipes, FIFOs, standard output ----

// Runs `command` under bash with pipefail; its exit status.
std::optional<int> run_shell(const std::string& command, const TempDir& dir) {
  // Shares the g_runs counter with run_program, so shell and program runs never reuse a file stem.
  const std::string stem = dir.file("shell-" + std::to_string(++g_runs));
  // With pipefail the pipeline's status is nonzero when the program fails, even though sox is the
  // last command and succeeds.
  ChildProcess shell({"/bin/bash", "-o", "pipefail", "-c", command}, dir.path().string(), {},
                     stem + ".out", stem + ".err");
  return shell.wait(60s);
}

// "Samples read:  88200" from sox's stat report.
std::optional<long long> sox_samples_read(const std::string& report) {
  std::smatch match;
  if (!std::regex_search(report, match, std::regex("Samples read: +([0-9]+)"))) return std::nullopt;
  return std::stoll(match[1]);
}

// sox reads the stream from a pipe to its end: every frame of the duration, with the summary
// on standard error so the pipe holds nothing but the WAV.
TEST(CommandLinePipe, SoxReadsTheWholeTakeFromAPipe) {
  TempDir dir;
  auto player = play_tone(dir, 15.0);
  // The program's path is single-quoted for bash. Its summary goes to record.err, so the pipe
  // carries only the WAV data to sox.
  const auto status = run_shell(std::string("'") + VELARION_PROGRAM +
                                    "' record --source Velarion_Null --duration 2 --output - "
                                    "2>record.err | sox -t wav - -n stat 2>stat.txt",
                                dir);
  ASSERT_EQ(status, 0) << read_text_file(dir.file("record.err"))
                       << read_text_file(dir.file("stat.txt"));
  const std::string report = read_text_file(dir.file("stat.txt"));
  // sox counts samples across channels: 2 s × 48000 Hz × 2 channels = 192000.
  EXPECT_EQ(sox_samples_read(report), 2 * 96000) << report;
  // When writing to standard output, the summary goes to standard error and says "Wrote standard
  // output" instead of naming a file.
  EXPECT_EQ(without_loudness(read_text_file(dir.file("record.err"))),
            "Wrote standard output: 2.000 s, 48000 Hz, 2 ch, 768.1 kB\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
}

// libsndfile reads the stream from the pipe as it comes, with no seek.
TEST(CommandLinePipe, LibsndfileReadsTheStreamFromThePipe) {
  TempDir dir;
  auto player = play_tone(dir, 15.0);
  // popen runs in the test's working directory, so the command first changes into the temporary
  // folder where record.err belongs.
  const std::string command = "cd '" + dir.path().string() + "' && '" + VELARION_PROGRAM +
                              "' record --source Velarion_Null --rate 44100 --duration 1.5 "
                              "--output - 2>record.err";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  SF_INFO info{};
  // SF_FALSE tells libsndfile not to close the descriptor, because pclose closes it later. Passing
  // the descriptor means libsndfile reads the WAV as it streams in from the pipe.
  SNDFILE* sound = sf_open_fd(::fileno(pipe), SFM_READ, &info, SF_FALSE);
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  // The stream holds 32-bit float samples, the format behind the 8 bytes per stereo frame that the
  // size checks elsewhere rely on.
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  std::vector<float> samples;
  std::vector<float> block(4096 * 2);
  // Reads up to 4096 frames at a time. n frames fill n × 2 interleaved values, and only that many
  // are appended.
  for (sf_count_t n = 0; (n = sf_readf_float(sound, block.data(), 4096)) > 0;) {
    samples.insert(samples.end(), block.begin(), block.begin() + n * 2);
  }
  sf_close(sound);
  EXPECT_EQ(::pclose(pipe), 0) << read_text_file(dir.file("record.err"));
  // 1.5 s at 44100 Hz is 66150 frames, or 132300 values for two channels.
  EXPECT_EQ(samples.size(), 2U * 66150U);
  const auto mono = mono_mix(samples, 2);
  EXPECT_NEAR(dominant_frequency(mono, 44100), 1000.0, 2.0);
}

// Standard output redirected to a file gets the stream too: "-" is never a file of that name.
TEST(CommandLinePipe, DashWritesTheTakeToStandardOutput) {
  TempDir dir;
  const Finished take = run_program({"record", "--duration", "0.5", "--output", "-"}, dir);
  ASSERT_EQ(take.status, 0) << take.err;
  EXPECT_EQ(without_loudness(take.err),
            "Wrote standard output: 0.500 s, 48000 Hz, 2 ch, 192.1 kB\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
  // The run's standard output file holds exactly the stream: the header, then 24000 frames.
  const std::string stdout_file = dir.file("run-" + std::to_string(g_runs) + ".out");
  // 0.5 s is 24000 frames × 8 bytes = 192000. With the 80-byte header that makes 192080 bytes.
  EXPECT_EQ(std::filesystem::file_size(stdout_file), 80U + 24000U * 8U);
  auto head = read_file_bytes(stdout_file, 0, 80);
  ASSERT_TRUE(head.has_value());
  // Standard output redirected to a file is still written as a stream: the size fields at bytes 4
  // and 76 keep 0xFFFFFFFF. A finalized file, by contrast, holds the data size at byte 76.
  EXPECT_EQ(le_u32(*head, 4), 0xFFFFFFFFU);
  EXPECT_EQ(le_u32(*head, 76), 0xFFFFFFFFU);
  auto info = read_sound_info(stdout_file);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, 24000);
}

// A FIFO read by another process: with --duration 1 it carries exactly the rate's frames.
class CommandLineFifo : public ::testing::TestWithParam<int> {};

TEST_P(CommandLineFifo, CarriesExactlyTheDurationsFrames) {
  // Runs once at 44100 Hz and once at 48000 Hz.
  const int rate = GetParam();
  TempDir dir;
  const std::string fifo = dir.file("take.fifo");
  // Mode 0600 lets only the test's user open the FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // sox starts reading the FIFO before the take begins and reports the sample count on its
  // standard error.
  ChildProcess reader({"/usr/bin/sox", "-t", "wav", fifo, "-n", "stat"}, dir.path().string(), {},
                      dir.file("sox.out"), dir.file("sox.err"));
  // Held open so the take never finds the FIFO without a reader, however the two start.
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const Finished take = run_program({"record", "--source", "Velarion_Null", "--rate",
                                     std::to_string(rate), "--duration", "1", "--output", fifo},
                                    dir);
  ::close(held);
  ASSERT_EQ(take.status, 0) << take.err;
  // sox exits 0 only after reading the stream to its end, which happens once the program closes
  // its side of the FIFO.
  EXPECT_EQ(reader.wait(30s), 0) << read_text_file(dir.file("sox.err"));
  const std::string report = read_text_file(dir.file("sox.err"));
  // One second of stereo audio is 2 × rate samples: 88200 at 44100 Hz and 96000 at 48000 Hz.
  EXPECT_EQ(sox_samples_read(report), 2LL * rate) << report;
  char summary[128];
  // The summary must start with "Wrote", the FIFO's path and this text. rfind with position 0 only
  // finds a match at the very start.
  std::snprintf(summary, sizeof summary, ": 1.000 s, %d Hz, 2 ch, ", rate);
  EXPECT_EQ(without_loudness(take.out).rfind("Wrote " + fifo + summary, 0), 0U) << take.out;
}

INSTANTIATE_TEST_SUITE_P(Rates, CommandLineFifo, ::testing::Values(44100, 48000),
                         [](const auto& info) { return std::to_string(info.param); });

// A listing that cannot be written is an error, not a success nobody saw.
TEST(CommandLineList, AListingThatCannotBeWrittenEndsWithOne) {
  TempDir dir;
  // Writes to /dev/full fail with "No space left on device", so the program's listing cannot be
  // written.
  const auto status =
      run_shell(std::string("'") + VELARION_PROGRAM + "' list > /dev/full 2>list.err", dir);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_text_file(dir.file("list.err")),
            "Error: cannot write to standard output: No space left on device\n");
}

// ---- a full disk ----

// Full when the take starts: the start fails naming the file, and nothing is left, neither the
// name given nor the numbered name reserved beside an earlier take.
TEST(CommandLineFullDisk, AStartOnAFullFileSystemLeavesNoFile) {
  TempDir dir;
  // A 64 KiB tmpfs. When it cannot be mounted, the test is skipped rather than failed.
  SmallFileSystem small(dir.file("small"), "64k");
  if (!small.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << small.error();
  {
    // An earlier take already holds take.wav, so the program turns to the numbered name take-2.wav
    // beside it.
    std::ofstream earlier(dir.file("small/take.wav"));
    earlier << "an earlier take";
  }
  // Fills the small file system, so the very first write of the take fails.
  ASSERT_TRUE(small.fill("filler"));
  const Finished take = run_program(
      {"record", "--source", "Velarion_Null", "--duration", "1", "--output", "small/take.wav"},
      dir);
  EXPECT_EQ(take.status, 1);
  // The error names take-2.wav, the numbered name, not the take.wav given on the command line.
  EXPECT_EQ(take.err, "Error: Start failed: cannot write " + dir.file("small/take-2.wav") +
                          ": No space left on device\n");
  EXPECT_EQ(take.out, "");
  // The reserved numbered file must be gone, and the earlier take must keep its exact contents.
  EXPECT_FALSE(std::filesystem::exists(dir.file("small/take-2.wav")));
  EXPECT_EQ(read_text_file(dir.file("small/take.wav")), "an earlier take");
}

// Full during the take: one error line that says so and how much was saved, exit 1, and the
// file reads back with that length.
TEST(CommandLineFullDisk, ATakeThatFillsTheDiskSaysSoInOneErrorLine) {
  TempDir dir;
  // A 1 MiB tmpfs holds at most 131072 frames of 8 bytes, about 2.7 s at 48000 Hz. A 30 s take
  // fills it partway through.
  SmallFileSystem small(dir.file("small"), "1m");
  if (!small.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << small.error();
  auto player = play_tone(dir, 15.0);
  const Finished take = run_program(
      {"record", "--source", "Velarion_Null", "--duration", "30", "--output", "small/take.wav"},
      dir);
  EXPECT_EQ(take.status, 1) << take.err;
  // For example, "Error: Recording stopped: the disk is full. Saved WAV file, 2.6 s.\n". The
  // seconds are captured for the next check.
  const std::regex line(
      "Error: Recording stopped: the disk is full\\. Saved WAV file, "
      "([0-9]+\\.[0-9]) s\\.\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(take.err, match, line)) << take.err;
  auto info = read_sound_info(dir.file("small/take.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  // The message rounds to one decimal, so it can differ from the real length by up to 0.05 s;
  // 0.051 allows for that.
  EXPECT_NEAR(static_cast<double>(info->frames) / 48000.0, std::stod(match[1]), 0.051);
  EXPECT_GT(info->frames, 2 * 48000);  // nearly all of the 1 MiB
  EXPECT_EQ(std::filesystem::file_size(dir.file("small/take.wav")),
            80U + static_cast<std::uint64_t>(info->frames) * 8U);
  EXPECT_TRUE(without_loudness(take.out).starts_with("Saved " + dir.file("small/take.wav") + ": "))
      << take.out;
}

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
  // A second sink, so "monitor of velarion" matches two monitors and the error lists both.
  NullSink second(dir, "velarion_second", "Velarion_Second");
  ASSERT_TRUE(second.loaded()) << second.error();
  const Finished run = run_program(GetParam().args, dir);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  for (const std::string& text : GetParam().in_error) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << " not in:\n" << run.err;
  }
  // Whatever the error, no .wav file may appear in the run's folder.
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
        RefusedCase{
            "BadDuration",
            {"record", "--source", "Velarion_Null", "--duration", "2:99"},
            {"Error: --duration: invalid duration '2:99'", "See 'velarion record --help'."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the status line on a terminal ----

// The program on a pseudo-terminal: everything it wrote there, and its exit status.
struct TerminalRun {
  std::string output;
  std::optional<int> status;
  double seconds = 0.0;
};

// Runs the program on a pseudo-terminal of 24 rows and 200 columns and collects everything written
// there until the program's side closes.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{VELARION_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // execv needs a null-terminated array of writable C strings. They point into argv, which
  // outlives the exec call.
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
  // In the child, _exit avoids running the parent's exit handlers and flushing its copied stdio
  // buffers. Code 126 marks a failed chdir and 127 a failed exec.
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
  // The status is set only on a normal exit, so a child killed by a signal leaves it empty and
  // fails the test's status check.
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
  // A status line starts with a carriage return and ends with ESC [K, which clears the rest of the
  // row. It holds elapsed time, size, both channels' peaks and zero losses.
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
    // For example, "00:00:02.5" gives 0 × 3600 + 0 × 60 + 2.5 = 2.5 s. Elapsed time must never go
    // backwards from one line to the next.
    const double elapsed = std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    EXPECT_GE(elapsed, last_elapsed) << m.str();
    last_elapsed = elapsed;
    // "-inf" becomes -1e9, so a silent channel can never count as the tone.
    const auto level = [](const std::string& text) {
      return text == "-inf" ? -1e9 : std::stod(text);
    };
    // A half-scale tone peaks at 20·log10(0.5) ≈ -6.02 dBFS. A line counts as hearing the tone
    // when both channels are within 0.5 dB of -6.0.
    if (std::abs(level(m[6]) + 6.0) < 0.5 && std::abs(level(m[7]) + 6.0) < 0.5) heard_tone = true;
  }
  EXPECT_GE(lines, 4) << run.output;
  // At most four refreshes per second plus one. A 3.4 s run may show up to 14 lines.
  EXPECT_LE(lines, static_cast<int>(run.seconds * 4.0) + 1) << run.output;
  EXPECT_TRUE(heard_tone) << "no line showed the tone's -6.0 dBFS on both channels:\n"
                          << run.output;
  // The line is cleared before the summary, which ends the output (the terminal adds the \r).
  const std::string summary =
      "Saved " + dir.file("take.wav") + ": 3.000 s, 48000 Hz, 2 ch, 1.2 MB\r\n";
  // The terminal turns the program's "\n" into "\r\n". The status line is cleared with "\r\x1b[K"
  // just before the summary.
  EXPECT_TRUE(without_loudness(run.output).ends_with("\r\x1b[K" + summary)) << run.output;
}

TEST(CommandLineTerminal, QuietShowsOnlyTheSummary) {
  TempDir dir;
  const TerminalRun run =
      run_on_terminal({"record", "--duration", "1", "--output", "take.wav", "--quiet"}, dir);
  ASSERT_EQ(run.status, 0) << run.output;
  // With --quiet no status line appears. The whole terminal output is the summary: 1 s is 48000 ×
  // 8 + 80 = 384080 bytes, shown as "384.1 kB".
  EXPECT_EQ(without_loudness(run.output),
            "Saved " + dir.file("take.wav") + ": 1.000 s, 48000 Hz, 2 ch, 384.1 kB\r\n")
      << run.output;
}

}  // namespace
}  // namespace velarion::testing
