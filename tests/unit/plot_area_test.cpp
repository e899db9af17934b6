/*
 * Tests the application's plot area by handing draw_plots a ScriptedWidgets recorder and a
 * PlotViews double. They check the order of labels and separators, the sizes, levels and sample
 * rate each view receives, and that each shared buffer's mutex is held while its view draws and
 * released afterwards. A disabled spectrogram ends the area with a notice instead of taking its
 * lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "scripted_widgets.hpp"

namespace velarion::app {
namespace {

using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::ScriptedWidgets;

// The app's backends come from the fake factory, so the test drives what they report through
// script.
RecorderApp make_app(std::shared_ptr<FakeBackendScript> script) {
  return RecorderApp(testing::fake_backend_factory(script));
}

std::vector<std::string> labels_and_separators(const ScriptedWidgets& ui) {
  std::vector<std::string> out;
  // Each widget becomes its kind, or kind:text when it has text.
  for (const auto& w : ui.drawn) out.push_back(w.kind + (w.text.empty() ? "" : ":" + w.text));
  return out;
}

// try_lock on a std::mutex the calling thread holds is undefined, so probe from another thread.
bool held_elsewhere(std::mutex& m) {
  // Written only by the probing thread and read after join, so the two threads never touch it at
  // once.
  bool held = false;
  std::thread([&] {
    // A successful try_lock means the mutex was free; it is released at once so the probe leaves
    // no trace.
    if (m.try_lock()) {
      m.unlock();
    } else {
      held = true;
    }
  }).join();
  return held;
}

TEST(PlotArea, DrawsTheThreeViewsUnderTheirLabelsAtStartUp) {
  auto script = std::make_shared<FakeBackendScript>();
  auto app = make_app(script);
  ScriptedWidgets ui;
  struct Views final : PlotViews {
    explicit Views(RecorderApp& a) : app(a) {}
    void waveform(std::span<const float> s) override {
      calls.push_back("waveform:" + std::to_string(s.size()));
      // Records whether draw_plots holds the waveform buffer's mutex while this view draws.
      held.push_back(held_elsewhere(app.waveform->mutex));
    }
    bool spectrum(std::span<const float> db, std::span<const float> held_db, float f, float c,
                  std::uint32_t r) override {
      // Peak hold is off at start-up, so no held values are passed.
      EXPECT_TRUE(held_db.empty());
      rate = r;
      calls.push_back("spectrum:" + std::to_string(db.size()));
      floor = f;
      ceiling = c;
      // The idle spectrum is expected as 1024 values, every one at the -140 floor.
      all_floor = std::all_of(db.begin(), db.end(), [](float v) { return v == -140.0F; });
      held.push_back(held_elsewhere(app.spectrum->mutex));
      return false;
    }
    void spectrogram(std::span<const std::vector<float>> rows,
                     std::span<const ui::ReadoutClock::time_point>, float f, float c,
                     std::uint32_t) override {
      calls.push_back("spectrogram:" + std::to_string(rows.size()));
      EXPECT_EQ(f, -140.0F);
      EXPECT_EQ(c, 20.0F);
      held.push_back(held_elsewhere(app.spectrogram->mutex));
    }
    RecorderApp& app;
    std::vector<std::string> calls;
    std::vector<bool> held;
    float floor = 0.0F;
    float ceiling = 0.0F;
    bool all_floor = false;
    // Starts at 1 so the expected 0 proves draw_plots actually passed a rate.
    std::uint32_t rate = 1;
  } views(app);

  app.draw_plots(ui, views);
  EXPECT_EQ(labels_and_separators(ui),
            (std::vector<std::string>{"label:Waveform", "separator", "label:Spectrum", "separator",
                                      "label:Spectrogram"}));
  EXPECT_EQ(views.calls,
            (std::vector<std::string>{"waveform:0", "spectrum:1024", "spectrogram:0"}));
  EXPECT_TRUE(views.all_floor);
  EXPECT_EQ(views.floor, -140.0F);
  EXPECT_EQ(views.ceiling, 20.0F);
  EXPECT_EQ(views.held, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(views.rate, 0U);  // no recording yet: the views fall back to their own mapping
  // Every lock is released afterwards.
  EXPECT_FALSE(held_elsewhere(app.waveform->mutex));
  EXPECT_FALSE(held_elsewhere(app.spectrum->mutex));
  EXPECT_FALSE(held_elsewhere(app.spectrogram->mutex));
}

TEST(PlotArea, ViewsMapFrequenciesWithTheRecordingsSampleRate) {
  auto script = std::make_shared<FakeBackendScript>();
  // A single 96 kHz stereo device, so the take runs at that rate.
  script->devices = {testing::fake_device("d0", "Mic", {96000}, {2})};
  auto app = make_app(script);
  app.output_path = "/dev/null";
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  // Stopped before drawing: the rate of the stopped take is still expected to reach the views.
  app.stop_recording();
  ScriptedWidgets ui;
  struct Views final : PlotViews {
    void waveform(std::span<const float>) override {}
    bool spectrum(std::span<const float>, std::span<const float>, float, float,
                  std::uint32_t r) override {
      spectrum_rate = r;
      return false;
    }
    void spectrogram(std::span<const std::vector<float>>,
                     std::span<const ui::ReadoutClock::time_point>, float, float,
                     std::uint32_t r) override {
      spectrogram_rate = r;
    }
    std::uint32_t spectrum_rate = 0;
    std::uint32_t spectrogram_rate = 0;
  } views;
  app.draw_plots(ui, views);
  EXPECT_EQ(views.spectrum_rate, 96000U);
  EXPECT_EQ(views.spectrogram_rate, 96000U);
}

TEST(PlotArea, DisabledSpectrogramEndsWithItsNoticeWithoutTakingTheLock) {
  auto script = std::make_shared<FakeBackendScript>();
  auto app = make_app(script);
  app.spectrogram_enabled->store(false);
  ScriptedWidgets ui;
  struct Views final : PlotViews {
    void waveform(std::span<const float>) override { ++count; }
    bool spectrum(std::span<const float>, std::span<const float>, float, float,
                  std::uint32_t) override {
      ++count;
      return false;
    }
    void spectrogram(std::span<const std::vector<float>>,
                     std::span<const ui::ReadoutClock::time_point>, float, float,
                     std::uint32_t) override {
      ADD_FAILURE() << "spectrogram drawn while disabled";
    }
    int count = 0;
  } views;
  // Held by another thread: the plot area must not wait for it.
  std::mutex ready;
  // The test holds ready first, so holder blocks on it while owning the spectrogram mutex until
  // drawing is over.
  ready.lock();
  std::thread holder([&] {
    std::lock_guard hold(app.spectrogram->mutex);
    ready.lock();  // blocks until the test is done drawing
    ready.unlock();
  });
  while (!held_elsewhere(app.spectrogram->mutex)) std::this_thread::yield();
  // Had draw_plots tried to lock the spectrogram mutex, it would block here forever, since the
  // holder waits on ready.
  app.draw_plots(ui, views);
  ready.unlock();
  holder.join();
  // The waveform and spectrum views are each drawn once.
  EXPECT_EQ(views.count, 2);
  EXPECT_EQ(labels_and_separators(ui).back(), "label:Spectrogram disabled");
}

}  // namespace
}  // namespace velarion::app
