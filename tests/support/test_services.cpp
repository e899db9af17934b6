#include "test_services.hpp"

#include <cstdlib>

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
}

}  // namespace velarion::testing
