#pragma once

#include <string>

namespace velarion::testing {

// Sets XDG_RUNTIME_DIR, PULSE_SERVER and DISPLAY to the services started by the
// ctest fixtures (scripts/pulse-fixture.sh, scripts/xvfb-fixture.sh), and XDG_CONFIG_HOME to
// a fresh folder of this process's own (removed at exit).
void use_test_services();

// Directory of the fixtures' runtime files (pulse socket, Xvfb log).
std::string test_runtime_dir();

}  // namespace velarion::testing
