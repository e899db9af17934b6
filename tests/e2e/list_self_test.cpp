// `velarion list` beside the program's own window: neither the window's process nor its windows
// are offered as something to record, while other applications still are.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "audio_tools.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;

TEST(ListBesideTheWindow, LeavesOutTheProgramsOwnProcessAndWindows) {
  TempDir dir;
  ASSERT_TRUE(make_tone_wav(dir.file("tone.wav"), 1000.0, 20.0, 0.5));
  auto player = play_to_sink(dir.file("tone.wav"), dir.path().string(), "velarion-list-other");
  ASSERT_NE(player, nullptr);

  ChildProcess window_program({VELARION_PROGRAM}, dir.path().string(),
                              {{"XDG_CONFIG_HOME", dir.file("config")}}, dir.file("window.out"),
                              dir.file("window.err"));
  ASSERT_TRUE(window_program.started());
  XConnection x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.wait_for_window("Velarion", 30s).has_value())
      << read_text_file(dir.file("window.err"));
  // The window has listed its devices, so its connection to the sound server is up.
  std::this_thread::sleep_for(2s);

  ChildProcess list({VELARION_PROGRAM, "list", "--json"}, dir.path().string(), {},
                    dir.file("list.out"), dir.file("list.err"));
  ASSERT_EQ(list.wait(60s), 0) << read_text_file(dir.file("list.err"));
  const auto document = nlohmann::json::parse(read_text_file(dir.file("list.out")), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  const nlohmann::json& screen = document["screen_capture"];
  ASSERT_EQ(screen["available"], true) << screen.dump();

  const std::string window_app = "sckit:app:" + std::to_string(window_program.pid());
  bool other_listed = false;
  for (const auto& app : screen["applications"]) {
    EXPECT_NE(app["id"], window_app) << app.dump();
    EXPECT_NE(app["name"], "Velarion") << app.dump();
    other_listed = other_listed || app["name"] == "velarion-list-other";
  }
  EXPECT_TRUE(other_listed) << screen["applications"].dump();
  for (const auto& window : screen["windows"]) {
    const std::string name = window["name"];
    EXPECT_FALSE(name.ends_with("\u2014 Velarion")) << name;
  }
}

}  // namespace
}  // namespace velarion::testing
