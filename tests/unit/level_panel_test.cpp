// The channel meters and the "Loudness" row under the peak bar: names, levels while
// recording, clip marks that latch per channel and clear with the peak bar's latch, loudness
// kept after Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "scripted_widgets.hpp"
#include "temp_dir.hpp"

namespace velarion::app {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::ScriptedWidgets;
using testing::TempDir;
using namespace std::chrono_literals;

class LevelPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    script->devices = {fake_device("d0", "Mic", {48000}, {2, 4}, false, 48000, 2)};
    app = std::make_unique<RecorderApp>(testing::fake_backend_factory(script));
    app->output_path = dir.file("take.wav");
  }

  ScriptedWidgets frame() {
    ScriptedWidgets ui;
    app->draw_controls(ui);
    return ui;
  }
  static const testing::DrawnWidget* meters_of(const ScriptedWidgets& ui) {
    for (const auto& w : ui.drawn) {
      if (w.kind == "meters") return &w;
    }
    return nullptr;
  }
  static std::string loudness_row(const ScriptedWidgets& ui) {
    for (const auto& w : ui.drawn) {
      if (w.kind == "label" && w.text.starts_with("Loudness")) return w.text;
    }
    return {};
  }
  // Pushes stereo frames in 50 ms blocks at about the pace a stream delivers them (the worker
  // publishes at most every 33 ms, from the batches it takes).
  void stream(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 4800) {
      const std::size_t n = std::min<std::size_t>(4800, samples.size() - at);
      ASSERT_EQ(script->push(std::vector<float>(samples.begin() + at, samples.begin() + at + n)),
                0u);
      std::this_thread::sleep_for(40ms);
    }
  }
  // Waits until the worker has published a level on the left channel.
  void wait_for_levels() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(app->meters->mutex);
        if (!app->meters->value.empty() && app->meters->value[0].rms_db > -100.0F) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no meters published";
  }

  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  TempDir dir;
  std::unique_ptr<RecorderApp> app;
};

// Stereo frames: a -6 dBFS 1 kHz sine on the left, silence on the right but for one
// full-scale sample at `clip_at`.
std::vector<float> left_sine_right_click(std::size_t frames, std::size_t clip_at) {
  std::vector<float> out(frames * 2, 0.0F);
  const double a = std::pow(10.0, -6.0 / 20.0);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = static_cast<float>(a * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
  }
  if (clip_at < frames) out[2 * clip_at + 1] = 1.0F;
  return out;
}

TEST_F(LevelPanel, BeforeTheFirstTakeTheSelectedChannelsShowSilentMetersAndBlankLoudness) {
  auto ui = frame();
  const auto* meters = meters_of(ui);
  ASSERT_NE(meters, nullptr);
  ASSERT_EQ(meters->meters.size(), 2u);
  EXPECT_EQ(meters->meters[0].name, "L");
  EXPECT_EQ(meters->meters[1].name, "R");
  for (const auto& m : meters->meters) {
    EXPECT_EQ(m.rms_db, -INFINITY);
    EXPECT_FALSE(m.clipped);
  }
  EXPECT_EQ(loudness_row(ui), "Loudness: M --  S --  I -- LUFS  LRA -- LU  TP -- dBTP");
  // Right under the peak bar.
  for (std::size_t i = 0; i + 1 < ui.drawn.size(); ++i) {
    if (ui.drawn[i].kind == "progress") {
      EXPECT_EQ(ui.drawn[i + 1].kind, "meters");
    }
  }
  app->selected_channels = 1;  // four channels, numbered
  ui = frame();
  ASSERT_EQ(meters_of(ui)->meters.size(), 4u);
  EXPECT_EQ(meters_of(ui)->meters[3].name, "4");
}

TEST_F(LevelPanel, RecordingShowsEachChannelsLevelAndLatchesItsOwnClips) {
  app->start_recording();
  ASSERT_TRUE(app->is_recording) << app->status;
  EXPECT_EQ(loudness_row(frame()), "Loudness: M --  S --  I -- LUFS  LRA -- LU  TP -- dBTP");
  stream(left_sine_right_click(24000, 12000));
  wait_for_levels();
  auto ui = frame();
  const auto* meters = meters_of(ui);
  ASSERT_NE(meters, nullptr);
  ASSERT_EQ(meters->meters.size(), 2u);
  EXPECT_NEAR(meters->meters[0].rms_db, -9.0, 0.1);
  EXPECT_NEAR(meters->meters[0].peak_db, -6.0, 0.05);
  EXPECT_FALSE(meters->meters[0].clipped);
  EXPECT_TRUE(meters->meters[1].clipped);
  EXPECT_FLOAT_EQ(meters->meters[1].peak_db, 0.0F);
  EXPECT_TRUE(app->channel_clip_latched(1));
  EXPECT_FALSE(app->channel_clip_latched(0));

  // A click on the meters acknowledges every clip, the peak bar's too.
  ui = ScriptedWidgets();
  ui.click_meters();
  app->draw_controls(ui);
  ui = frame();
  EXPECT_FALSE(meters_of(ui)->meters[1].clipped);
  EXPECT_FALSE(app->channel_clip_latched(1));

  // A new clip lights the mark again, and the peak bar's click clears it too.
  stream(left_sine_right_click(4800, 100));
  for (int i = 0; i < 200 && !app->channel_clip_latched(1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(meters_of(frame())->meters[1].clipped);
  ui = ScriptedWidgets();
  ui.click_progress_bar();
  app->draw_controls(ui);
  EXPECT_FALSE(meters_of(frame())->meters[1].clipped);
  app->stop_recording();
}

TEST_F(LevelPanel, LoudnessIsKeptAfterStopAndClearedByTheNextStart) {
  app->start_recording();
  ASSERT_TRUE(app->is_recording);
  std::vector<float> tone(48000 * 2 * 4);
  const double a = std::pow(10.0, -23.0 / 20.0);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] =
        static_cast<float>(a * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
  }
  for (std::size_t at = 0; at < tone.size(); at += 9600) {
    const std::vector<float> block(tone.begin() + at, tone.begin() + at + 9600);
    while (script->push(block) != 0) std::this_thread::sleep_for(1ms);
  }
  app->stop_recording();
  const auto reading = app->take_loudness();
  ASSERT_TRUE(reading.has_value());
  EXPECT_NEAR(reading->integrated_lufs, -23.0, 0.1);
  EXPECT_NEAR(reading->true_peak_db, -23.0, 0.2);
  {
    std::lock_guard lock(app->loudness->mutex);
    EXPECT_TRUE(app->loudness->final);
  }
  const auto ui = frame();
  EXPECT_EQ(loudness_row(ui), "Loudness: " + dsp::loudness_row_text(*reading));
  EXPECT_NE(loudness_row(ui).find("I -23.0 LUFS"), std::string::npos);
  // After Stop the bars rest; the loudness stays.
  EXPECT_EQ(meters_of(ui)->meters[0].rms_db, -INFINITY);

  app->output_path = dir.file("second.wav");
  app->start_recording();
  EXPECT_FALSE(app->take_loudness().has_value());
  app->stop_recording();
}

TEST_F(LevelPanel, NineChannelsAndMoreStillGetOneMeterEach) {
  script->devices = {fake_device("d0", "Interface", {48000}, {12}, false, 48000, 12)};
  app->refresh_backend_and_devices();
  app->start_recording();
  ASSERT_TRUE(app->is_recording);
  const auto ui = frame();
  ASSERT_EQ(meters_of(ui)->meters.size(), 12u);
  EXPECT_EQ(meters_of(ui)->meters[11].name, "12");
  app->stop_recording();
}

// A 5.1 source in PulseAudio's order: the meters name and measure the channels in the file's
// order (front-left, front-right, front-center, LFE, back-left, back-right), before the take and
// during it.
TEST_F(LevelPanel, SurroundMetersFollowTheFilesChannelOrder) {
  auto device = fake_device("d0", "Surround", {48000}, {6}, false, 48000, 6);
  device.channel_names = {"Front Left", "Front Right",  "Back Left",
                          "Back Right", "Front Center", "LFE"};
  script->devices = {device};
  app->refresh_backend_and_devices();
  const auto names = [](const testing::DrawnWidget* meters) {
    std::vector<std::string> out;
    for (const auto& m : meters->meters) out.push_back(m.name);
    return out;
  };
  const std::vector<std::string> expected = {"Front Left", "Front Right", "Front Center",
                                             "LFE",        "Back Left",   "Back Right"};
  EXPECT_EQ(names(meters_of(frame())), expected);

  app->start_recording();
  ASSERT_TRUE(app->is_recording) << app->status;
  // Device channel c at (c + 1) / 8 of full scale.
  std::vector<float> frames;
  for (int f = 0; f < 24000; ++f) {
    for (int c = 0; c < 6; ++c) frames.push_back(static_cast<float>(c + 1) / 8.0F);
  }
  for (std::size_t at = 0; at < frames.size(); at += 6 * 2400) {
    ASSERT_EQ(script->push(std::vector<float>(frames.begin() + at, frames.begin() + at + 6 * 2400)),
              0u);
    std::this_thread::sleep_for(40ms);
  }
  wait_for_levels();
  const auto ui = frame();
  const auto* meters = meters_of(ui);
  ASSERT_NE(meters, nullptr);
  EXPECT_EQ(names(meters), expected);
  ASSERT_EQ(meters->meters.size(), 6u);
  // The sink channel each file channel holds.
  const int device_channel[6] = {0, 1, 4, 5, 2, 3};
  for (std::size_t ch = 0; ch < 6; ++ch) {
    EXPECT_NEAR(meters->meters[ch].peak_db, 20.0 * std::log10((device_channel[ch] + 1) / 8.0), 0.05)
        << expected[ch];
  }
  app->stop_recording();
}

}  // namespace
}  // namespace velarion::app
