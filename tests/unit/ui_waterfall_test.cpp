// GCC 12 flags the moves of paint::Call variants inside a growing std::vector as
// maybe-uninitialized, a known false positive at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "recording_painter.hpp"
#include "ui/painter.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waterfall.hpp"
#include "ui/waterfall_reference.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using testing::RecordingPainter;
namespace paint = testing::paint;
using paint::Call;
using Rows = std::vector<std::vector<float>>;

constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float axis_x(const Rect& r, double f) {
  const double t = std::clamp(std::log10(f / 20.0) / 3.0, 0.0, 1.0);
  return static_cast<float>(r.left + t * (r.right - r.left));
}

class FakeUploader final : public TextureUploader {
 public:
  TextureId upload(const RgbaImage& image) override {
    ++uploads;
    last_width = image.width;
    last_height = image.height;
    return 100 + uploads;
  }
  int uploads = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
};

std::string pixel_text(Rgba c) {
  std::string text = "(";
  for (const std::uint8_t channel : {c.r, c.g, c.b}) {
    text += std::to_string(channel);
    text += ',';
  }
  text += std::to_string(c.a);
  text += ')';
  return text;
}

// Compares the whole image against `want(x, y)`, reporting the first few differences.
template <typename Want>
void expect_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height, Want want) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  ASSERT_EQ(image.pixels.size(), std::size_t{width} * height);
  int reported = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba got = image.pixel(x, y);
      const Rgba expected = want(x, y);
      if (got != expected && reported++ < 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << pixel_text(got) << ", want "
                      << pixel_text(expected);
      }
    }
  }
}

TEST(WaterfallColour, CurvesClampNaNAndAlpha) {
  const struct {
    float db;
    Rgba colour;
  } cases[] = {
      {-140.0f, {0, 0, 0, 235}},     {-500.0f, {0, 0, 0, 235}},
      {-60.0f, {146, 110, 22, 235}},  // t = 0.5
      {0.0f, {229, 192, 62, 235}},    // t = 0.875
      {20.0f, {255, 220, 80, 235}},  {400.0f, {255, 220, 80, 235}},
      {kNaN, {0, 0, 0, 235}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waterfall_colour(c.db, -140.0f, 20.0f), c.colour) << "db = " << c.db;
  }
}

TEST(WaterfallColour, PackedPixelsAreBlueGreenRedAlphaInMemory) {
  // The texture is uploaded as GL_BGRA bytes; another order would swap red and blue on screen.
  const Rgba colour{229, 192, 62, 235};
  const std::uint32_t packed = pack(colour);
  unsigned char bytes[4];
  std::memcpy(bytes, &packed, sizeof bytes);
  EXPECT_EQ(bytes[0], 62);
  EXPECT_EQ(bytes[1], 192);
  EXPECT_EQ(bytes[2], 229);
  EXPECT_EQ(bytes[3], 235);
  EXPECT_EQ(unpack(packed), colour);
}

TEST(WaterfallColour, LookupTableMatchesTheCurvesEverywhere) {
  // Around every point where a channel steps up (found here in double precision), every
  // float within 3,000 ulps, and a stride through all of 0 .. 1.
  std::vector<float> steps;
  for (int k = 1; k <= 255; ++k) steps.push_back(static_cast<float>(std::pow(k / 255.0, 1.25)));
  for (int k = 1; k <= 220; ++k) steps.push_back(static_cast<float>(k / 220.0));
  for (int k = 1; k <= 80; ++k) steps.push_back(static_cast<float>(std::pow(k / 80.0, 1 / 1.8)));
  std::size_t checked = 0;
  auto check = [&checked](float t) {
    ++checked;
    const Rgba direct = cell_colour(t);
    const Rgba table = cell_colour_lookup(t);
    if (direct != table) {
      ADD_FAILURE() << "t = " << t << " (bits " << std::bit_cast<std::uint32_t>(t) << "): table "
                    << pixel_text(table) << ", direct " << pixel_text(direct);
      return false;
    }
    return true;
  };
  for (const float s : steps) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (std::uint32_t b = bits - 3000; b <= bits + 3000; ++b) {
      if (!check(std::bit_cast<float>(b))) return;
    }
  }
  const auto one = std::bit_cast<std::uint32_t>(1.0f);
  for (std::uint32_t b = 0; b <= one; b += 1021) {
    if (!check(std::bit_cast<float>(b))) return;
  }
  for (const float t : {0.0f, -0.0f, 1.0f, kNaN, std::numeric_limits<float>::denorm_min()}) {
    if (!check(t)) return;
  }
  EXPECT_GT(checked, 3'000'000u);
}

TEST(Waterfall, NoRowsPaintsBackgroundBorderTwentyEightLinesAndTenLabels) {
  const Rect r{4.0f, 8.0f, 1004.0f, 248.0f};
  RecordingPainter painter;
  WaterfallView view;
  FakeUploader uploader;
  paint_waterfall(painter, r, {}, -140.0f, 20.0f, 48000, view, uploader);

  std::vector<Call> want{paint::RectFilled{r, kPlotBackground},
                         paint::RectOutline{r, 1.0f, Rgba::gray(110)}};
  const struct {
    double f;
    const char* label;
  } ticks[] = {{20, "20"},   {30, ""},   {40, ""},       {50, "50"},    {60, ""},   {70, ""},
               {80, ""},     {90, ""},   {100, "100"},   {200, "200"},  {300, ""},  {400, ""},
               {500, "500"}, {600, ""},  {700, ""},      {800, ""},     {900, ""},  {1000, "1k"},
               {2000, "2k"}, {3000, ""}, {4000, ""},     {5000, "5k"},  {6000, ""}, {7000, ""},
               {8000, ""},   {9000, ""}, {10000, "10k"}, {20000, "20k"}};
  // All lines first; the labels, which all have room here, go over them on their plates (20k
  // and 20 moved in from the edges), every plate before the texts.
  for (const auto& t : ticks) {
    const float x = axis_x(r, t.f);
    want.push_back(paint::Line{{x, r.top}, {x, r.bottom}, 0.7f, Rgba::gray(40)});
  }
  std::vector<Call> texts;
  for (const auto& t : ticks) {
    if (*t.label == '\0') continue;
    const float width = 0.6f * 10.0f * static_cast<float>(std::string(t.label).size());
    const float x = std::clamp(axis_x(r, t.f) + 2.0f, r.left + 1.0f + kPlatePadX,
                               r.right - 1.0f - kPlatePadX - width);
    const float y = r.bottom - 14.0f;
    want.push_back(paint::RectFilled{
        {x - kPlatePadX, y - kPlatePadY, x + width + kPlatePadX, y + 10.0f + kPlatePadY},
        kLabelPlate});
    texts.push_back(paint::Text{{x, y}, 10.0f, {220, 220, 220, 255}, t.label});
  }
  want.insert(want.end(), texts.begin(), texts.end());
  ASSERT_EQ(painter.calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(paint::approx_equal(painter.calls[i], want[i], 1e-3f))
        << i << ": " << paint::to_string(painter.calls[i]) << " want " << paint::to_string(want[i]);
  }
  EXPECT_EQ(uploader.uploads, 0);
}

// Worked by hand for a 300 x 240 plot at (10, 5) and the 0 - 20 kHz mapping: four values
// stand for 0 Hz (not drawn), 6,667 Hz (x 252.29 .. 282.39 from the left: columns
// 252 .. 281), 13,333 Hz (282.39 to the right edge: columns 282 .. 299) and 20 kHz (a cell
// right of the plot).
TEST(WaterfallRaster, OneRowFillsTheWholeHeight) {
  const Rect r{10.0f, 5.0f, 310.0f, 245.0f};
  const Rows rows{{20.0f, -60.0f, 0.0f, 20.0f}};
  const RgbaImage image = rasterize_waterfall(r, rows, -140.0f, 20.0f, 0);
  expect_image(image, 300, 240, [](std::uint32_t x, std::uint32_t) -> Rgba {
    if (x < 252) return kTransparent;
    if (x < 282) return {146, 110, 22, 235};
    return {229, 192, 62, 235};
  });
}

// Three values at 0, 10 and 20 kHz: only the 10 kHz one is drawn, from 0.8997 of the width
// to the right edge (columns 180 .. 199 of 200).
constexpr std::uint32_t kTenKilohertzColumn = 180;

Rgba level_colour(float db) {
  return waterfall_colour(db, -140.0f, 20.0f);
}

TEST(WaterfallRaster, OneHundredEightyRowsAreTwoTexelsHighAndLaterRowsWin) {
  const Rect r{0.0f, 0.0f, 200.0f, 240.0f};
  Rows rows(180);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = {0.0f, -140.0f + static_cast<float>(i), 0.0f};
  }
  const RgbaImage image = rasterize_waterfall(r, rows, -140.0f, 20.0f, 0);
  // Row i starts at 4i/3 and is 2 high, so texel row y (centre y + 0.5) shows the last row
  // starting at or above its centre: floor((y + 0.5) * 3 / 4).
  expect_image(image, 200, 240, [&](std::uint32_t x, std::uint32_t y) -> Rgba {
    if (x < kTenKilohertzColumn) return kTransparent;
    const auto owner = static_cast<std::size_t>((y + 0.5) * 0.75);
    return level_colour(rows[owner][1]);
  });
}

TEST(WaterfallRaster, ARowBandCoversExactlyTwoTexelRows) {
  // Only row 90 of 180 has values: it starts at 120.0 and covers texel rows 120 and 121.
  const Rect r{0.0f, 0.0f, 200.0f, 240.0f};
  Rows rows(180);
  rows[90] = {0.0f, 20.0f, 0.0f};
  const RgbaImage image = rasterize_waterfall(r, rows, -140.0f, 20.0f, 0);
  expect_image(image, 200, 240, [](std::uint32_t x, std::uint32_t y) -> Rgba {
    if (x >= kTenKilohertzColumn && (y == 120 || y == 121)) return {255, 220, 80, 235};
    return kTransparent;
  });
}

TEST(WaterfallRaster, ATexelCentreOnABandEdgeBelongsToTheBandStartingThere) {
  // Two rows in 3 points: row 1 starts at 1.5, the centre of texel row 1, and takes it.
  const Rect r{0.0f, 0.0f, 200.0f, 3.0f};
  const Rows rows{{0.0f, -60.0f, 0.0f}, {0.0f, 20.0f, 0.0f}};
  expect_image(rasterize_waterfall(r, rows, -140.0f, 20.0f, 0), 200, 3,
               [](std::uint32_t x, std::uint32_t y) -> Rgba {
                 if (x < kTenKilohertzColumn) return kTransparent;
                 return y == 0 ? level_colour(-60.0f) : level_colour(20.0f);
               });
}

TEST(WaterfallRaster, SingleValueRowsDrawNothing) {
  const Rect r{0.0f, 0.0f, 200.0f, 240.0f};
  for (const std::size_t count : {1u, 180u}) {
    const Rows rows(count, std::vector<float>{20.0f});
    const RgbaImage image = rasterize_waterfall(r, rows, -140.0f, 20.0f, 0);
    expect_image(image, 200, 240, [](std::uint32_t, std::uint32_t) { return kTransparent; });
  }
}

TEST(WaterfallRaster, NaNIsOpaqueBlackAndLevelsSaturate) {
  const Rect r{0.0f, 0.0f, 200.0f, 240.0f};
  const Rows rows{{0.0f, kNaN, 0.0f}, {0.0f, 60.0f, 0.0f}, {0.0f, -300.0f, 0.0f}};
  const RgbaImage image = rasterize_waterfall(r, rows, -140.0f, 20.0f, 0);
  expect_image(image, 200, 240, [](std::uint32_t x, std::uint32_t y) -> Rgba {
    if (x < kTenKilohertzColumn) return kTransparent;
    if (y >= 80 && y < 160) return {255, 220, 80, 235};
    return {0, 0, 0, 235};
  });
}

TEST(WaterfallRaster, NarrowCellsAreOneTexelWideAndTheLaterValueWins) {
  // 2,001 values over 0 - 20 kHz are 10 Hz apart: above ~1.4 kHz several share a texel.
  // Value j gets level j / 2000 * 160 - 140, so the colour tells which value won.
  const Rect r{0.0f, 0.0f, 90.0f, 10.0f};
  std::vector<float> row(2001);
  for (std::size_t j = 0; j < row.size(); ++j) {
    row[j] = static_cast<float>(j) / 2000.0f * 160.0f - 140.0f;
  }
  const RgbaImage image = rasterize_waterfall(r, Rows{row}, -140.0f, 20.0f, 0);
  // Independent owner search in double precision: the last value whose cell
  // [x0, max(x1, x0 + 1)) contains the texel centre. The float edges are within ~1e-5 of
  // these; a centre closer than 1e-4 to an edge would be ambiguous, and none is (0.00078).
  std::vector<int> owner(90, -1);
  double closest_edge = 1.0;
  for (std::size_t j = 2; j < row.size(); ++j) {
    const double f0 = j * 10.0;
    const double x0 = 90.0 * std::log10(f0 / 20.0) / 3.0;
    const double x1 = j + 1 < row.size() ? 90.0 * std::log10((f0 + 10.0) / 20.0) / 3.0 : x0;
    const double end = std::max(x1, x0 + 1.0);
    for (int c = 0; c < 90; ++c) {
      const double centre = c + 0.5;
      closest_edge = std::min({closest_edge, std::fabs(centre - x0), std::fabs(centre - end)});
      if (centre >= x0 && centre < end) owner[c] = static_cast<int>(j);
    }
  }
  ASSERT_GT(closest_edge, 1e-4);
  for (int c = 0; c < 90; ++c) ASSERT_GE(owner[c], 2) << c;
  expect_image(image, 90, 10, [&](std::uint32_t x, std::uint32_t) {
    return level_colour(row[static_cast<std::size_t>(owner[x])]);
  });
}

// Rasterises the per-cell rectangles of the reference painter by the same texel-centre rule,
// clipped to the plot, so the optimised raster can be compared on arbitrary inputs.
RgbaImage raster_of_reference_cells(const Rect& r, const Rows& rows, float floor_db,
                                    float ceiling_db, std::uint32_t rate) {
  RecordingPainter painter;
  paint_waterfall_cells_reference(painter, r, rows, floor_db, ceiling_db, rate);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(std::ceil(r.width()));
  image.height = static_cast<std::uint32_t>(std::ceil(r.height()));
  image.pixels.assign(std::size_t{image.width} * image.height, 0u);
  // The cells are the filled rectangles after the background (grid lines and labels on their
  // plates, as many as fit, come between).
  bool background = true;
  for (const Call& call : painter.calls) {
    const auto* filled = std::get_if<paint::RectFilled>(&call);
    if (filled == nullptr || filled->colour == kLabelPlate) continue;
    if (std::exchange(background, false)) continue;
    const paint::RectFilled& cell = *filled;
    const std::uint32_t packed = pack(cell.colour);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      const float cy = r.top + (static_cast<float>(y) + 0.5f);
      if (!(cy >= cell.rect.top && cy < cell.rect.bottom && cy < r.bottom)) continue;
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const float cx = r.left + (static_cast<float>(x) + 0.5f);
        if (cx >= cell.rect.left && cx < cell.rect.right && cx < r.right) {
          image.pixels[std::size_t{y} * image.width + x] = packed;
        }
      }
    }
  }
  return image;
}

struct ReferenceCase {
  const char* name;
  Rect rect;
  std::size_t rows;
  std::uint32_t rate;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

class WaterfallAgainstCells : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(WaterfallAgainstCells, ImageEqualsTheRasterisedCellRectangles) {
  const ReferenceCase& c = GetParam();
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> level(-170.0f, 40.0f);
  std::uniform_int_distribution<int> length(0, 300);
  Rows rows(c.rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Mostly one length, as the worker publishes them, with a few empty and odd rows.
    const std::size_t n = i % 7 == 3 ? static_cast<std::size_t>(length(rng)) : 257;
    rows[i].resize(n);
    for (float& v : rows[i]) v = level(rng);
    if (n > 10) rows[i][n / 3] = kNaN;
  }
  const RgbaImage want = raster_of_reference_cells(c.rect, rows, -140.0f, 20.0f, c.rate);
  const RgbaImage got = rasterize_waterfall(c.rect, rows, -140.0f, 20.0f, c.rate);
  expect_image(got, want.width, want.height,
               [&](std::uint32_t x, std::uint32_t y) { return want.pixel(x, y); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaterfallAgainstCells,
    ::testing::Values(ReferenceCase{"r180_44k", {0.0f, 0.0f, 320.0f, 240.0f}, 180, 44100},
                      ReferenceCase{"r7_fractional_48k", {3.25f, 7.5f, 203.75f, 247.5f}, 7, 48000},
                      ReferenceCase{"r300_96k", {10.0f, 20.0f, 250.0f, 260.0f}, 300, 96000},
                      ReferenceCase{"r33_8k", {0.0f, 0.0f, 150.0f, 240.0f}, 33, 8000},
                      ReferenceCase{"r50_unknown", {1.0f, 2.0f, 129.4f, 242.0f}, 50, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class ToneAtSampleRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ToneAtSampleRate, OneKilohertzColumnIsAtTheOneKilohertzGridLine) {
  const std::uint32_t rate = GetParam();
  const double nyquist = rate / 2.0;
  const double spacing = nyquist / 1023.0;
  std::vector<float> row(1024);
  for (std::size_t j = 0; j < row.size(); ++j) {
    const double d = (static_cast<double>(j) * spacing - 1000.0) / spacing;
    row[j] = static_cast<float>(-120.0 + 110.0 * std::exp(-d * d));
  }
  const Rect r{0.0f, 0.0f, 1000.0f, 240.0f};
  const RgbaImage image = rasterize_waterfall(r, Rows(180, row), -140.0f, 20.0f, rate);
  std::uint32_t brightest = 0;
  for (std::uint32_t x = 1; x < image.width; ++x) {
    if (image.pixel(x, 100).g > image.pixel(brightest, 100).g) brightest = x;
  }
  // The loudest value's cell starts at its frequency, within half a value spacing of 1 kHz.
  const float grid_x = axis_x(r, 1000.0);
  const float half_spacing = axis_x(r, 1000.0 + spacing / 2.0) - grid_x;
  EXPECT_NEAR(static_cast<float>(brightest) + 0.5f, grid_x, half_spacing + 1.0f);
  EXPECT_LT(half_spacing, 3.5f);
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneAtSampleRate, ::testing::Values(44100u, 48000u, 96000u));

TEST(WaterfallRaster, ValuesAboveTwentyKilohertzAreNotDrawnAndTheBandEndsAtTheRightEdge) {
  // At 96 kHz, 5 values stand for 0, 12, 24, 36 and 48 kHz: the 12 kHz cell runs to the
  // right edge, nothing else is drawn.
  const Rect r{0.0f, 0.0f, 300.0f, 10.0f};
  const Rows rows{{20.0f, -60.0f, 20.0f, 20.0f, 20.0f}};
  const std::uint32_t first = static_cast<std::uint32_t>(std::ceil(axis_x(r, 12000.0) - 0.5));
  expect_image(rasterize_waterfall(r, rows, -140.0f, 20.0f, 96000), 300, 10,
               [&](std::uint32_t x, std::uint32_t) {
                 return x >= first ? level_colour(-60.0f) : kTransparent;
               });
}

TEST(WaterfallRaster, BelowTwentyKilohertzNothingIsDrawnAboveNyquist) {
  // At 8 kHz the last value (4 kHz) is one texel wide; the axis above stays transparent.
  const Rect r{0.0f, 0.0f, 300.0f, 10.0f};
  const Rows rows{{20.0f, -60.0f, 0.0f}};  // 0, 2 and 4 kHz
  const auto x2k = static_cast<std::uint32_t>(std::ceil(axis_x(r, 2000.0) - 0.5));
  const auto x4k = static_cast<std::uint32_t>(std::ceil(axis_x(r, 4000.0) - 0.5));
  expect_image(rasterize_waterfall(r, rows, -140.0f, 20.0f, 8000), 300, 10,
               [&](std::uint32_t x, std::uint32_t) {
                 if (x >= x2k && x < x4k) return level_colour(-60.0f);
                 if (x == x4k) return level_colour(0.0f);
                 return kTransparent;
               });
}

TEST(WaterfallView, DrawsOneImageOverTheGridAndUploadsOnlyWhenSomethingChanged) {
  const Rect r{4.0f, 8.0f, 503.5f, 248.0f};  // 499.5 wide: a 500-texel image
  Rows rows(3, std::vector<float>(64, -50.0f));
  WaterfallView view;
  FakeUploader uploader;
  // Background, frame, 28 lines, 10 labels each on a plate.
  constexpr std::size_t kGridCalls = 2 + 28 + 10 + 10;
  const auto paint_once = [&](const Rect& rect, float floor_db, std::uint32_t rate) {
    RecordingPainter painter;
    paint_waterfall(painter, rect, rows, floor_db, 20.0f, rate, view, uploader);
    return painter.calls;
  };

  // The image goes over the grid lines, under the labels.
  constexpr std::size_t kImageAt = 2 + 28;
  auto calls = paint_once(r, -140.0f, 48000);
  ASSERT_EQ(calls.size(), kGridCalls + 1);
  EXPECT_TRUE(std::holds_alternative<paint::Line>(calls[2]));
  EXPECT_TRUE(std::holds_alternative<paint::Text>(calls.back()));
  EXPECT_EQ(std::get<paint::Image>(calls[kImageAt]),
            (paint::Image{{4.0f, 8.0f, 504.0f, 248.0f}, 101}));
  EXPECT_EQ(uploader.uploads, 1);
  EXPECT_EQ(uploader.last_width, 500u);
  EXPECT_EQ(uploader.last_height, 240u);

  // Unchanged: the same texture, no upload.
  calls = paint_once(r, -140.0f, 48000);
  EXPECT_EQ(std::get<paint::Image>(calls[kImageAt]).texture, 101u);
  EXPECT_EQ(uploader.uploads, 1);

  // One value, the range, the rate, the size, or a lost texture each cause one upload.
  rows[1][10] = -49.0f;
  paint_once(r, -140.0f, 48000);
  EXPECT_EQ(uploader.uploads, 2);
  paint_once(r, -120.0f, 48000);
  EXPECT_EQ(uploader.uploads, 3);
  paint_once(r, -120.0f, 44100);
  EXPECT_EQ(uploader.uploads, 4);
  const Rect wider{4.0f, 8.0f, 704.0f, 248.0f};
  calls = paint_once(wider, -120.0f, 44100);
  EXPECT_EQ(uploader.uploads, 5);
  EXPECT_EQ(uploader.last_width, 700u);
  EXPECT_EQ(std::get<paint::Image>(calls[kImageAt]),
            (paint::Image{{4.0f, 8.0f, 704.0f, 248.0f}, 105}));
  paint_once(wider, -120.0f, 44100);
  EXPECT_EQ(uploader.uploads, 5);
  view.invalidate_texture();
  paint_once(wider, -120.0f, 44100);
  EXPECT_EQ(uploader.uploads, 6);
  // A new row appended (the usual scroll) changes the image too.
  rows.push_back(std::vector<float>(64, -10.0f));
  paint_once(wider, -120.0f, 44100);
  EXPECT_EQ(uploader.uploads, 7);
  EXPECT_EQ(view.raster().image().pixel(699, 239), waterfall_colour(-10.0f, -120.0f, 20.0f));
}

}  // namespace
}  // namespace velarion::ui
