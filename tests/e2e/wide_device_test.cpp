// A source with more channels than a 24-position channel layout holds (26) on the fixture's
// server, there from the start or coming during a take: the listing, a take of another (stereo)
// source and the window all go on as if it were any other device, and it is listed whole.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;

// Used both as the wide sink's channel count and as the last entry the listing must report among
// its channel counts.
constexpr int kWide = 26;

// What run_program collects: the exit status as the child's wait gives it, which stays empty when
// wait returns none, plus the whole text of the child's standard output and standard error.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the program with `args` after its path, in the temp dir, sending output to `name`.out and
// `name`.err there; both files are read only after wait returns, so they hold everything the child
// wrote before it ended.
Finished run_program(const std::vector<std::string>& args, const TempDir& dir,
                     const std::string& name, std::chrono::milliseconds timeout = 60s) {
  std::vector<std::string> argv{VELARION_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, dir.path().string(), {}, dir.file(name + ".out"),
                     dir.file(name + ".err"));
  Finished finished;
  finished.status = child.wait(timeout);
  finished.out = read_text_file(dir.file(name + ".out"));
  finished.err = read_text_file(dir.file(name + ".err"));
  return finished;
}

// A null sink of 26 channels (the server's default map) for the object's lifetime.
class WideSink {
 public:
  // pactl prints the new module's index on standard output; std::stoi reads the leading digits and
  // ignores the trailing newline. If the load fails or prints nothing, module_ stays empty and
  // loaded() reports false.
  explicit WideSink(const TempDir& dir) : dir_(dir.path().string()) {
    ChildProcess load({"/usr/bin/pactl", "load-module", "module-null-sink",
                       "sink_name=velarion_wide", "rate=48000", "channels=" + std::to_string(kWide),
                       "sink_properties=device.description=Velarion_Wide"},
                      dir_, {}, dir.file("load.out"), dir.file("load.err"));
    if (load.wait(10s) == 0) {
      const std::string index = read_text_file(dir.file("load.out"));
      if (!index.empty()) module_ = std::stoi(index);
    }
  }
  // Unloads only a module this object loaded; the unload's output is thrown away and its status
  // ignored.
  ~WideSink() {
    if (!module_) return;
    ChildProcess unload({"/usr/bin/pactl", "unload-module", std::to_string(*module_)}, dir_, {},
                        "/dev/null", "/dev/null");
    (void)unload.wait(10s);
  }
  WideSink(const WideSink&) = delete;
  WideSink& operator=(const WideSink&) = delete;
  bool loaded() const { return module_.has_value(); }

 private:
  // Only the directory's path is kept, as the working directory for the unload in the destructor.
  std::string dir_;
  std::optional<int> module_;
};

TEST(WideDevice, IsListedWholeBesideTheOthers) {
  TempDir dir;
  WideSink wide(dir);
  ASSERT_TRUE(wide.loaded()) << read_text_file(dir.file("load.err"));
  const Finished list = run_program({"list", "--json"}, dir, "list");
  ASSERT_EQ(list.status, 0) << list.err;
  const auto document = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << list.out;
  bool found_wide = false;
  bool found_fixture = false;
  for (const auto& device : document["devices"]) {
    if (device["id"] == "dev:velarion_wide.monitor") {
      found_wide = true;
      // The wide source must offer exactly mono, stereo and all 26 channels, in that order.
      EXPECT_EQ(device["channel_counts"], nlohmann::json({1, 2, kWide})) << device.dump();
      // Only the number of listed rates is checked, not which rates they are.
      EXPECT_EQ(device["sample_rates"].size(), 9U) << device.dump();
    }
    // The fixture's stereo sink must still be listed beside the wide one.
    if (device["id"] == "dev:velarion_sink.monitor") found_fixture = true;
  }
  EXPECT_TRUE(found_wide) << list.out;
  EXPECT_TRUE(found_fixture) << list.out;

  const Finished text = run_program({"list"}, dir, "list-text");
  EXPECT_EQ(text.status, 0) << text.err;
  // The text listing names the monitor after the description given in sink_properties.
  EXPECT_NE(text.out.find("Monitor of Velarion_Wide"), std::string::npos) << text.out;
}

// The first take runs in its own scope, so its wide sink is unloaded before the second take
// starts.
TEST(WideDevice, ATakeOfAStereoSourceRunsItsLengthWhetherTheWideSourceIsThereOrComes) {
  TempDir dir;
  {
    WideSink wide(dir);
    ASSERT_TRUE(wide.loaded());
    const Finished take = run_program({"record", "--source", "dev:velarion_sink.monitor",
                                       "--duration", "2", "--output", "present.wav", "--quiet"},
                                      dir, "present");
    ASSERT_EQ(take.status, 0) << take.err;
    const auto info = read_sound_info(dir.file("present.wav"));
    ASSERT_TRUE(info.has_value()) << info.error();
    // Two seconds at 48000 Hz is 96000 frames.
    EXPECT_EQ(info->frames, 96000);
    EXPECT_EQ(info->channels, 2);
  }

  // The wide source appears while the take runs.
  ChildProcess take({VELARION_PROGRAM, "record", "--source", "dev:velarion_sink.monitor",
                     "--duration", "4", "--output", "coming.wav", "--quiet"},
                    dir.path().string(), {}, dir.file("coming.out"), dir.file("coming.err"));
  ASSERT_TRUE(take.started());
  // Lets the take get under way before the wide sink is loaded.
  std::this_thread::sleep_for(1500ms);
  WideSink wide(dir);
  ASSERT_TRUE(wide.loaded());
  const auto status = take.wait(30s);
  ASSERT_EQ(status, 0) << read_text_file(dir.file("coming.err"));
  const auto info = read_sound_info(dir.file("coming.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  // 4 × 48000 = 192000 frames: the sink appearing mid-take must not cut the take short.
  EXPECT_EQ(info->frames, 4 * 48000);
}

TEST(WideDevice, TheWindowOpensAndStaysWhileTheWideSourceComesAndGoes) {
  TempDir dir;
  // Held in an optional so the same sink can be unloaded with reset and loaded again with emplace
  // while the window is open.
  auto wide = std::make_optional<WideSink>(dir);
  ASSERT_TRUE(wide->loaded());
  ChildProcess program({VELARION_PROGRAM}, dir.path().string(), {}, dir.file("window.out"),
                       dir.file("window.err"));
  ASSERT_TRUE(program.started());
  XConnection x;
  ASSERT_TRUE(x.ok());
  const auto window = x.wait_for_window("Velarion", 30s);
  ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("window.err"));
  std::this_thread::sleep_for(1500ms);
  wide.reset();  // the window's list follows the server
  std::this_thread::sleep_for(1500ms);
  wide.emplace(dir);
  ASSERT_TRUE(wide->loaded());
  std::this_thread::sleep_for(1500ms);
  // A wait of 0 ms with no status means the program is still running after the sink went and came
  // back.
  EXPECT_FALSE(program.wait(0ms).has_value())
      << "the program ended: " << read_text_file(dir.file("window.err"));
  // The program must end on a close request from the window, with exit status 0.
  ASSERT_TRUE(x.request_close(*window));
  const auto status = program.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_text_file(dir.file("window.err"));
}

}  // namespace
}  // namespace velarion::testing
