// Driving RecorderApp against the test services: choosing the test sink's monitor, waiting for
// a condition while the frame check runs, and stopping and starting the sound server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/recorder_app.hpp"

namespace velarion::testing {

// Selects the monitor of the test sink with the given rate and channel count.
bool select_sink_monitor(app::RecorderApp& app, std::uint32_t rate, std::uint16_t channels);

// The sources' names and ids, for failure messages.
std::string device_names(const app::RecorderApp& app);

// Runs the frame check every 10 ms until `done` holds; how long that took, or nothing when
// `timeout` passed first.
std::optional<std::chrono::milliseconds> poll_until(app::RecorderApp& app,
                                                    const std::function<bool()>& done,
                                                    std::chrono::milliseconds timeout);

// Kills the fixture's sound server outright, as a crash would; true once it is gone.
bool kill_sound_server();
// Starts the fixture's sound server again as the fixture does; true once it answers.
bool start_sound_server();

// Runs a shell command with the test services' environment; its standard output, or nothing
// when it failed.
std::optional<std::string> run_command(const std::string& command);

}  // namespace velarion::testing
