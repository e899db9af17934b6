// GCC 12 flags the moves of paint::Call variants inside a growing std::vector as
// maybe-uninitialized, a known false positive at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_painter.hpp"
#include "ui/painter.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using testing::RecordingPainter;
namespace paint = testing::paint;
using paint::Call;

constexpr Rgba kLabel{220, 220, 220, 255};
constexpr Rgba kColumn{173, 216, 230, 255};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void expect_calls(const std::vector<Call>& actual, const std::vector<Call>& expected,
                  float tolerance = 1e-3f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(paint::approx_equal(actual[i], expected[i], tolerance))
        << "call " << i << ": got " << paint::to_string(actual[i]) << ", want "
        << paint::to_string(expected[i]);
  }
}

// Background and the amplitude grid, with the level lines at the given heights; the labels
// come after all lines (the time grid's lines go in between, when there is one).
std::vector<Call> background_and_amplitude_lines(const Rect& r, const float (&y)[5]) {
  return {
      paint::RectFilled{r, kPlotBackground},
      paint::RectOutline{r, 1.0f, Rgba::gray(110)},
      paint::Line{{r.left, y[0]}, {r.right, y[0]}, 0.7f, Rgba::gray(45)},
      paint::Line{{r.left, y[1]}, {r.right, y[1]}, 0.7f, Rgba::gray(45)},
      paint::Line{{r.left, y[2]}, {r.right, y[2]}, 1.1f, Rgba::gray(90)},
      paint::Line{{r.left, y[3]}, {r.right, y[3]}, 0.7f, Rgba::gray(45)},
      paint::Line{{r.left, y[4]}, {r.right, y[4]}, 0.7f, Rgba::gray(45)},
  };
}

// Labels as PlotLabels paints them: every plate first, then the texts, in the same order.
void append_labels(std::vector<Call>& calls, const std::vector<paint::Text>& texts) {
  for (const paint::Text& t : texts) {
    const float width = 0.6f * t.size * static_cast<float>(t.text.size());
    calls.push_back(paint::RectFilled{{t.pos.x - kPlatePadX, t.pos.y - kPlatePadY,
                                       t.pos.x + width + kPlatePadX, t.pos.y + t.size + kPlatePadY},
                                      kLabelPlate});
  }
  calls.insert(calls.end(), texts.begin(), texts.end());
}

// The amplitude labels at (left + 4, y - 9), kept inside the frame with their plates: +1.0
// just under the top edge, -1.0 just above the bottom one.
std::vector<paint::Text> amplitude_labels(const Rect& r, const float (&y)[5]) {
  const char* texts[] = {"-1.0", "-0.5", "+0.0", "+0.5", "+1.0"};
  std::vector<paint::Text> out;
  for (int i = 0; i < 5; ++i) {
    const float top =
        std::clamp(y[i] - 9.0f, r.top + 1.0f + kPlatePadY, r.bottom - 1.0f - kPlatePadY - 10.0f);
    out.push_back(paint::Text{{r.left + 4.0f, top}, 10.0f, kLabel, texts[i]});
  }
  return out;
}

void append_amplitude_labels(std::vector<Call>& calls, const Rect& r, const float (&y)[5]) {
  append_labels(calls, amplitude_labels(r, y));
}

// The min/max columns: the light blue strokes.
std::vector<Call> columns_of(const std::vector<Call>& calls) {
  std::vector<Call> out;
  for (const Call& c : calls) {
    const auto* line = std::get_if<paint::Line>(&c);
    if (line != nullptr && line->colour == kColumn) out.push_back(c);
  }
  return out;
}

TEST(PlotBackground, FillsOpaqueNearBlackAndOutlinesInGray110) {
  RecordingPainter painter;
  const Rect r{3.0f, 4.0f, 503.0f, 164.0f};
  paint_plot_background(painter, r);
  expect_calls(
      painter.calls,
      {paint::RectFilled{r, kPlotBackground}, paint::RectOutline{r, 1.0f, Rgba::gray(110)}}, 0.0f);
}

TEST(Waveform, NoSamplesPaintsBackgroundAndAmplitudeGridOnly) {
  RecordingPainter painter;
  const Rect r{10.0f, 20.0f, 1010.0f, 180.0f};
  paint_waveform(painter, r, {});
  // -1 on the bottom edge, 0 in the middle, +1 on the top edge.
  const float y[5] = {180.0f, 140.0f, 100.0f, 60.0f, 20.0f};
  auto expected = background_and_amplitude_lines(r, y);
  append_amplitude_labels(expected, r, y);
  expect_calls(painter.calls, expected);
}

TEST(Waveform, TimeGridInTenthsThenOneColumnPerChunk) {
  RecordingPainter painter;
  const Rect r{10.0f, 20.0f, 1010.0f, 180.0f};
  // Exactly representable samples: 0.0 lies on the middle line, +1.0 on the top edge and 2.0
  // above the plot.
  const std::vector<float> samples{0.0f, 1.0f, 2.0f, -1.0f, -0.5f};
  paint_waveform(painter, r, samples);
  const float y[5] = {180.0f, 140.0f, 100.0f, 60.0f, 20.0f};
  auto expected = background_and_amplitude_lines(r, y);
  for (int i = 0; i < 10; ++i) {
    const float x = 10.0f + 100.0f * static_cast<float>(i);
    expected.push_back(paint::Line{{x, 20.0f}, {x, 180.0f}, 0.7f, Rgba::gray(35)});
  }
  // Five samples in 1,000 pixels: chunk 1, one zero-length segment per sample.
  const float ys[] = {100.0f, 20.0f, -60.0f, 180.0f, 140.0f};
  for (int i = 0; i < 5; ++i) {
    const float x = 10.0f + static_cast<float>(i);
    expected.push_back(paint::Line{{x, ys[i]}, {x, ys[i]}, 1.0f, kColumn});
  }
  // The labels over the columns, so the signal cannot hide them. 0% would share the top-left
  // corner with +1.0 and yields to it.
  auto labels = amplitude_labels(r, y);
  for (int i = 1; i < 10; ++i) {
    const float x = 10.0f + 100.0f * static_cast<float>(i);
    labels.push_back(
        paint::Text{{x + 2.0f, 22.0f}, 9.0f, Rgba::gray(180), std::to_string(i * 10) + "%"});
  }
  append_labels(expected, labels);
  expect_calls(painter.calls, expected);
}

struct ChunkCase {
  const char* name;
  float width;
  std::size_t samples;
  std::size_t chunk;
  std::size_t columns;
};
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name;
}

class WaveformChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(WaveformChunks, ColumnsCoverConsecutiveChunksFromTheLeftEdge) {
  const ChunkCase& c = GetParam();
  const Rect r{7.0f, 0.0f, 7.0f + c.width, 160.0f};
  std::vector<float> samples(c.samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Deterministic values spread over -0.9 .. 0.9 so every chunk has its own min and max.
    samples[i] = static_cast<float>((i * 7919) % 1801) / 1000.0f - 0.9f;
  }
  RecordingPainter painter;
  paint_waveform(painter, r, samples);
  // The columns come in one run after the grid, and only the labels that fit follow them.
  const std::vector<Call> columns = columns_of(painter.calls);
  ASSERT_EQ(columns.size(), c.columns);
  std::size_t labels_after = 0;
  while (
      labels_after < painter.calls.size() &&
      std::holds_alternative<paint::Text>(painter.calls[painter.calls.size() - 1 - labels_after])) {
    ++labels_after;
  }
  // Each label's plate comes before all the texts.
  ASSERT_GE(painter.calls.size(), 2 * labels_after + c.columns);
  const std::size_t first_column = painter.calls.size() - 2 * labels_after - c.columns;
  EXPECT_TRUE(paint::approx_equal(painter.calls[first_column], columns.front(), 0.0f));
  EXPECT_TRUE(
      paint::approx_equal(painter.calls[first_column + c.columns - 1], columns.back(), 0.0f));
  EXPECT_GE(labels_after, 1u);
  for (std::size_t col = 0; col < c.columns; ++col) {
    const std::size_t begin = col * c.chunk;
    const std::size_t end = std::min(begin + c.chunk, samples.size());
    float lo = samples[begin];
    float hi = samples[begin];
    for (std::size_t k = begin; k < end; ++k) {
      lo = std::min(lo, samples[k]);
      hi = std::max(hi, samples[k]);
    }
    const float x = 7.0f + static_cast<float>(col);
    const float y_lo = 160.0f - (lo + 1.0f) * 80.0f;
    const float y_hi = 160.0f - (hi + 1.0f) * 80.0f;
    const Call want = paint::Line{{x, y_lo}, {x, y_hi}, 1.0f, kColumn};
    ASSERT_TRUE(paint::approx_equal(columns[col], want, 1e-3f))
        << "column " << col << ": " << paint::to_string(columns[col]) << " want "
        << paint::to_string(want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveformChunks,
    ::testing::Values(
        // 4,096 samples over 1,000 pixels: 1,024 columns, the last 24 right of the plot.
        ChunkCase{"w1000_n4096", 1000.0f, 4096, 4, 1024},
        // Wider than the samples: one sample per column.
        ChunkCase{"w5000_n4096", 5000.0f, 4096, 1, 4096},
        // 999.7 points count as 999 pixels: 2,997 / 999 = 3 (1,000 pixels would give 2).
        ChunkCase{"w999_7_n2997", 999.7f, 2997, 3, 999},
        // The remainder forms a last, shorter chunk.
        ChunkCase{"w1000_n4097", 1000.0f, 4097, 4, 1025},
        // A plot narrower than one point still counts as one pixel.
        ChunkCase{"w0_5_n10", 0.5f, 10, 10, 1}, ChunkCase{"w1000_n1", 1000.0f, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Waveform, NaNLosesAgainstNumbersAndAllNaNChunkGivesNoFiniteEnds) {
  // Plot 2 pixels wide with 8 samples: chunks of 4.
  const Rect r{0.0f, 0.0f, 2.0f, 160.0f};
  const std::vector<float> samples{kNaN, 0.5f, -0.25f, kNaN, kNaN, kNaN, kNaN, kNaN};
  RecordingPainter painter;
  paint_waveform(painter, r, samples);
  expect_calls(columns_of(painter.calls),
               {paint::Line{{0.0f, 100.0f}, {0.0f, 40.0f}, 1.0f, kColumn},
                paint::Line{{1.0f, kNaN}, {1.0f, kNaN}, 1.0f, kColumn}});
}

}  // namespace
}  // namespace velarion::ui
