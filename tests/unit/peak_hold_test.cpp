// Peak hold: the engine's maximum over every frame, the worker's held values published with the
// spectrum, and the three resets (Start, switching it on, a click on the spectrum) through the
// application and its real worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "dsp/fft.hpp"
#include "fake_backend.hpp"
#include "io/worker.hpp"
#include "scripted_widgets.hpp"
#include "temp_dir.hpp"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::uint32_t kRate = 48000;

// `count` mono samples of a sine at `frequency`, continuing from sample `start`.
std::vector<float> sine(std::size_t count, float amplitude, std::size_t start = 0,
                        float frequency = 1000.0f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(start + i) / kRate;
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * t));
  }
  return out;
}

std::size_t index_of_max(const std::vector<float>& values) {
  return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

// ---- the engine ----------------------------------------------------------------------------

// Every frame of a push is computed while tracking, and the per-bin maximum covers them all: a
// burst in the middle of one push is kept although the push's last frame is silent.
TEST(EngineMaximum, CoversEveryFrameOfAPush) {
  dsp::StftEngine engine(1024, 256, kRate, 1, dsp::WindowKind::Hann);
  engine.track_maximum(true);
  std::vector<float> push(8192, 0.0f);
  const auto burst = sine(1024, 1.0f);
  std::copy(burst.begin(), burst.end(), push.begin() + 2048);
  engine.push_interleaved(push);

  const auto latest = engine.take_latest_db();
  ASSERT_TRUE(latest.has_value());
  const auto maximum = engine.maximum_db();
  ASSERT_EQ(maximum.size(), 513u);
  const std::size_t bin = 21;  // 1 kHz at 46.9 Hz a bin
  EXPECT_LT((*latest)[bin], -150.0f) << "the last frame is silence";
  EXPECT_GT(maximum[bin], -10.0f) << "the burst's frames are in the maximum";

  // The same maximum as taking every frame one push at a time.
  dsp::StftEngine single(1024, 256, kRate, 1, dsp::WindowKind::Hann);
  std::vector<float> expected(513, -1000.0f);
  for (std::size_t at = 0; at < push.size(); at += 256) {
    single.push_interleaved(std::span(push).subspan(at, 256));
    if (auto frame = single.take_latest_db()) {
      for (std::size_t k = 0; k < expected.size(); ++k)
        expected[k] = std::max(expected[k], (*frame)[k]);
    }
  }
  EXPECT_EQ(std::vector<float>(maximum.begin(), maximum.end()), expected);

  engine.clear_maximum();
  EXPECT_TRUE(engine.maximum_db().empty());
  engine.push_interleaved(std::vector<float>(256, 0.0f));
  EXPECT_EQ(engine.maximum_db().size(), 513u);
  engine.track_maximum(false);
  EXPECT_TRUE(engine.maximum_db().empty());
}

// ---- the worker ----------------------------------------------------------------------------

class HeldInTheWorker : public ::testing::Test {
 protected:
  HeldInTheWorker() {
    shared.peak_hold->store(true);
    auto writer = io::AutoRf64Writer::create_f32(dir.file("held.wav"), 1, kRate);
    EXPECT_TRUE(writer.has_value());
    core.emplace(std::move(*writer), dsp::StftEngine(4096, 1024, kRate, 1, dsp::WindowKind::Hann),
                 shared, now);
  }

  // One batch, 40 ms later than the last, so every batch is published.
  void batch(const std::vector<float>& samples) {
    now += 40ms;
    ASSERT_TRUE(core->process_batch(samples, now).has_value());
    position += samples.size();
  }
  void tone(std::size_t count, float amplitude) { batch(sine(count, amplitude, position)); }

  TempDir dir;
  io::WorkerShared shared = io::make_worker_shared();
  io::WorkerCore::Clock::time_point now = io::WorkerCore::Clock::now();
  std::optional<io::WorkerCore> core;
  std::size_t position = 0;
};

TEST_F(HeldInTheWorker, KeepsTheMaximumAfterTheLiveLevelFallsAndPublishesItWithTheSpectrum) {
  for (int i = 0; i < 4; ++i) tone(4096, 1.0f);
  const std::vector<float> loud = core->display_spectrum();
  const std::size_t k = index_of_max(loud);
  for (int i = 0; i < 4; ++i) tone(4096, 0.001f);

  const std::vector<float>& live = core->display_spectrum();
  EXPECT_LT(live[k], loud[k] - 50.0f) << "the live level fell by 60 dB";
  std::lock_guard lock(shared.spectrum->mutex);
  EXPECT_EQ(shared.spectrum->value, live);
  ASSERT_EQ(shared.spectrum->held.size(), live.size());
  EXPECT_EQ(shared.spectrum->held, core->held());
  EXPECT_EQ(shared.spectrum->held_epoch, 0u);
  EXPECT_GE(shared.spectrum->held[k], loud[k]);
  for (std::size_t i = 0; i < live.size(); ++i) EXPECT_GE(shared.spectrum->held[i], live[i]) << i;
}

// A click lasting a few milliseconds between two frames: the live display never shows it, the
// held values do.
TEST_F(HeldInTheWorker, ABurstBetweenTwoPublicationsIsHeld) {
  tone(4096, 0.001f);  // the worker sees the switch and keeps every frame from here on
  std::vector<float> burst = sine(16384, 0.001f, position);
  const auto loud = sine(1024, 1.0f, position + 4096);
  std::copy(loud.begin(), loud.end(), burst.begin() + 4096);
  batch(burst);
  const std::size_t k = index_of_max(core->held());
  EXPECT_GT(core->held()[k], core->display_spectrum()[k] + 30.0f);
}

TEST_F(HeldInTheWorker, ANewEpochRestartsFromTheSpectrumShownAndTagsThePublication) {
  for (int i = 0; i < 4; ++i) tone(4096, 1.0f);
  for (int i = 0; i < 4; ++i) tone(4096, 0.001f);
  const std::size_t k = index_of_max(core->held());
  ASSERT_GT(core->held()[k], core->display_spectrum()[k] + 50.0f);

  shared.peak_hold_epoch->store(7);
  tone(1024, 0.001f);
  EXPECT_LT(core->held()[k], core->display_spectrum()[k] + 3.0f);
  std::lock_guard lock(shared.spectrum->mutex);
  EXPECT_EQ(shared.spectrum->held_epoch, 7u);
  EXPECT_EQ(shared.spectrum->held, core->held());
}

TEST_F(HeldInTheWorker, SwitchedOffItKeepsAndPublishesNothing) {
  tone(8192, 1.0f);
  ASSERT_FALSE(core->held().empty());
  shared.peak_hold->store(false);
  tone(4096, 1.0f);
  EXPECT_TRUE(core->held().empty());
  std::lock_guard lock(shared.spectrum->mutex);
  EXPECT_TRUE(shared.spectrum->held.empty());
  EXPECT_FALSE(shared.spectrum->value.empty());
}

// A change of FFT size, overlap or window during a take restarts the hold: what was held came
// from other settings (a rectangular window's leakage, another resolution, a louder past) and
// is no maximum of what the new settings show.
struct AnalysisChange {
  const char* name;
  io::AnalysisSettings to;
};

void PrintTo(const AnalysisChange& change, std::ostream* out) {
  *out << change.name;
}

class HeldAcrossAnalysisChanges : public ::testing::TestWithParam<AnalysisChange> {};

TEST_P(HeldAcrossAnalysisChanges, TheHoldRestartsWithTheNewSettings) {
  TempDir dir;
  io::WorkerShared shared = io::make_worker_shared();
  shared.peak_hold->store(true);
  auto writer = io::AutoRf64Writer::create_f32(dir.file("held.wav"), 1, kRate);
  ASSERT_TRUE(writer.has_value());
  auto now = io::WorkerCore::Clock::now();
  io::WorkerCore core(std::move(*writer),
                      dsp::StftEngine(4096, 1024, kRate, 1, dsp::WindowKind::Rectangular), shared,
                      now);
  std::size_t position = 0;
  // Batches 40 ms apart, so each one publishes (and takes up a change of settings).
  const auto tone = [&](std::size_t count, float amplitude) {
    now += 40ms;
    ASSERT_TRUE(core.process_batch(sine(count, amplitude, position, 1010.0f), now).has_value());
    position += count;
  };
  // Loud, then quiet: the hold keeps the loud tone and, with the rectangular window, its leakage
  // far from it.
  for (int i = 0; i < 4; ++i) tone(4096, 1.0f);
  for (int i = 0; i < 4; ++i) tone(4096, 0.001f);
  const std::size_t k = index_of_max(core.held());
  ASSERT_GT(core.held()[k], core.display_spectrum()[k] + 50.0f);

  io::set_analysis(*shared.analysis, GetParam().to);
  for (int i = 0; i < 6; ++i) tone(4096, 0.001f);
  const std::vector<float>& live = core.display_spectrum();
  const std::vector<float>& held = core.held();
  ASSERT_EQ(held.size(), live.size());
  const std::size_t peak = index_of_max(live);
  EXPECT_LT(held[peak], live[peak] + 3.0f) << "nothing of the loud part is held";
  for (std::size_t i = 0; i < live.size(); ++i) ASSERT_GE(held[i], live[i]) << i;
  // What is published is that restarted hold, with the spectrum it belongs to.
  std::lock_guard lock(shared.spectrum->mutex);
  EXPECT_EQ(shared.spectrum->held, held);
  EXPECT_EQ(shared.spectrum->value, live);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HeldAcrossAnalysisChanges,
    ::testing::Values(AnalysisChange{"Window", {4096, 1024, dsp::WindowKind::Hann}},
                      AnalysisChange{"Overlap", {4096, 2048, dsp::WindowKind::Rectangular}},
                      AnalysisChange{"FftSize", {8192, 2048, dsp::WindowKind::Rectangular}},
                      AnalysisChange{"SmallerFftSize", {1024, 256, dsp::WindowKind::Rectangular}}),
    [](const ::testing::TestParamInfo<AnalysisChange>& info) { return info.param.name; });

TEST(FoldHeldMaximum, RaisesEachValueToItsChunksMaximum) {
  std::vector<float> held{-10.0f, -10.0f};
  io::fold_held_maximum(held, std::vector<float>{-20.0f, -5.0f, -30.0f, -11.0f}, 2);
  EXPECT_EQ(held, (std::vector<float>{-5.0f, -10.0f}));
  held[1] = std::nanf("");
  io::fold_held_maximum(held, std::vector<float>{-50.0f, -50.0f, -40.0f, std::nanf("")}, 2);
  EXPECT_EQ(held, (std::vector<float>{-5.0f, -40.0f}));
  // Another length: the reduction itself.
  io::fold_held_maximum(held, std::vector<float>{1.0f, 2.0f, 3.0f}, 1024);
  EXPECT_EQ(held, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// ---- the application: drawing and the three resets ----------------------------------------

// What the plot area hands the spectrum view, and a click when asked for.
class SpectrumViews final : public app::PlotViews {
 public:
  void waveform(std::span<const float>) override {}
  bool spectrum(std::span<const float> spectrum_db, std::span<const float> held_db, float, float,
                std::uint32_t) override {
    live.assign(spectrum_db.begin(), spectrum_db.end());
    held.assign(held_db.begin(), held_db.end());
    return std::exchange(click, false);
  }
  void spectrogram(std::span<const std::vector<float>>,
                   std::span<const ui::ReadoutClock::time_point>, float, float,
                   std::uint32_t) override {}

  std::vector<float> live;
  std::vector<float> held;
  bool click = false;
};

class PeakHoldInTheApp : public ::testing::Test {
 protected:
  PeakHoldInTheApp() {
    script->devices = {testing::fake_device("d0", "Mic", {kRate}, {1})};
    app.emplace([script = script](backend::BackendChoice c) {
      return std::make_unique<testing::FakeBackend>(script, c.display_name());
    });
    app->output_path = dir.file("take.wav");
  }
  ~PeakHoldInTheApp() override {
    if (app->is_recording) app->stop_recording();
  }

  void click_check_box(const std::string& text) {
    testing::ScriptedWidgets ui;
    ui.click_button(text);
    app->draw_controls(ui);
  }
  void draw() {
    testing::ScriptedWidgets ui;
    app->draw_plots(ui, views);
  }
  void start() {
    app->start_recording();
    ASSERT_EQ(app->status, "Recording...");
    position = 0;
  }

  // Feeds a tone of that amplitude in 20 ms blocks, as a capture stream would, until the
  // drawn spectrum satisfies `done` (at most 10 s).
  bool feed_until(float amplitude, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      script->push(sine(960, amplitude, position));
      position += 960;
      std::this_thread::sleep_for(5ms);
      draw();
      if (!views.live.empty() && done()) return true;
    }
    return false;
  }
  // Loud, until the tone shows; then quiet, until the live level has fallen by 40 dB.
  void loud_then_quiet() {
    ASSERT_TRUE(feed_until(1.0f, [&] { return views.live[tone_value] > -20.0f; }));
    ASSERT_EQ(index_of_max(views.live), tone_value);
    loud_level = views.live[tone_value];
    ASSERT_TRUE(feed_until(0.001f, [&] { return views.live[tone_value] < loud_level - 40.0f; }));
  }
  // 400 ms of the quiet tone, long enough for several publications, then one frame.
  void quiet_for_a_while() {
    for (int block = 0; block < 20; ++block) {
      script->push(sine(960, 0.001f, position));
      position += 960;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    script->push(sine(960, 0.001f, position));  // a pass that publishes
    position += 960;
    std::this_thread::sleep_for(50ms);
    draw();
  }
  // After a reset the worker's own held values are drawn and they no longer hold the loud part.
  void expect_restarted() {
    quiet_for_a_while();
    ASSERT_EQ(views.held.size(), views.live.size()) << "the worker's held values are drawn";
    EXPECT_LT(views.held[tone_value], loud_level - 30.0f);
    for (std::size_t i = 0; i < views.live.size(); ++i) EXPECT_GE(views.held[i], views.live[i]);
  }

  TempDir dir;
  std::shared_ptr<testing::FakeBackendScript> script =
      std::make_shared<testing::FakeBackendScript>();
  std::optional<app::RecorderApp> app;
  SpectrumViews views;
  std::size_t position = 0;
  float loud_level = 0.0f;
  // The display value holding 1 kHz (4096-point analysis at 48 kHz: 683 values, 3 bins each).
  std::size_t tone_value = 28;
};

TEST_F(PeakHoldInTheApp, OffByDefaultAndThenNothingHeldIsDrawn) {
  EXPECT_FALSE(app->peak_hold->load());
  start();
  ASSERT_TRUE(feed_until(1.0f, [&] { return views.live[tone_value] > -20.0f; }));
  EXPECT_TRUE(views.held.empty());
  std::lock_guard lock(app->spectrum->mutex);
  EXPECT_TRUE(app->spectrum->held.empty()) << "the worker keeps nothing while it is off";
}

TEST_F(PeakHoldInTheApp, TheHeldTraceStaysAtTheMaximumAndAClickOnTheSpectrumRestartsIt) {
  click_check_box("Peak Hold");
  ASSERT_TRUE(app->peak_hold->load());
  start();
  loud_then_quiet();
  ASSERT_EQ(views.held.size(), views.live.size());
  EXPECT_GE(views.held[tone_value], loud_level);
  EXPECT_EQ(index_of_max(views.held), tone_value);

  // The click: from then on the hold starts at what is shown.
  views.click = true;
  draw();
  draw();
  EXPECT_EQ(views.held, views.live) << "restarted from the spectrum shown";
  expect_restarted();
}

TEST_F(PeakHoldInTheApp, SwitchingItOnRestartsIt) {
  click_check_box("Peak Hold");
  start();
  loud_then_quiet();
  EXPECT_GE(views.held[tone_value], loud_level);
  click_check_box("Peak Hold");  // off
  draw();
  EXPECT_TRUE(views.held.empty());
  click_check_box("Peak Hold");  // on again: held since now
  expect_restarted();
}

TEST_F(PeakHoldInTheApp, StartRestartsIt) {
  click_check_box("Peak Hold");
  start();
  loud_then_quiet();
  EXPECT_GE(views.held[tone_value], loud_level);
  app->stop_recording();
  draw();
  EXPECT_GE(views.held[tone_value], loud_level) << "a stopped take keeps its hold";

  start();
  draw();
  EXPECT_TRUE(views.held.empty()) << "nothing held at Start";
  expect_restarted();
}

}  // namespace
}  // namespace velarion
