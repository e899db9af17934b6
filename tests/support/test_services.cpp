#include "test_services.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velarion::testing {

std::string test_runtime_dir() {
  return VELARION_TEST_RUNTIME;
}

void use_test_services() {
  const std::string pulse = test_runtime_dir() + "/pulse";
  setenv("XDG_RUNTIME_DIR", pulse.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (pulse + "/pulse").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + pulse + "/pulse/native").c_str(), 1);
  setenv("DISPLAY", VELARION_TEST_DISPLAY, 1);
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
