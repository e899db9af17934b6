// Stereo stays in place: one player with 1 kHz on the left and 3 kHz on the right, recorded
// through RecorderApp from the sink's monitor (device input), the display and the application,
// lands in each file with every tone on its own side and nothing of it on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app/recorder_app.hpp"
#include "audio_tools.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr double kLeftHz = 1000.0;
constexpr double kRightHz = 3000.0;

std::string names(const RecorderApp& app) {
  std::string out;
  for (const auto& d : app.devices) out += "'" + d.name + "' ";
  return out;
}

// Refreshes until a device matches (a player needs a moment to show up), then selects it at
// 48 kHz stereo; false when none matches or it offers no such format.
bool select(RecorderApp& app, const std::function<bool(const backend::AudioDeviceInfo&)>& wanted) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    app.refresh_backend_and_devices();
    for (std::size_t d = 0; d < app.devices.size(); ++d) {
      const auto& device = app.devices[d];
      if (!wanted(device)) continue;
      const auto r = std::find(device.sample_rates.begin(), device.sample_rates.end(), 48000U);
      const auto c = std::find(device.channel_counts.begin(), device.channel_counts.end(), 2);
      if (r == device.sample_rates.end() || c == device.channel_counts.end()) return false;
      app.selected_device = d;
      app.selected_sample_rate = static_cast<std::uint64_t>(r - device.sample_rates.begin());
      app.selected_channels = static_cast<std::uint64_t>(c - device.channel_counts.begin());
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct Source {
  const char* label;
  backend::BackendChoice backend;
  std::function<bool(const backend::AudioDeviceInfo&)> wanted;
};

TEST(ChannelPlacement, EachSourceRecordsTheLeftAndRightTonesOnTheirOwnSides) {
  TempDir dir;
  ASSERT_TRUE(testing::make_stereo_tones_wav(dir.file("lr.wav"), kLeftHz, kRightHz, 30.0, 0.4));
  auto player = testing::play_to_sink(dir.file("lr.wav"), dir.path().string(), "velarion-lr");
  // A stream that has just started reaches the monitor only after the server's first buffer.
  std::this_thread::sleep_for(2s);

  const Source sources[] = {
      {"device input from the sink's monitor", backend::BackendChoice::DeviceInput,
       [](const auto& d) {
         return d.is_loopback && d.name.find("Velarion_Null_Sink") != d.name.npos;
       }},
      {"display", backend::BackendChoice::ScreenCaptureKit,
       [](const auto& d) { return d.name.starts_with("[Display] "); }},
      {"application", backend::BackendChoice::ScreenCaptureKit,
       [](const auto& d) { return d.name == "[App] velarion-lr"; }},
  };
  int take = 0;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.label);
    RecorderApp app;
    app.backend_choice = source.backend;
    ASSERT_TRUE(select(app, source.wanted)) << names(app);
    app.output_path = dir.file("take" + std::to_string(++take) + ".wav");
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(app.is_recording) << app.status;
    app.stop_recording();

    auto file = testing::read_sound_file(app.output_path);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->channels, 2);
    ASSERT_EQ(file->sample_rate, 48000);
    ASSERT_GT(file->frames, 48000) << "too little audio arrived";
    const auto left = testing::channel_of(file->samples, 2, 0);
    const auto right = testing::channel_of(file->samples, 2, 1);
    EXPECT_NEAR(testing::dominant_frequency(left, 48000), kLeftHz, 2.0);
    EXPECT_NEAR(testing::dominant_frequency(right, 48000), kRightHz, 2.0);
    EXPECT_LT(testing::relative_level_db(left, 48000, kRightHz), -40.0);
    EXPECT_LT(testing::relative_level_db(right, 48000, kLeftHz), -40.0);
    // Each side at the level it was played (0.4 of full scale).
    EXPECT_NEAR(testing::peak_abs(left), 0.4F, 0.03F);
    EXPECT_NEAR(testing::peak_abs(right), 0.4F, 0.03F);
  }
}

}  // namespace
}  // namespace velarion::app
