/*
 * Steers a RecorderApp toward the test sink's monitor, waits on conditions while it polls the
 * recording, runs shell commands, and stops or starts the sound server through the fixture's
 * script.
 */
#include "recorder_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "child_process.hpp"
#include "test_services.hpp"

namespace velarion::testing {

// Only the first loopback device whose name contains "Velarion_Null_Sink" is considered; the rate
// and channel count are stored as indices into that device's lists, and false comes back when it
// lacks either one.
bool select_sink_monitor(app::RecorderApp& app, std::uint32_t rate, std::uint16_t channels) {
  for (std::size_t d = 0; d < app.devices.size(); ++d) {
    const auto& device = app.devices[d];
    if (device.name.find("Velarion_Null_Sink") == std::string::npos || !device.is_loopback) {
      continue;
    }
    const auto r = std::find(device.sample_rates.begin(), device.sample_rates.end(), rate);
    const auto c = std::find(device.channel_counts.begin(), device.channel_counts.end(), channels);
    if (r == device.sample_rates.end() || c == device.channel_counts.end()) return false;
    app.selected_device = d;
    app.selected_sample_rate = static_cast<std::uint64_t>(r - device.sample_rates.begin());
    app.selected_channels = static_cast<std::uint64_t>(c - device.channel_counts.begin());
    return true;
  }
  return false;
}

std::string device_names(const app::RecorderApp& app) {
  std::string names;
  for (const auto& d : app.devices) names += "'" + d.name + "' (" + d.id + ") ";
  return names;
}

std::optional<std::chrono::milliseconds> poll_until(app::RecorderApp& app,
                                                    const std::function<bool()>& done,
                                                    std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    app.poll_recording();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // done is checked before the timeout, so a condition that holds on the last poll still counts
    // as met.
    if (done()) return waited;
    if (waited > timeout) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> run_command(const std::string& command) {
  // Standard error is discarded, and a nonzero exit status gives nothing even when output was
  // read.
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char chunk[4096];
  std::size_t length = 0;
  while ((length = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, length);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

bool kill_sound_server() {
  return run_sound_server_script("kill");
}

bool start_sound_server() {
  return run_sound_server_script("start");
}

}  // namespace velarion::testing
