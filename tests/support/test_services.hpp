#pragma once

#include <string>

namespace velarion::testing {

// Sets XDG_RUNTIME_DIR, PULSE_SERVER and DISPLAY to the services started by the ctest fixtures
// (scripts/<server>-fixture.sh, scripts/xvfb-fixture.sh), VELARION_SOUND_SERVER_SCRIPT and
// VELARION_SOUND_SERVER_DIR to the sound server's fixture script and runtime folder, for tests
// and the processes they start, and XDG_CONFIG_HOME to a fresh folder of this process's own
// (removed at exit). Ends the program when VELARION_SOUND_SERVER names no known server.
void use_test_services();

// Directory of the fixtures' runtime files (one folder per service).
std::string test_runtime_dir();

// The X display of the Xvfb fixture: the one it wrote to its runtime folder, else the one the
// build names (VELARION_TEST_DISPLAY).
std::string test_display();

// The sound server this run of the program tests against, from VELARION_SOUND_SERVER (set by
// ctest): "pulse" (PulseAudio, also when unset) or "pipewire" (PipeWire's pulse server).
std::string sound_server();

// Runtime folder of the shared server of the fixture (its socket is <dir>/pulse/native).
std::string sound_server_runtime_dir();

// The server's fixture script, which takes start|stop|restart|kill RUNTIME_DIR.
std::string sound_server_script();

// Runs the fixture script with an action on a runtime folder (by default the shared server's),
// its output going to <runtime_dir>.log; true when it succeeded.
bool run_sound_server_script(const std::string& action, const std::string& runtime_dir = {});

}  // namespace velarion::testing
