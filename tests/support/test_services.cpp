#include "test_services.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velarion::testing {

std::string test_runtime_dir() {
  return VELARION_TEST_RUNTIME;
}

std::string sound_server() {
  const char* chosen = std::getenv("VELARION_SOUND_SERVER");
  return chosen == nullptr || *chosen == '\0' ? std::string("pulse") : std::string(chosen);
}

std::string sound_server_runtime_dir() {
  return test_runtime_dir() + "/" + sound_server();
}

std::string sound_server_script() {
  return std::string(VELARION_SOURCE_DIR) + "/scripts/" + sound_server() + "-fixture.sh";
}

bool run_sound_server_script(const std::string& action, const std::string& runtime_dir) {
  const std::string dir = runtime_dir.empty() ? sound_server_runtime_dir() : runtime_dir;
  const std::string command =
      "bash '" + sound_server_script() + "' '" + action + "' '" + dir + "' >'" + dir + ".log' 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string test_display() {
  // The Xvfb fixture writes the display it took (a free one unless the build names one).
  std::ifstream in(test_runtime_dir() + "/xvfb/display");
  std::string display;
  if (in >> display && !display.empty()) return display;
  return VELARION_TEST_DISPLAY;
}

void use_test_services() {
  const std::string server = sound_server();
  if (server != "pulse" && server != "pipewire") {
    std::fprintf(stderr, "VELARION_SOUND_SERVER is '%s'; known servers: pulse, pipewire\n",
                 server.c_str());
    std::exit(2);
  }
  const std::string dir = sound_server_runtime_dir();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (dir + "/pulse").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);
  setenv("VELARION_SOUND_SERVER_DIR", dir.c_str(), 1);
  setenv("VELARION_SOUND_SERVER_SCRIPT", sound_server_script().c_str(), 1);
  setenv("DISPLAY", test_display().c_str(), 1);
  // The program under test remembers its choices: each test process gets a configuration
  // folder of its own, so no test starts from what another one chose.
  static const std::string config = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "velarion-config.XXXXXX").string();
    return mkdtemp(dir.data()) == nullptr ? std::string() : dir;
  }();
  // Registered after the folder's name exists, so it runs before that name is destroyed.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        if (!config.empty())
                                          std::filesystem::remove_all(config, ignored);
                                      }) == 0;
  (void)removed_at_exit;
  if (!config.empty()) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

}  // namespace velarion::testing
