// Freeze: the three views keep what they showed while the recording, the file and the peak meter
// go on; switched off, they show the newest data.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "backend/device_backend.hpp"
#include "fake_audio_library.hpp"
#include "scripted_widgets.hpp"
#include "temp_dir.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using backend::LibrarySampleFormat;

constexpr std::uint32_t kRate = 48000;

// Everything the plot area hands the views in one frame.
struct Drawn {
  std::vector<float> waveform;
  std::vector<float> spectrum;
  std::vector<float> held;
  std::vector<std::vector<float>> rows;
  std::vector<ui::ReadoutClock::time_point> computed_at;
  std::uint32_t rate = 0;
  bool operator==(const Drawn&) const = default;
};

class CopyingViews final : public PlotViews {
 public:
  void waveform(std::span<const float> samples) override {
    drawn.waveform.assign(samples.begin(), samples.end());
  }
  bool spectrum(std::span<const float> db, std::span<const float> held, float, float,
                std::uint32_t rate) override {
    drawn.spectrum.assign(db.begin(), db.end());
    drawn.held.assign(held.begin(), held.end());
    drawn.rate = rate;
    return false;
  }
  void spectrogram(std::span<const std::vector<float>> rows,
                   std::span<const ui::ReadoutClock::time_point> computed_at, float, float,
                   std::uint32_t) override {
    drawn.rows.assign(rows.begin(), rows.end());
    drawn.computed_at.assign(computed_at.begin(), computed_at.end());
  }
  Drawn drawn;
};

class FreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeDevice device;
    device.name = "Mic";
    device.ranges = std::vector{testing::range(1, LibrarySampleFormat::F32, kRate, kRate)};
    device.default_config = testing::config(kRate, 1, LibrarySampleFormat::F32);
    library->devices = std::vector{device};
    app.refresh_backend_and_devices();
    app.output_path = dir.file("take.wav");
  }
  void TearDown() override {
    if (app.is_recording) app.stop_recording();
  }

  // One frame of the panel (clicking `click`, if any) and of the plots.
  Drawn frame(const std::string& click = {}) {
    testing::ScriptedWidgets ui;
    if (!click.empty()) ui.click_button(click);
    app.draw_controls(ui);
    panel = ui.drawn;
    CopyingViews views;
    app.draw_plots(ui, views);
    return views.drawn;
  }
  std::string peak_text() const {
    for (const auto& w : panel) {
      if (w.kind == "progress") return w.text;
    }
    return {};
  }
  // Live cells as the worker last published them.
  Drawn live() {
    Drawn d;
    {
      std::lock_guard lock(app.waveform->mutex);
      d.waveform = app.waveform->value;
    }
    {
      std::lock_guard lock(app.spectrum->mutex);
      d.spectrum = app.spectrum->value;
    }
    {
      std::lock_guard lock(app.spectrogram->mutex);
      d.rows = app.spectrogram->value;
      d.computed_at = app.spectrogram->computed_at;
    }
    d.rate = app.display_sample_rate;
    return d;
  }

  // Feeds 20 ms blocks of a sine through the device's data callback until `done` (at most 10 s).
  bool feed_until(float frequency, float amplitude, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::vector<float> block(960);
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = amplitude *
                   static_cast<float>(
                       std::sin(2.0 * M_PI * frequency * static_cast<double>(position++) / kRate));
      }
      if (!library->stream(library->streams().size() - 1).feed(std::span<const float>(block))) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
      if (done()) return true;
    }
    return false;
  }
  std::uintmax_t file_size() const { return std::filesystem::file_size(app.output_path); }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeAudioLibrary> library =
      std::make_shared<testing::FakeAudioLibrary>();
  RecorderApp app{[library = library](backend::BackendChoice) {
    return std::make_unique<backend::DeviceInputBackend>(library);
  }};
  std::vector<testing::DrawnWidget> panel;
  std::size_t position = 0;
};

std::size_t loudest(const std::vector<float>& db) {
  return static_cast<std::size_t>(std::max_element(db.begin(), db.end()) - db.begin());
}

TEST_F(FreezeTest, TheViewsKeepTheirPictureWhileTheRecordingGoesOnAndResumeAtTheNewest) {
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  // 1 kHz at half scale until the spectrum and a few rows show it.
  ASSERT_TRUE(feed_until(1000.0f, 0.5f, [&] {
    const Drawn d = live();
    return d.rows.size() >= 3 && d.spectrum[loudest(d.spectrum)] > -30.0f;
  }));

  const Drawn first = frame("Freeze");
  const Drawn frozen = frame();
  ASSERT_TRUE(app.frozen.has_value());
  EXPECT_EQ(first, frozen);
  EXPECT_EQ(frozen.rate, kRate);
  EXPECT_EQ(frozen.computed_at.size(), frozen.rows.size());
  const std::size_t tone = loudest(frozen.spectrum);
  EXPECT_EQ(peak_text(), "Input Peak: 0.500 (-6.0 dBFS)");
  const auto size_at_freeze = file_size();

  // 4 kHz at a fifth of full scale: the worker publishes it and the file grows.
  ASSERT_TRUE(feed_until(4000.0f, 0.2f, [&] {
    const Drawn d = live();
    return loudest(d.spectrum) != tone && file_size() > size_at_freeze + 48000;
  }));
  const Drawn still = frame();
  EXPECT_EQ(still, frozen) << "a frozen view took new data";
  EXPECT_NE(live().waveform, frozen.waveform);
  EXPECT_GT(live().rows.size(), frozen.rows.size());
  // The meter is not frozen.
  EXPECT_EQ(peak_text(), "Input Peak: 0.200 (-14.0 dBFS)");

  // Off: the newest data at once (once the worker has taken all that was fed).
  std::this_thread::sleep_for(200ms);
  const Drawn resumed = frame("Freeze");
  EXPECT_FALSE(app.frozen.has_value());
  EXPECT_EQ(resumed, live());
  EXPECT_NE(loudest(resumed.spectrum), tone);
}

TEST_F(FreezeTest, TurningTheSpectrogramOffWhileFrozenEmptiesItToo) {
  app.start_recording();
  ASSERT_TRUE(feed_until(1000.0f, 0.5f, [&] { return live().rows.size() >= 2; }));
  frame("Freeze");
  ASSERT_FALSE(app.frozen->rows.empty());
  testing::ScriptedWidgets ui;
  ui.click_button("Enable Spectrogram");
  app.draw_controls(ui);
  EXPECT_TRUE(app.frozen->rows.empty());
  EXPECT_TRUE(app.frozen->computed_at.empty());
  ui.click_button("Enable Spectrogram");
  app.draw_controls(ui);
  EXPECT_TRUE(frame().rows.empty()) << "back on, it starts from an empty list";
}

}  // namespace
}  // namespace velarion::app
