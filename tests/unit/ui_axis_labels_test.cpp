// Axis labels: their texts, and the layout that leaves out the less important of two labels
// that would run into each other.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_painter.hpp"
#include "ui/frequency_axis.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using testing::RecordingPainter;
namespace paint = testing::paint;

std::vector<paint::Text> texts_of(const RecordingPainter& painter) {
  std::vector<paint::Text> out;
  for (const auto& call : painter.calls) {
    if (const auto* t = std::get_if<paint::Text>(&call)) out.push_back(*t);
  }
  return out;
}

bool contains(const std::vector<paint::Text>& texts, const std::string& text) {
  return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.text == text; });
}

// The boxes the recording painter's width model gives, with the layout's gap between them.
bool overlap(const paint::Text& a, const paint::Text& b) {
  const float gap = 0.2f * (a.size + b.size);
  const float a_right = a.pos.x + 0.6f * a.size * static_cast<float>(a.text.size());
  const float b_right = b.pos.x + 0.6f * b.size * static_cast<float>(b.text.size());
  return a.pos.x < b_right + gap && b.pos.x < a_right + gap && a.pos.y < b.pos.y + b.size &&
         b.pos.y < a.pos.y + a.size;
}

TEST(TickLabel, HertzBelowAKilohertzAndKilohertzAbove) {
  const struct {
    float f;
    const char* text;
  } cases[] = {{20, "20"},     {500, "500"},   {900, "900"},  {1000, "1k"},
               {1500, "1.5k"}, {10000, "10k"}, {20000, "20k"}};
  for (const auto& c : cases) EXPECT_EQ(tick_label(c.f), c.text) << c.f;
}

TEST(TickPriority, DecadesFirstThenTheEndsThenOneTwoFive) {
  EXPECT_EQ(tick_priority(100), LabelPriority::Decade);
  EXPECT_EQ(tick_priority(1000), LabelPriority::Decade);
  EXPECT_EQ(tick_priority(10000), LabelPriority::Decade);
  EXPECT_EQ(tick_priority(20), LabelPriority::AxisEnd);
  EXPECT_EQ(tick_priority(20000), LabelPriority::AxisEnd);
  EXPECT_EQ(tick_priority(50), LabelPriority::HalfDecade);
  EXPECT_EQ(tick_priority(5000), LabelPriority::HalfDecade);
  EXPECT_EQ(tick_priority(900), LabelPriority::Minor);
  EXPECT_EQ(tick_priority(3000), LabelPriority::Minor);
}

TEST(PlotLabels, OfTwoThatTouchTheMoreImportantStaysWhicheverCameFirst) {
  for (const bool minor_first : {true, false}) {
    PlotLabels labels;
    const auto add_minor = [&] {
      labels.add({100.0f, 50.0f}, 10.0f, kLabelColour, "900", LabelPriority::Minor);
    };
    if (minor_first) add_minor();
    labels.add({115.0f, 50.0f}, 10.0f, kLabelColour, "1k", LabelPriority::Decade);
    if (!minor_first) add_minor();
    // Elsewhere in the plot: kept.
    labels.add({100.0f, 10.0f}, 10.0f, kLabelColour, "-20 dB", LabelPriority::Level);
    RecordingPainter painter;
    labels.paint(painter);
    const auto texts = texts_of(painter);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "1k");
    EXPECT_EQ(texts[1].text, "-20 dB");
  }
}

TEST(PlotLabels, OfTwoOfEqualRankTheOneAddedFirstStays) {
  PlotLabels labels;
  labels.add({100.0f, 50.0f}, 10.0f, kLabelColour, "700", LabelPriority::Minor);
  labels.add({119.0f, 50.0f}, 10.0f, kLabelColour, "800", LabelPriority::Minor);
  labels.add({140.0f, 50.0f}, 10.0f, kLabelColour, "900", LabelPriority::Minor);
  RecordingPainter painter;
  labels.paint(painter);
  const auto texts = texts_of(painter);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "700");
  EXPECT_EQ(texts[1].text, "900");  // clear of 700 once 800 is gone
}

// The corner where the frequency axis starts and the level axis ends.
TEST(SpectrumLabels, TheFloorLevelKeepsTheBottomLeftCornerAndTwentyHertzGivesWay) {
  RecordingPainter painter;
  paint_spectrum(painter, {8.0f, 100.0f, 1272.0f, 330.0f}, {}, -140.0f, 20.0f, 48000);
  const auto texts = texts_of(painter);
  EXPECT_TRUE(contains(texts, "-140 dBFS"));
  EXPECT_FALSE(contains(texts, "20"));
  EXPECT_TRUE(contains(texts, "50"));
  // The spectrogram has no level labels: its 20 Hz label stays.
  RecordingPainter waterfall;
  paint_waterfall_grid(waterfall, {8.0f, 100.0f, 1272.0f, 340.0f});
  EXPECT_TRUE(contains(texts_of(waterfall), "20"));
}

class LabelsAtWidth : public ::testing::TestWithParam<float> {};

// At every width: no two drawn labels touch, the decades are always there, and a label is
// left out only where it would touch one that was kept.
TEST_P(LabelsAtWidth, NeverTouchKeepTheDecadesAndLeaveOutOnlyWhatCollides) {
  const float width = GetParam();
  const Rect rect{8.0f, 100.0f, 8.0f + width, 330.0f};
  RecordingPainter painter;
  paint_spectrum(painter, rect, {}, -140.0f, 20.0f, 48000);
  const auto texts = texts_of(painter);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      EXPECT_FALSE(overlap(texts[i], texts[j])) << texts[i].text << " / " << texts[j].text;
    }
  }
  for (const char* decade : {"100", "1k", "10k"}) EXPECT_TRUE(contains(texts, decade)) << decade;
  for (const float f : frequency_ticks()) {
    const bool labelled =
        is_major_tick(f) || f == 50 || f == 200 || f == 500 || f == 2000 || f == 5000;
    if (!labelled || contains(texts, tick_label(f))) continue;
    // Where it would go: kept inside the plot with its plate (20k moves in from the edge).
    const float width = 0.6f * 10.0f * static_cast<float>(tick_label(f).size());
    const float x = std::min(freq_to_x(rect, f, 20.0f, 20000.0f) + 2.0f,
                             rect.right - 1.0f - kPlatePadX - width);
    const paint::Text wanted{{x, rect.bottom - 14.0f}, 10.0f, kLabelColour, tick_label(f)};
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const paint::Text& kept) { return overlap(wanted, kept); }))
        << tick_label(f) << " left out without a collision";
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, LabelsAtWidth,
                         ::testing::Values(200.0f, 400.0f, 640.0f, 900.0f, 1264.0f, 2000.0f));

// 0% shares the top-left corner with +1.0, which is kept inside the plot and ranks higher.
TEST(WaveformLabels, ANarrowPlotKeepsTheMiddleOfItsTimeAxisAndEveryLevel) {
  RecordingPainter painter;
  paint_waveform(painter, {0.0f, 0.0f, 120.0f, 160.0f}, std::vector<float>(64, 0.1f));
  const auto texts = texts_of(painter);
  EXPECT_FALSE(contains(texts, "0%"));
  EXPECT_TRUE(contains(texts, "50%"));
  EXPECT_FALSE(contains(texts, "10%"));
  for (const char* level : {"-1.0", "-0.5", "+0.0", "+0.5", "+1.0"}) {
    EXPECT_TRUE(contains(texts, level)) << level;
  }
}

}  // namespace
}  // namespace velarion::ui
