// The spectrum's traces, legend, readout, zoom and export: what the view paints, what the mouse
// does to it in a headless ImGui, and what the exported CSV holds.
#include <gtest/gtest.h>

#include <imgui.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "app/export.hpp"
#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "headless_imgui.hpp"
#include "recording_painter.hpp"
#include "ui/frequency_axis.hpp"
#include "ui/readout.hpp"
#include "ui/waveform.hpp"

namespace velarion {
namespace {

using testing::RecordingPainter;
using ui::Rect;
using ui::Vec2;

constexpr Rect kPlot{8.0f, 100.0f, 1272.0f, 330.0f};

// 683 display values (0 - 24 kHz at 48 kHz) with a peak at 1 kHz of `level` dB.
std::vector<float> tone(float level) {
  std::vector<float> db(683, -120.0f);
  db[28] = level;  // 28 * 24000 / 682 = 985 Hz
  return db;
}

std::vector<std::string> texts(const RecordingPainter& painter) {
  std::vector<std::string> out;
  for (const auto& call : painter.calls) {
    if (const auto* t = std::get_if<testing::paint::Text>(&call)) out.push_back(t->text);
  }
  return out;
}

std::vector<testing::paint::Polyline> curves(const RecordingPainter& painter) {
  std::vector<testing::paint::Polyline> out;
  for (const auto& call : painter.calls) {
    if (const auto* p = std::get_if<testing::paint::Polyline>(&call)) out.push_back(*p);
  }
  return out;
}

bool has(const std::vector<std::string>& all, const std::string& text) {
  return std::find(all.begin(), all.end(), text) != all.end();
}

TEST(AnalyzerView, TracesAreDrawnInTheirColoursWithALegendAndTheReadoutGivesEachOne) {
  const std::vector<float> left = tone(-6.0f);
  const std::vector<float> right = tone(-18.0f);
  const ui::SpectrumTrace traces[] = {{left, "L", ui::kTraceColours[0]},
                                      {right, "R", ui::kTraceColours[1]}};
  const float x_1k = ui::freq_to_x(kPlot, 985.0f, ui::kAxisMinHz, ui::kAxisMaxHz);
  RecordingPainter painter;
  ui::paint_spectrum(painter, kPlot, left, -140.0f, 20.0f, 48000,
                     {{}, Vec2{x_1k, kPlot.top + 50.0f}, traces});
  const auto drawn = curves(painter);
  ASSERT_EQ(drawn.size(), 2U);
  EXPECT_EQ(drawn[0].colour, ui::kTraceColours[0]);
  EXPECT_EQ(drawn[1].colour, ui::kTraceColours[1]);
  const auto all = texts(painter);
  // The legend names both, the readout gives each one's level at the pointer.
  EXPECT_TRUE(has(all, "L"));
  EXPECT_TRUE(has(all, "R"));
  EXPECT_TRUE(has(all, "L: -6.0 dBFS"));
  EXPECT_TRUE(has(all, "R: -18.0 dBFS"));
  EXPECT_TRUE(has(all, "985 Hz"));

  // One trace: no legend, the bare level.
  RecordingPainter single;
  ui::paint_spectrum(single, kPlot, left, -140.0f, 20.0f, 48000,
                     {{}, Vec2{x_1k, kPlot.top + 50.0f}, std::span(traces).first(1)});
  const auto one = texts(single);
  EXPECT_FALSE(has(one, "L"));
  EXPECT_TRUE(has(one, "-6.0 dBFS"));
}

TEST(AnalyzerView, AZoomedRangeMapsItsEndsToTheEdgesAndGetsItsOwnTicks) {
  std::vector<float> db(683, -120.0f);
  RecordingPainter painter;
  const ui::SpectrumRange range{900.0f, 1100.0f};
  ui::paint_spectrum(painter, kPlot, db, -140.0f, 20.0f, 48000, {{}, std::nullopt, {}, range});
  const auto all = texts(painter);
  // Ticks every 50 Hz, labelled (the ends may give way to the level labels); no decades.
  for (const char* label : {"950", "1k", "1.05k"}) {
    EXPECT_TRUE(has(all, label)) << label;
  }
  EXPECT_FALSE(has(all, "100"));
  EXPECT_FALSE(has(all, "10k"));
  // The curve spans the plot: from the left edge to the right edge.
  const auto drawn = curves(painter);
  ASSERT_EQ(drawn.size(), 1U);
  EXPECT_FLOAT_EQ(drawn[0].points.front().x, kPlot.left);
  EXPECT_FLOAT_EQ(drawn[0].points.back().x, kPlot.right);
  // A level range moved up by 20 dB shows its own grid levels.
  RecordingPainter moved;
  ui::paint_spectrum(moved, kPlot, db, -120.0f, 40.0f, 48000);
  const auto levels = texts(moved);
  EXPECT_TRUE(has(levels, "40 dBFS"));
  EXPECT_FALSE(has(levels, "-140 dBFS"));
}

// The real view in a headless ImGui: a drag zooms, a click without a drag is a click, the
// wheel over the level labels moves the range, a double-click restores the full view.
TEST(AnalyzerViewInImGui, DragZoomsWheelMovesLevelsDoubleClickRestores) {
  testing::HeadlessImGui gui(1280.0f, 800.0f);
  app::RecorderApp app(
      testing::fake_backend_factory(std::make_shared<testing::FakeBackendScript>()));
  const std::vector<float> db = tone(-6.0f);
  struct Views final : app::PlotViews {
    void waveform(std::span<const float>) override {}
    bool spectrum(std::span<const float>, std::span<const float>, float, float,
                  std::uint32_t) override {
      return false;
    }
    ui::SpectrumInput spectrum_view(const app::SpectrumShown& shown) override {
      ui::SpectrumOverlay overlay{shown.held, std::nullopt, shown.traces, shown.range};
      input = ui::draw_spectrum_view(shown.mix, shown.floor_db, shown.ceiling_db, shown.sample_rate,
                                     fonts, overlay);
      return input;
    }
    void spectrogram(std::span<const std::vector<float>>,
                     std::span<const ui::ReadoutClock::time_point>, float, float,
                     std::uint32_t) override {}
    const ui::FontBook* fonts = nullptr;
    ui::SpectrumInput input;
  } views;
  views.fonts = gui.fonts();
  const auto frame = [&] {
    gui.window_frame([&] { app.draw_spectrum_of(views, db, {}, {}, {}, 48000); });
  };
  gui.no_mouse();
  frame();
  const Rect plot = views.input.plot;
  ASSERT_GT(plot.width(), 100.0f);
  const float x_100 = ui::freq_to_x(plot, 100.0f, ui::kAxisMinHz, ui::kAxisMaxHz);
  const float x_1k = ui::freq_to_x(plot, 1000.0f, ui::kAxisMinHz, ui::kAxisMaxHz);
  const float y = plot.top + 60.0f;

  // Press at 100 Hz, move to 1 kHz, release.
  gui.mouse(x_100, y, false);
  frame();
  gui.mouse(x_100, y, true);
  frame();
  for (int i = 1; i <= 4; ++i) {
    gui.mouse(x_100 + (x_1k - x_100) * static_cast<float>(i) / 4.0f, y, true);
    frame();
  }
  gui.mouse(x_1k, y, false);
  frame();
  EXPECT_FALSE(views.input.clicked);
  EXPECT_NEAR(app.spectrum_zoom.range.f_min, 100.0f, 2.0f);
  EXPECT_NEAR(app.spectrum_zoom.range.f_max, 1000.0f, 20.0f);

  // The wheel over the level labels moves both ends by 10 dB a notch; elsewhere it does not.
  ImGuiIO& io = ImGui::GetIO();
  gui.mouse(plot.left + 20.0f, y, false);
  io.MouseWheel = 1.0f;
  frame();
  EXPECT_FLOAT_EQ(app.spectrum_zoom.ceiling_db, 30.0f);
  EXPECT_FLOAT_EQ(app.spectrum_zoom.floor_db, -130.0f);
  gui.mouse((plot.left + plot.right) / 2.0f, y, false);
  io.MouseWheel = 1.0f;
  frame();
  EXPECT_FLOAT_EQ(app.spectrum_zoom.ceiling_db, 30.0f);

  // A click without a drag is a click and leaves the zoom.
  const float mid = (plot.left + plot.right) / 2.0f;
  gui.mouse(mid, y, true);
  frame();
  gui.mouse(mid, y, false);
  frame();
  EXPECT_TRUE(views.input.clicked);
  EXPECT_TRUE(app.spectrum_zoom.range.zoomed());

  // A double-click: the full view.
  gui.mouse(mid, y, true);
  frame();
  gui.mouse(mid, y, false);
  frame();
  EXPECT_EQ(app.spectrum_zoom, app::SpectrumZoom{});
}

TEST(AnalyzerView, TheBandsViewDrawsABarPerBandAndTheReadoutNamesTheBand) {
  const std::vector<float> db = tone(-6.0f);
  const ui::BandBar bands[] = {{707.0f, 1414.0f, -6.0f, "1k"}, {1414.0f, 2828.0f, -60.0f, "2k"}};
  const float x_1k = ui::freq_to_x(kPlot, 1000.0f, ui::kAxisMinHz, ui::kAxisMaxHz);
  RecordingPainter painter;
  ui::paint_spectrum(painter, kPlot, db, -140.0f, 20.0f, 48000,
                     {{}, Vec2{x_1k, kPlot.top + 50.0f}, {}, {}, std::nullopt, bands, "A"});
  std::vector<testing::paint::RectFilled> bars;
  for (const auto& call : painter.calls) {
    const auto* r = std::get_if<testing::paint::RectFilled>(&call);
    if (r != nullptr && r->colour == ui::kBandColour) bars.push_back(*r);
  }
  ASSERT_EQ(bars.size(), 2U);
  // Bars reach from their level down to the bottom, between their edges; no curve.
  EXPECT_NEAR(bars[0].rect.top, kPlot.bottom - (134.0f / 160.0f) * kPlot.height(), 0.01f);
  EXPECT_FLOAT_EQ(bars[0].rect.bottom, kPlot.bottom);
  EXPECT_NEAR(bars[0].rect.left,
              ui::freq_to_x(kPlot, 707.0f, ui::kAxisMinHz, ui::kAxisMaxHz) + 1.0f, 0.01f);
  EXPECT_LT(bars[0].rect.top, bars[1].rect.top);
  EXPECT_TRUE(curves(painter).empty());
  EXPECT_TRUE(has(texts(painter), "1k: -6.0 dBFS A"));
}

TEST(AnalyzerExport, CsvHoldsTheFrequencyAndOneColumnPerTraceInTheShownRange) {
  const std::vector<float> a{-10.0f, -20.5f, -30.25f, -40.0f, -50.0f};
  const std::vector<float> b{-1.0f, -2.0f, -3.0f, -4.0f, -5.0f};
  const app::CsvColumn columns[] = {{"L", a}, {"R", b}};
  // Five values over 0 - 24 kHz: 0, 6k, 12k, 18k, 24k; the range keeps 6k to 18k.
  const std::string csv = app::spectrum_csv_text(columns, 24000.0f, 20.0f, 20000.0f);
  EXPECT_EQ(csv,
            "frequency_hz,L,R\n"
            "6000.0,-20.50,-2.00\n"
            "12000.0,-30.25,-3.00\n"
            "18000.0,-40.00,-4.00\n");
}

TEST(AnalyzerExport, ExportWritesTheCsvBesideTheOutputAndAsksForThePicture) {
  testing::HeadlessImGui gui(64.0f, 64.0f);
  app::RecorderApp app(
      testing::fake_backend_factory(std::make_shared<testing::FakeBackendScript>()));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velarion-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  app.output_path = (folder / "take.wav").string();
  app.display_sample_rate = 48000;
  {
    std::lock_guard lock(app.spectrum->mutex);
    app.spectrum->value = tone(-6.0f);
  }
  app.export_spectrum();
  const std::filesystem::path csv = folder / "take-spectrum.csv";
  ASSERT_TRUE(std::filesystem::exists(csv)) << app.status;
  EXPECT_NE(app.status.find(csv.string()), std::string::npos) << app.status;
  ASSERT_TRUE(app.png_request.has_value());
  EXPECT_EQ(*app.png_request, (folder / "take-spectrum.png").string());
  std::ifstream in(csv);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("frequency_hz,Mix\n"));
  EXPECT_NE(text.str().find("\n985.3,-6.00\n"), std::string::npos);
  // The picture, as the program writes it, is named in the status too.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 200);
  const std::string error = app::write_png_bottom_up(*app.png_request, 4, 4, pixels);
  app.png_written(*app.png_request, error);
  EXPECT_EQ(error, "");
  EXPECT_NE(app.status.find("take-spectrum.png"), std::string::npos) << app.status;
  EXPECT_FALSE(app.png_request.has_value());
  // A second export does not overwrite the first.
  app.export_spectrum();
  EXPECT_TRUE(std::filesystem::exists(folder / "take-spectrum-2.csv"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velarion
