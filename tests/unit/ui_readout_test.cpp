// The readout under the pointer: its texts at known pointer positions in the three views, read
// on the same axis the views draw with, in a box that stays inside the plot; and the peak
// hold's trace.
#include "ui/readout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>

#include "dsp/fft.hpp"
#include "headless_imgui.hpp"
#include "io/worker.hpp"
#include "recording_painter.hpp"
#include "ui/frequency_axis.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPainter;
namespace paint = testing::paint;

constexpr Rect kPlot{8.0f, 100.0f, 1272.0f, 330.0f};

// Texts painted at the readout's size, in order.
std::vector<std::string> readout_texts(const RecordingPainter& painter) {
  std::vector<std::string> texts;
  for (const auto& call : painter.calls) {
    if (const auto* text = std::get_if<paint::Text>(&call);
        text && text->size == kReadoutTextSize) {
      texts.push_back(text->text);
    }
  }
  return texts;
}

// The readout's box, when one was painted.
std::optional<Rect> readout_box_painted(const RecordingPainter& painter) {
  for (const auto& call : painter.calls) {
    if (const auto* fill = std::get_if<paint::RectFilled>(&call);
        fill && fill->colour == kReadoutFill) {
      return fill->rect;
    }
  }
  return std::nullopt;
}

std::vector<paint::Polyline> polylines(const RecordingPainter& painter) {
  std::vector<paint::Polyline> out;
  for (const auto& call : painter.calls) {
    if (const auto* line = std::get_if<paint::Polyline>(&call)) out.push_back(*line);
  }
  return out;
}

// The display spectrum of a full-scale 1 kHz sine as the worker makes it: the default analysis
// (4096-point Hann, hop 1024), reduced to at most 1,024 values.
std::vector<float> tone_spectrum(std::uint32_t rate, float frequency = 1000.0f) {
  dsp::StftEngine engine(4096, 1024, rate, 1, dsp::WindowKind::Hann);
  std::vector<float> samples(8192);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(
        std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / static_cast<double>(rate)));
  }
  engine.push_interleaved(samples);
  const auto db = engine.take_latest_db();
  EXPECT_TRUE(db.has_value());
  return io::downsample_max(*db, io::kDisplayValues);
}

// ---- texts -------------------------------------------------------------------------------

TEST(ReadoutText, FrequencyInHertzBelowOneKilohertzAndInKilohertzWithTwoDecimalsAbove) {
  const std::vector<std::pair<float, std::string>> cases = {
      {20.0f, "20 Hz"},      {440.0f, "440 Hz"},      {999.4f, "999 Hz"},
      {999.5f, "1.00 kHz"},  {1000.0f, "1.00 kHz"},   {1004.0f, "1.00 kHz"},
      {1006.0f, "1.01 kHz"}, {12340.0f, "12.34 kHz"}, {20000.0f, "20.00 kHz"},
  };
  for (const auto& [hz, text] : cases) EXPECT_EQ(frequency_text(hz), text) << hz;
}

TEST(ReadoutText, LevelAgeAndSampleValue) {
  EXPECT_EQ(level_text(-12.34f), "-12.3 dBFS");
  EXPECT_EQ(level_text(3.0f), "3.0 dBFS");
  EXPECT_EQ(level_text(-140.0f), "-140.0 dBFS");
  EXPECT_EQ(age_text(2.34f), "2.3 s ago");
  EXPECT_EQ(age_text(0.0f), "0.0 s ago");
  EXPECT_EQ(age_text(-0.2f), "0.0 s ago");
  EXPECT_EQ(sample_text(0.5f), "+0.5000");
  EXPECT_EQ(sample_text(-1.0f), "-1.0000");
  EXPECT_EQ(sample_text(0.0f), "+0.0000");
}

TEST(FrequencyAxis, FrequencyAtXUndoesFreqToX) {
  for (const float f : frequency_ticks()) {
    const float x = freq_to_x(kPlot, f, kAxisMinHz, kAxisMaxHz);
    EXPECT_NEAR(frequency_at_x(kPlot, x, kAxisMinHz, kAxisMaxHz), f, f * 1e-5f) << f;
  }
  // Clamped to the plot like the drawing.
  EXPECT_FLOAT_EQ(frequency_at_x(kPlot, kPlot.left - 50.0f, kAxisMinHz, kAxisMaxHz), 20.0f);
  EXPECT_NEAR(frequency_at_x(kPlot, kPlot.right + 50.0f, kAxisMinHz, kAxisMaxHz), 20000.0f, 0.1f);
}

// ---- spectrum ----------------------------------------------------------------------------

class SpectrumReadoutAtRate : public ::testing::TestWithParam<std::uint32_t> {};

// A 1 kHz tone under the pointer reads 1.00 kHz with the tone's level, and where its peak is
// drawn the readout says 1 kHz within one display value's width.
TEST_P(SpectrumReadoutAtRate, AOneKilohertzToneReadsOneKilohertz) {
  const std::uint32_t rate = GetParam();
  const std::vector<float> db = tone_spectrum(rate);
  const float peak = *std::max_element(db.begin(), db.end());
  const float mid_y = (kPlot.top + kPlot.bottom) / 2.0f;

  const Vec2 at_1k{freq_to_x(kPlot, 1000.0f, kAxisMinHz, kAxisMaxHz), mid_y};
  RecordingPainter painter;
  paint_spectrum(painter, kPlot, db, -140.0f, 20.0f, rate, {{}, at_1k});
  EXPECT_EQ(readout_texts(painter), (std::vector<std::string>{"1.00 kHz", level_text(peak)}));

  // Where the curve's highest point is drawn (the smallest y of the live curve).
  const auto curves = polylines(painter);
  ASSERT_EQ(curves.size(), 1u);
  const auto top = std::min_element(curves[0].points.begin(), curves[0].points.end(),
                                    [](Vec2 a, Vec2 b) { return a.y < b.y; });
  RecordingPainter at_peak;
  paint_spectrum(at_peak, kPlot, db, -140.0f, 20.0f, rate, {{}, Vec2{top->x, mid_y}});
  const auto texts = readout_texts(at_peak);
  ASSERT_EQ(texts.size(), 2u);
  const float read_hz =
      std::strtof(texts[0].c_str(), nullptr) * (texts[0].ends_with(" kHz") ? 1000.0f : 1.0f);
  const float value_width = display_nyquist(rate) / static_cast<float>(db.size() - 1);
  EXPECT_LE(std::fabs(read_hz - 1000.0f), value_width) << texts[0];
  EXPECT_EQ(texts[1], level_text(peak));
}

// Known pointer positions over a spectrum whose value i lies at -i / 10 dB: the level read is
// that of the nearest value on the log axis, which depends on the recording's rate.
struct KnownPosition {
  float hz;  // the pointer is put at this frequency's x
  std::string frequency;
  std::string level;
};

std::vector<KnownPosition> known_positions(std::uint32_t rate) {
  // Value i stands for i / 1023 of the Nyquist frequency.
  switch (rate) {
    case 44100:
      return {{100.0f, "100 Hz", "-0.5 dBFS"},         // values at 86.2 and 107.8 Hz
              {1000.0f, "1.00 kHz", "-4.6 dBFS"},      // 991.5 and 1013.0 Hz
              {10000.0f, "10.00 kHz", "-46.4 dBFS"}};  // 9979.6 and 10001.2 Hz
    case 48000:
      return {{100.0f, "100 Hz", "-0.4 dBFS"},         // 93.8 and 117.3 Hz
              {1000.0f, "1.00 kHz", "-4.3 dBFS"},      // 985.3 and 1008.8 Hz
              {10000.0f, "10.00 kHz", "-42.6 dBFS"}};  // 9994.1 and 10017.6 Hz
    default:                                           // 96000
      return {{100.0f, "100 Hz", "-0.2 dBFS"},         // 93.8 and 140.8 Hz
              {1000.0f, "1.00 kHz", "-2.1 dBFS"},      // 985.3 and 1032.3 Hz
              {10000.0f, "10.00 kHz", "-21.3 dBFS"}};  // 9994.1 and 10041.1 Hz
  }
}

TEST_P(SpectrumReadoutAtRate, TextsAtKnownPointerPositions) {
  const std::uint32_t rate = GetParam();
  std::vector<float> db(1024);
  for (std::size_t i = 0; i < db.size(); ++i) db[i] = -static_cast<float>(i) / 10.0f;
  for (const KnownPosition& p : known_positions(rate)) {
    const Vec2 pointer{freq_to_x(kPlot, p.hz, kAxisMinHz, kAxisMaxHz), kPlot.top + 20.0f};
    EXPECT_EQ(spectrum_readout(kPlot, pointer, db, rate),
              (std::vector<std::string>{p.frequency, p.level}))
        << p.hz << " Hz at " << rate;
  }
  // The plot's two ends.
  EXPECT_EQ(spectrum_readout(kPlot, {kPlot.left, 200.0f}, db, rate).front(), "20 Hz");
  EXPECT_EQ(spectrum_readout(kPlot, {kPlot.right - 0.01f, 200.0f}, db, rate).front(), "20.00 kHz");
}

INSTANTIATE_TEST_SUITE_P(Rates, SpectrumReadoutAtRate, ::testing::Values(44100u, 48000u, 96000u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(SpectrumReadout, AboveTheRecordingsNyquistOnlyTheFrequencyIsRead) {
  const std::vector<float> db(1024, -60.0f);
  const Vec2 at_10k{freq_to_x(kPlot, 10000.0f, kAxisMinHz, kAxisMaxHz), 200.0f};
  EXPECT_EQ(spectrum_readout(kPlot, at_10k, db, 16000), (std::vector<std::string>{"10.00 kHz"}));
  // Fewer than two values: nothing to read either.
  EXPECT_EQ(spectrum_readout(kPlot, at_10k, std::vector<float>{-3.0f}, 48000),
            (std::vector<std::string>{"10.00 kHz"}));
}

TEST(SpectrumReadout, APointerOutsideThePlotAddsNothing) {
  const std::vector<float> db = tone_spectrum(48000);
  RecordingPainter plain;
  paint_spectrum(plain, kPlot, db, -140.0f, 20.0f, 48000);
  for (const Vec2 outside : {Vec2{kPlot.left - 1.0f, 200.0f}, Vec2{600.0f, kPlot.bottom},
                             Vec2{kPlot.right, 200.0f}, Vec2{600.0f, kPlot.top - 0.5f}}) {
    RecordingPainter hovered;
    paint_spectrum(hovered, kPlot, db, -140.0f, 20.0f, 48000, {{}, outside});
    EXPECT_EQ(hovered.calls, plain.calls) << outside;
  }
}

TEST(SpectrumReadout, TheBoxStaysInsideThePlotWhereverThePointerIs) {
  const std::vector<float> db = tone_spectrum(48000);
  const std::vector<Vec2> pointers = {{kPlot.left, kPlot.top},
                                      {kPlot.right - 0.5f, kPlot.top},
                                      {kPlot.left, kPlot.bottom - 0.5f},
                                      {kPlot.right - 0.5f, kPlot.bottom - 0.5f},
                                      {640.0f, 215.0f},
                                      {kPlot.right - 30.0f, kPlot.bottom - 20.0f}};
  for (const Vec2 p : pointers) {
    RecordingPainter painter;
    paint_spectrum(painter, kPlot, db, -140.0f, 20.0f, 48000, {{}, p});
    const auto box = readout_box_painted(painter);
    ASSERT_TRUE(box.has_value()) << p;
    EXPECT_GE(box->left, kPlot.left) << p;
    EXPECT_GE(box->top, kPlot.top) << p;
    EXPECT_LE(box->right, kPlot.right) << p;
    EXPECT_LE(box->bottom, kPlot.bottom) << p;
    // Beside the pointer, not under it.
    EXPECT_FALSE(contains(*box, p)) << p;
    for (const auto& call : painter.calls) {
      const auto* text = std::get_if<paint::Text>(&call);
      if (text == nullptr || text->size != kReadoutTextSize) continue;
      EXPECT_TRUE(contains(*box, text->pos)) << text->text;
      EXPECT_LE(text->pos.x + painter.text_width(text->size, text->text), box->right);
      EXPECT_LE(text->pos.y + text->size, box->bottom);
    }
  }
}

TEST(ReadoutBox, GoesRightOfAndBelowThePointerAndFlipsAtTheEdges) {
  const Rect plot{0.0f, 0.0f, 400.0f, 200.0f};
  const auto box = [&](Vec2 p) { return readout_box(plot, p, 80.0f, 36.0f); };
  const Rect middle = box({100.0f, 50.0f});
  EXPECT_EQ(middle.left, 100.0f + kReadoutOffset);
  EXPECT_EQ(middle.top, 50.0f + kReadoutOffset);
  EXPECT_EQ(middle.right - middle.left, 80.0f);
  const Rect right_edge = box({390.0f, 50.0f});
  EXPECT_EQ(right_edge.right, 390.0f - kReadoutOffset);
  const Rect bottom_edge = box({100.0f, 190.0f});
  EXPECT_EQ(bottom_edge.bottom, 190.0f - kReadoutOffset);
  // On whole points, so the text is not blurred.
  const Rect fractional = box({100.4f, 50.7f});
  EXPECT_EQ(fractional.left, std::floor(fractional.left));
  EXPECT_EQ(fractional.top, std::floor(fractional.top));
  // A plot too low for either side: the box keeps to its top edge.
  const Rect low{0.0f, 0.0f, 400.0f, 40.0f};
  EXPECT_EQ(readout_box(low, {100.0f, 20.0f}, 80.0f, 36.0f).top, kReadoutMargin);
}

// ---- peak hold trace ---------------------------------------------------------------------

TEST(HeldTrace, IsASecondThinnerTraceMappedLikeTheSpectrumAndDrawnOverIt) {
  // Levels from -120 to -20 dB, so the held ones, 10 dB higher, stay inside the plot.
  std::vector<float> live(683);
  for (std::size_t i = 0; i < live.size(); ++i) {
    live[i] = -120.0f + 100.0f * static_cast<float>(i) / 682.0f;
  }
  std::vector<float> held = live;
  for (float& v : held) v += 10.0f;
  RecordingPainter painter;
  paint_spectrum(painter, kPlot, live, -140.0f, 20.0f, 48000, {held, std::nullopt});
  const auto curves = polylines(painter);
  ASSERT_EQ(curves.size(), 2u);
  EXPECT_EQ(curves[0].width, kCurveWidth);
  EXPECT_EQ(curves[0].colour, kCurveColour);
  EXPECT_LT(curves[1].width, curves[0].width);
  EXPECT_EQ(curves[1].colour, kHeldCurveColour);
  ASSERT_EQ(curves[1].points.size(), curves[0].points.size());
  const float ten_db = (kPlot.bottom - kPlot.top) * 10.0f / 160.0f;
  for (std::size_t i = 0; i < curves[0].points.size(); ++i) {
    EXPECT_FLOAT_EQ(curves[1].points[i].x, curves[0].points[i].x);
    EXPECT_NEAR(curves[1].points[i].y, curves[0].points[i].y - ten_db, 1e-3f);
  }

  // Without held values the view paints exactly what it painted before.
  RecordingPainter plain;
  paint_spectrum(plain, kPlot, live, -140.0f, 20.0f, 48000);
  RecordingPainter empty_hold;
  paint_spectrum(empty_hold, kPlot, live, -140.0f, 20.0f, 48000, {{}, std::nullopt});
  EXPECT_EQ(empty_hold.calls, plain.calls);
  EXPECT_EQ(polylines(plain).size(), 1u);
}

// ---- spectrogram -------------------------------------------------------------------------

TEST(SpectrogramReadout, ReadsTheFrequencyAndHowLongAgoTheRowUnderThePointerWasComputed) {
  const Rect plot{8.0f, 400.0f, 1272.0f, 640.0f};  // 240 high: 4 rows of 60
  const auto now = ReadoutClock::now();
  const std::vector<std::vector<float>> rows(4, std::vector<float>(1024, -80.0f));
  const std::vector<ReadoutClock::time_point> computed_at = {now - 4000ms, now - 3000ms,
                                                             now - 2300ms, now - 960ms};
  const float x_1k = freq_to_x(plot, 1000.0f, kAxisMinHz, kAxisMaxHz);
  const std::vector<std::pair<float, std::string>> cases = {
      {plot.top, "4.0 s ago"},          // the oldest row, at the top
      {plot.top + 59.5f, "4.0 s ago"},  // still the first row
      {plot.top + 60.0f, "3.0 s ago"},   {plot.top + 130.0f, "2.3 s ago"},
      {plot.bottom - 0.5f, "1.0 s ago"},  // the newest, at the bottom
  };
  for (const auto& [y, age] : cases) {
    RecordingPainter painter;
    paint_spectrogram_readout(painter, plot, {x_1k, y}, rows, computed_at, now);
    EXPECT_EQ(readout_texts(painter), (std::vector<std::string>{"1.00 kHz", age})) << y;
  }
  // Without rows, or without a time for each, only the frequency.
  EXPECT_EQ(spectrogram_readout(plot, {x_1k, 500.0f}, {}, {}, now),
            (std::vector<std::string>{"1.00 kHz"}));
  EXPECT_EQ(spectrogram_readout(plot, {x_1k, 500.0f}, rows, std::span(computed_at).first(2), now),
            (std::vector<std::string>{"1.00 kHz"}));
  EXPECT_TRUE(
      spectrogram_readout(plot, {x_1k, plot.bottom + 1.0f}, rows, computed_at, now).empty());
}

// ---- waveform ----------------------------------------------------------------------------

TEST(WaveformReadout, ReadsTheFirstSampleOfTheColumnUnderThePointer) {
  const Rect plot{0.0f, 0.0f, 100.0f, 160.0f};  // 100 columns
  std::vector<float> samples(200);              // chunk 2
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(i) / 1000.0f - (i % 2 == 1 ? 0.5f : 0.0f);
  }
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "+0.0000"},   // column 0, sample 0
      {10.2f, "+0.0200"},  // column 10 (drawn at x = 10), sample 20
      {10.6f, "+0.0220"},  // nearer the column at x = 11
      {99.4f, "+0.1980"},  // the last column
  };
  for (const auto& [x, text] : cases) {
    RecordingPainter painter;
    paint_waveform(painter, plot, samples, Vec2{x, 80.0f});
    EXPECT_EQ(readout_texts(painter), (std::vector<std::string>{text})) << x;
  }
  // Fewer samples than columns: right of the last column there is nothing to read.
  const std::vector<float> few{-0.5f, 0.25f};
  EXPECT_EQ(waveform_readout(plot, {1.0f, 80.0f}, few), (std::vector<std::string>{"+0.2500"}));
  EXPECT_TRUE(waveform_readout(plot, {50.0f, 80.0f}, few).empty());
  EXPECT_TRUE(waveform_readout(plot, {50.0f, 80.0f}, {}).empty());
  RecordingPainter none;
  paint_waveform(none, plot, few, Vec2{50.0f, 80.0f});
  RecordingPainter plain;
  paint_waveform(plain, plot, few);
  EXPECT_EQ(none.calls, plain.calls);
}

// ---- in a real, headless ImGui ------------------------------------------------------------

// Whether the draw data holds a vertex of that colour.
bool drawn_in(ImU32 colour) {
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (int i = 0; i < list->VtxBuffer.Size; ++i) {
      if (list->VtxBuffer[i].col == colour) return true;
    }
  }
  return false;
}

// The views follow the real pointer: the readout box appears over a hovered plot only, and a
// press on the spectrum is reported as a click.
TEST(ReadoutInImGui, FollowsThePointerAndReportsAClickOnTheSpectrum) {
  testing::HeadlessImGui gui(1280.0f, 800.0f);
  const std::vector<float> db = tone_spectrum(48000);
  const std::vector<float> samples(4096, 0.25f);
  const ImU32 box_fill = IM_COL32(kReadoutFill.r, kReadoutFill.g, kReadoutFill.b, kReadoutFill.a);
  Rect waveform{};
  Rect spectrum{};
  bool clicked = false;
  const auto draw = [&] {
    draw_waveform(samples, gui.fonts());
    waveform = {ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                ImGui::GetItemRectMax().y};
    clicked = draw_spectrum(db, -140.0f, 20.0f, 48000, gui.fonts());
    spectrum = {ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                ImGui::GetItemRectMax().y};
  };
  gui.no_mouse();
  gui.window_frame(draw);
  EXPECT_FALSE(drawn_in(box_fill));
  EXPECT_FALSE(clicked);

  const Vec2 over_spectrum{(spectrum.left + spectrum.right) / 2.0f, spectrum.top + 30.0f};
  gui.mouse(over_spectrum.x, over_spectrum.y, false);
  gui.window_frame(draw);
  EXPECT_TRUE(drawn_in(box_fill));
  EXPECT_FALSE(clicked);
  gui.mouse(over_spectrum.x, over_spectrum.y, true);
  gui.window_frame(draw);
  EXPECT_TRUE(clicked);
  gui.mouse(over_spectrum.x, over_spectrum.y, false);
  gui.window_frame(draw);
  EXPECT_FALSE(clicked) << "one click, one report";

  // Over the waveform: its own readout; a press there is not the spectrum's.
  gui.mouse((waveform.left + waveform.right) / 2.0f, waveform.top + 30.0f, true);
  gui.window_frame(draw);
  EXPECT_TRUE(drawn_in(box_fill));
  EXPECT_FALSE(clicked);
}

}  // namespace
}  // namespace velarion::ui
