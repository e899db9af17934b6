// GCC 12 flags the moves of paint::Call variants inside a growing std::vector as
// maybe-uninitialized, a known false positive at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_painter.hpp"
#include "ui/painter.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using testing::RecordingPainter;
namespace paint = testing::paint;
using paint::Call;

constexpr Rgba kLabel{220, 220, 220, 255};
constexpr Rgba kCurve{144, 238, 144, 255};
// 1,500 x 230: wide enough for every frequency label.
const Rect kRect{5.0f, 10.0f, 1505.0f, 240.0f};

void expect_calls(const std::vector<Call>& actual, const std::vector<Call>& expected,
                  float tolerance = 1e-3f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(paint::approx_equal(actual[i], expected[i], tolerance))
        << "call " << i << ": got " << paint::to_string(actual[i]) << ", want "
        << paint::to_string(expected[i]);
  }
}

// x of f on the 20 Hz - 20 kHz axis, in double precision.
float axis_x(const Rect& r, double f) {
  const double t = std::clamp(std::log10(f / 20.0) / 3.0, 0.0, 1.0);
  return static_cast<float>(r.left + t * (r.right - r.left));
}

struct Tick {
  float f;
  bool major;
  const char* label;  // empty: none
};

// Every grid frequency with its line kind and label, as the plot must show them.
const std::vector<Tick> kTicks{
    {20, true, "20"},   {30, false, ""},    {40, false, ""},      {50, false, "50"},
    {60, false, ""},    {70, false, ""},    {80, false, ""},      {90, false, ""},
    {100, true, "100"}, {200, true, "200"}, {300, true, "300"},   {400, true, "400"},
    {500, true, "500"}, {600, true, "600"}, {700, true, "700"},   {800, true, "800"},
    {900, true, "900"}, {1000, true, "1k"}, {2000, true, "2k"},   {3000, true, "3k"},
    {4000, true, "4k"}, {5000, true, "5k"}, {6000, true, "6k"},   {7000, true, "7k"},
    {8000, true, "8k"}, {9000, true, "9k"}, {10000, true, "10k"}, {20000, true, "20k"}};

std::vector<Call> freq_grid_lines(const Rect& r) {
  std::vector<Call> calls;
  for (const Tick& t : kTicks) {
    const float x = axis_x(r, t.f);
    calls.push_back(paint::Line{{x, r.top},
                                {x, r.bottom},
                                t.major ? 1.1f : 0.7f,
                                t.major ? Rgba::gray(85) : Rgba::gray(45)});
  }
  return calls;
}

// `calls` whose labels (the texts from the first one on) are painted as PlotLabels paints them:
// each kept inside the plot's frame with its plate, every plate first, then the texts.
std::vector<Call> labelled(const std::vector<Call>& calls, const Rect& r) {
  const auto first = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
    return std::holds_alternative<paint::Text>(c);
  });
  std::vector<Call> out(calls.begin(), first);
  std::vector<Call> texts;
  for (auto it = first; it != calls.end(); ++it) {
    paint::Text t = std::get<paint::Text>(*it);
    const float width = 0.6f * t.size * static_cast<float>(t.text.size());
    t.pos.x = std::max(std::min(t.pos.x, r.right - 1.0f - kPlatePadX - width),
                       r.left + 1.0f + kPlatePadX);
    t.pos.y = std::max(std::min(t.pos.y, r.bottom - 1.0f - kPlatePadY - t.size),
                       r.top + 1.0f + kPlatePadY);
    out.push_back(paint::RectFilled{{t.pos.x - kPlatePadX, t.pos.y - kPlatePadY,
                                     t.pos.x + width + kPlatePadX, t.pos.y + t.size + kPlatePadY},
                                    kLabelPlate});
    texts.push_back(t);
  }
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

// The labels of the ticks in order, but for the one at `left_out` (Hz) when given.
std::vector<Call> freq_grid_labels(const Rect& r, float left_out = 0.0f) {
  std::vector<Call> calls;
  for (const Tick& t : kTicks) {
    if (*t.label == '\0' || t.f == left_out) continue;
    calls.push_back(paint::Text{{axis_x(r, t.f) + 2.0f, r.bottom - 14.0f}, 10.0f, kLabel, t.label});
  }
  return calls;
}

// Lines first, then the labels over them.
std::vector<Call> freq_grid_calls(const Rect& r) {
  std::vector<Call> calls = freq_grid_lines(r);
  for (const Call& c : freq_grid_labels(r)) calls.push_back(c);
  return labelled(calls, r);
}

float db_y(const Rect& r, double db) {
  const double t = std::clamp((db + 140.0) / 160.0, 0.0, 1.0);
  return static_cast<float>(r.bottom - t * (r.bottom - r.top));
}

// Background, both grids' lines, then the labels of both axes. The 20 Hz label would sit on
// the -140 dB label in the bottom-left corner; the level label stays.
std::vector<Call> spectrum_without_curve(const Rect& r) {
  std::vector<Call> calls{paint::RectFilled{r, kPlotBackground},
                          paint::RectOutline{r, 1.0f, Rgba::gray(110)}};
  for (const Call& c : freq_grid_lines(r)) calls.push_back(c);
  const struct {
    int level;
    float width;
    const char* label;
  } levels[] = {{-140, 0.7f, "-140 dBFS"}, {-120, 1.0f, "-120 dBFS"}, {-100, 0.7f, "-100 dBFS"},
                {-80, 1.0f, "-80 dBFS"},   {-60, 0.7f, "-60 dBFS"},   {-40, 1.0f, "-40 dBFS"},
                {-20, 0.7f, "-20 dBFS"},   {0, 1.0f, "0 dBFS"},       {20, 0.7f, "20 dBFS"}};
  for (const auto& l : levels) {
    const float y = db_y(r, l.level);
    calls.push_back(paint::Line{{r.left, y}, {r.right, y}, l.width, Rgba::gray(55)});
  }
  for (const Call& c : freq_grid_labels(r, 20.0f)) calls.push_back(c);
  for (const auto& l : levels) {
    calls.push_back(paint::Text{{r.left + 4.0f, db_y(r, l.level) - 9.0f}, 10.0f, kLabel, l.label});
  }
  return labelled(calls, r);
}

TEST(FreqToX, LogAxisFromTwentyHertzToTwentyKilohertzClampedToTheRect) {
  const Rect r{100.0f, 0.0f, 400.0f, 10.0f};
  const struct {
    float f;
    float x;
  } cases[] = {{20.0f, 100.0f}, {200.0f, 200.0f}, {2000.0f, 300.0f}, {20000.0f, 400.0f},
               {10.0f, 100.0f}, {0.0f, 100.0f},   {40000.0f, 400.0f}};
  for (const auto& c : cases) {
    EXPECT_NEAR(freq_to_x(r, c.f, 20.0f, 20000.0f), c.x, 1e-3f) << "f = " << c.f;
  }
  // Other ranges map their own ends onto the edges.
  EXPECT_NEAR(freq_to_x(r, 100.0f, 100.0f, 1000.0f), 100.0f, 1e-4f);
  EXPECT_NEAR(freq_to_x(r, 1000.0f, 100.0f, 1000.0f), 400.0f, 1e-3f);
}

TEST(GridTicks, BothViewsUseTheSameTwentyEightFrequencies) {
  std::vector<float> want;
  for (const Tick& t : kTicks) want.push_back(t.f);
  const auto spectrum = audio_precision_ticks();
  const auto waterfall = freq_ticks();
  EXPECT_EQ(std::vector<float>(spectrum.begin(), spectrum.end()), want);
  EXPECT_EQ(std::vector<float>(waterfall.begin(), waterfall.end()), want);
}

TEST(FreqGrid, MajorAndMinorLinesWithTheirLabels) {
  RecordingPainter painter;
  draw_freq_grid(painter, kRect, 20.0f, 20000.0f);
  expect_calls(painter.calls, freq_grid_calls(kRect));
}

TEST(FreqGrid, SkipsTicksOutsideTheRange) {
  RecordingPainter painter;
  draw_freq_grid(painter, kRect, 100.0f, 1000.0f);
  std::vector<std::string> labels;
  std::size_t lines = 0;
  for (const Call& c : painter.calls) {
    if (const auto* t = std::get_if<paint::Text>(&c)) labels.push_back(t->text);
    if (std::holds_alternative<paint::Line>(c)) ++lines;
  }
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(labels, (std::vector<std::string>{"100", "200", "300", "400", "500", "600", "700",
                                              "800", "900", "1k"}));
  // 100 Hz now sits on the left edge, 1 kHz on the right edge.
  const auto& first = std::get<paint::Line>(painter.calls.front());
  EXPECT_NEAR(first.from.x, kRect.left, 1e-3f);
}

class SpectrumWithoutCurve : public ::testing::TestWithParam<std::vector<float>> {};

TEST_P(SpectrumWithoutCurve, BackgroundFrequencyGridAndDecibelGridOnly) {
  RecordingPainter painter;
  paint_spectrum(painter, kRect, GetParam(), -140.0f, 20.0f, 48000);
  expect_calls(painter.calls, spectrum_without_curve(kRect));
}

INSTANTIATE_TEST_SUITE_P(EmptyOrSingle, SpectrumWithoutCurve,
                         ::testing::Values(std::vector<float>{}, std::vector<float>{-10.0f}));

// The last curve painted (the labels are painted over it).
const paint::Polyline& curve_of(const RecordingPainter& painter) {
  const auto it = std::find_if(painter.calls.rbegin(), painter.calls.rend(), [](const Call& c) {
    return std::holds_alternative<paint::Polyline>(c);
  });
  EXPECT_NE(it, painter.calls.rend());
  return std::get<paint::Polyline>(*it);
}

// `expected` with the curve put where it is painted: after the grid lines, before the labels'
// plates.
void insert_curve(std::vector<Call>& expected, const paint::Polyline& curve) {
  const auto first_label = std::find_if(expected.begin(), expected.end(), [](const Call& c) {
    const auto* plate = std::get_if<paint::RectFilled>(&c);
    return std::holds_alternative<paint::Text>(c) ||
           (plate != nullptr && plate->colour == kLabelPlate);
  });
  expected.insert(first_label, curve);
}

TEST(Spectrum, UnknownRateSpreadsTheValuesOverTheAxisFromValueTwo) {
  std::vector<float> db(1024);
  for (std::size_t i = 0; i < db.size(); ++i) db[i] = -130.0f + static_cast<float>(i % 150);
  RecordingPainter painter;
  paint_spectrum(painter, kRect, db, -140.0f, 20.0f, 0);
  auto expected = spectrum_without_curve(kRect);
  std::vector<Vec2> points;
  // Value 0 (0 Hz) and value 1 (19.6 Hz) are off the axis; value 1,023 is at 20 kHz.
  for (std::size_t i = 2; i < db.size(); ++i) {
    const double f = static_cast<double>(i) / 1023.0 * 20000.0;
    points.push_back({axis_x(kRect, f), db_y(kRect, db[i])});
  }
  EXPECT_NEAR(points.front().x, axis_x(kRect, 39.1), 0.01f);
  EXPECT_EQ(points.back().x, kRect.right);
  insert_curve(expected, paint::Polyline{points, 1.4f, kCurve});
  expect_calls(painter.calls, expected);
}

TEST(Spectrum, LevelsOutsideTheRangeStickToTheEdges) {
  RecordingPainter painter;
  paint_spectrum(painter, kRect, std::vector<float>{0.0f, -200.0f, 40.0f}, -140.0f, 20.0f, 0);
  // 10 kHz on the bottom edge, 20 kHz (right edge) on the top edge.
  expect_calls(
      {curve_of(painter)},
      {paint::Polyline{
          {{axis_x(kRect, 10000.0), kRect.bottom}, {kRect.right, kRect.top}}, 1.4f, kCurve}});
}

TEST(Spectrum, ValuesSpanZeroToHalfTheSampleRateAndStopAtTheRightEdge) {
  // At 48 kHz value i of 1,024 stands for i / 1023 * 24 kHz: value 1 (23.5 Hz) is the first
  // point; value 852 (19,988 Hz) the last below 20 kHz; value 853 (20,012 Hz) ends the curve
  // on the right edge and nothing above it is drawn.
  std::vector<float> db(1024, -60.0f);
  db[853] = 0.0f;
  db[854] = 20.0f;
  RecordingPainter painter;
  paint_spectrum(painter, kRect, db, -140.0f, 20.0f, 48000);
  const auto& curve = curve_of(painter);
  ASSERT_EQ(curve.points.size(), 853u);
  EXPECT_NEAR(curve.points.front().x, axis_x(kRect, 24000.0 / 1023.0), 1e-3f);
  EXPECT_NEAR(curve.points[851].x, axis_x(kRect, 852.0 * 24000.0 / 1023.0), 1e-3f);
  EXPECT_EQ(curve.points.back().x, kRect.right);
  EXPECT_NEAR(curve.points.back().y, db_y(kRect, 0.0), 1e-3f);
}

// A display spectrum of a pure tone: 1,024 values from 0 Hz to Nyquist with a narrow peak
// around `tone_hz`, so the value nearest the tone is the highest.
std::vector<float> tone_spectrum(double tone_hz, double nyquist) {
  std::vector<float> db(1024);
  const double spacing = nyquist / 1023.0;
  for (std::size_t i = 0; i < db.size(); ++i) {
    const double f = static_cast<double>(i) * spacing;
    const double d = (f - tone_hz) / spacing;
    db[i] = static_cast<float>(-120.0 + 110.0 * std::exp(-d * d));
  }
  return db;
}

class ToneAtSampleRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ToneAtSampleRate, OneKilohertzPeaksAtTheOneKilohertzGridLine) {
  const std::uint32_t rate = GetParam();
  const double nyquist = rate / 2.0;
  const auto db = tone_spectrum(1000.0, nyquist);
  const Rect r{0.0f, 0.0f, 1000.0f, 230.0f};
  const float grid_x = axis_x(r, 1000.0);
  // Values are spaced nyquist / 1023 apart; the nearest lies within half a spacing.
  const float tolerance = axis_x(r, 1000.0 + nyquist / 2046.0) - grid_x + 0.01f;

  RecordingPainter painter;
  paint_spectrum(painter, r, db, -140.0f, 20.0f, rate);
  const auto& points = curve_of(painter).points;
  const auto peak =
      std::min_element(points.begin(), points.end(), [](Vec2 a, Vec2 b) { return a.y < b.y; });
  EXPECT_NEAR(peak->x, grid_x, tolerance);
  EXPECT_LT(tolerance, 3.5f);

  // The same values taken as 0 - 20 kHz land far from the line (833 Hz at 48 kHz).
  RecordingPainter unmapped;
  paint_spectrum(unmapped, r, db, -140.0f, 20.0f, 0);
  const auto& wrong = curve_of(unmapped).points;
  const auto wrong_peak =
      std::min_element(wrong.begin(), wrong.end(), [](Vec2 a, Vec2 b) { return a.y < b.y; });
  EXPECT_GT(std::fabs(wrong_peak->x - grid_x), 10.0f);
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneAtSampleRate, ::testing::Values(44100u, 48000u, 96000u));

}  // namespace
}  // namespace velarion::ui
