// Recording one application's audio through RecorderApp and the screen-capture backend,
// on the PulseAudio and Xvfb fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/recorder_app.hpp"
#include "audio_tools.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string names(const RecorderApp& app) {
  std::string out;
  for (const auto& d : app.devices) out += "'" + d.name + "' (" + d.id + ") ";
  return out;
}

// Refreshes until a device with this name is listed (the player needs a moment to connect).
std::optional<std::size_t> wait_for_device(RecorderApp& app, const std::string& name) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    app.refresh_backend_and_devices();
    for (std::size_t i = 0; i < app.devices.size(); ++i) {
      if (app.devices[i].name == name) return i;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(ScreenCaptureRecording, RecordsOneApplicationWhileAnotherPlays) {
  TempDir dir;
  ASSERT_TRUE(testing::make_tone_wav(dir.file("1k.wav"), 1000.0, 10.0, 0.5));
  ASSERT_TRUE(testing::make_tone_wav(dir.file("440.wav"), 440.0, 10.0, 0.5));
  auto wanted = testing::play_to_sink(dir.file("1k.wav"), dir.path().string(), "velarion-1k");
  auto other = testing::play_to_sink(dir.file("440.wav"), dir.path().string(), "velarion-440");

  RecorderApp app;
  app.backend_choice = backend::BackendChoice::ScreenCaptureKit;
  const auto index = wait_for_device(app, "[App] velarion-1k");
  ASSERT_TRUE(index.has_value()) << app.status << ": " << names(app);
  ASSERT_TRUE(wait_for_device(app, "[App] velarion-440").has_value()) << names(app);
  const auto& device = app.devices[*wait_for_device(app, "[App] velarion-1k")];
  EXPECT_TRUE(device.id.starts_with("sckit:app:")) << device.id;
  EXPECT_TRUE(device.is_loopback);
  EXPECT_EQ(device.sample_rates, std::vector<std::uint32_t>{48000});
  EXPECT_EQ(device.channel_counts, (std::vector<std::uint16_t>{1, 2}));

  // A stream that has just started reaches its monitor only after the server's first
  // buffer (about 1.5 s here); start once the players are well under way.
  std::this_thread::sleep_for(2s);
  app.selected_device = *wait_for_device(app, "[App] velarion-1k");
  app.selected_sample_rate = 0;
  app.selected_channels = 1;  // stereo
  app.output_path = dir.file("app.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);
  app.poll_recording();
  ASSERT_TRUE(app.is_recording) << app.status;
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved WAV file.");

  auto file = testing::read_sound_file(dir.file("app.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 48000);
  EXPECT_EQ(file->channels, 2);
  ASSERT_GT(file->frames, 48000 * 3 / 2) << "too little audio arrived";
  EXPECT_LT(file->frames, 48000 * 5 / 2);
  const auto mono = testing::mono_mix(file->samples, 2);
  EXPECT_NEAR(testing::dominant_frequency(mono, 48000), 1000.0, 2.0);
  EXPECT_LT(testing::relative_level_db(mono, 48000, 440.0), -40.0);
}

}  // namespace
}  // namespace velarion::app
