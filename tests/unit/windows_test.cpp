#include "dsp/windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velarion::dsp::bessel_i0;
using velarion::dsp::build_window;
using velarion::dsp::WindowKind;

TEST(WindowKindTest, AllListsTheSixKindsInComboOrderWithTheirNames) {
  struct Row {
    WindowKind::Value value;
    int number;
    std::string_view name;
  };
  const Row rows[] = {
      {WindowKind::Rectangular, 0, "Rectangular"},
      {WindowKind::Hann, 1, "Hann"},
      {WindowKind::Hamming, 2, "Hamming"},
      {WindowKind::Blackman, 3, "Blackman"},
      {WindowKind::BlackmanHarris, 4, "Blackman-Harris"},
      {WindowKind::Kaiser, 5, "Kaiser"},
  };
  const auto all = WindowKind::all();
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i], rows[i].value);
    EXPECT_EQ(static_cast<int>(all[i]), rows[i].number);
    EXPECT_EQ(all[i].display_name(), rows[i].name);
  }
  static_assert(sizeof(WindowKind) == 1);
  EXPECT_EQ(WindowKind(WindowKind::Kaiser), WindowKind::Kaiser);
  EXPECT_NE(WindowKind(WindowKind::Hann), WindowKind::Hamming);
}

TEST(BuildWindowTest, ShorterThanTwoIsAllOnesForEveryKind) {
  for (const WindowKind kind : WindowKind::all()) {
    SCOPED_TRACE(kind.display_name());
    EXPECT_TRUE(build_window(kind, 0).empty());
    EXPECT_EQ(build_window(kind, 1), std::vector<float>{1.0F});
  }
}

// End value (n = 2 gives it twice), and the peak in the middle of an odd-length window.
struct ShapeCase {
  WindowKind::Value kind;
  float end;
  float end_tolerance;
  float middle;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << WindowKind(c.kind).display_name();
}

class WindowShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WindowShapeTest, LengthTwoGivesTheEndValueTwice) {
  const ShapeCase& c = GetParam();
  const std::vector<float> w = build_window(c.kind, 2);
  ASSERT_EQ(w.size(), 2U);
  EXPECT_NEAR(w[0], c.end, c.end_tolerance);
  EXPECT_EQ(w[0], w[1]);
}

TEST_P(WindowShapeTest, OddLengthsAreSymmetricWithThePeakInTheMiddle) {
  const ShapeCase& c = GetParam();
  for (const std::size_t n : {3U, 5U, 513U, 4097U}) {
    SCOPED_TRACE(n);
    const std::vector<float> w = build_window(c.kind, n);
    ASSERT_EQ(w.size(), n);
    EXPECT_NEAR(w.front(), c.end, c.end_tolerance);
    EXPECT_FLOAT_EQ(w.front(), w.back());
    EXPECT_NEAR(w[n / 2], c.middle, 1e-6F);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(w[i], w[n - 1 - i], 1e-6F) << "i=" << i;
      EXPECT_LE(w[i], w[n / 2] + 1e-6F) << "i=" << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, WindowShapeTest,
                         ::testing::Values(ShapeCase{WindowKind::Rectangular, 1.0F, 0.0F, 1.0F},
                                           ShapeCase{WindowKind::Hann, 0.0F, 0.0F, 1.0F},
                                           ShapeCase{WindowKind::Hamming, 0.08F, 1e-6F, 1.0F},
                                           // 0.42 - 0.5 + 0.08 does not cancel exactly in float.
                                           ShapeCase{WindowKind::Blackman, -1.5e-8F, 0.1e-8F, 1.0F},
                                           ShapeCase{WindowKind::BlackmanHarris, 0.00006F, 1e-7F,
                                                     1.0F},
                                           ShapeCase{WindowKind::Kaiser, 0.0013325F, 1e-7F, 1.0F}),
                         [](const auto& info) {
                           std::string name(WindowKind(info.param.kind).display_name());
                           std::erase(name, '-');  // test names are identifiers
                           return name;
                         });

TEST(BuildWindowTest, BlackmanEndIsTinyButNotZero) {
  const std::vector<float> w = build_window(WindowKind::Blackman, 2);
  EXPECT_NE(w[0], 0.0F);
  EXPECT_LT(w[0], 0.0F);
}

TEST(BuildWindowTest, KaiserOddMiddleIsExactlyOneAndEndsAreOneOverI0) {
  for (const std::size_t n : {3U, 1025U, 16385U}) {
    SCOPED_TRACE(n);
    const std::vector<float> w = build_window(WindowKind::Kaiser, n);
    EXPECT_EQ(w[n / 2], 1.0F);
    EXPECT_FLOAT_EQ(w.front(), 1.0F / bessel_i0(8.6F));
    EXPECT_NEAR(w.front(), 0.0013325F, 1e-7F);
    EXPECT_FLOAT_EQ(w.back(), w.front());
  }
  const std::vector<float> two = build_window(WindowKind::Kaiser, 2);
  EXPECT_FLOAT_EQ(two[0], 1.0F / bessel_i0(8.6F));
}

TEST(BuildWindowTest, RectangularIsAllOnes) {
  EXPECT_EQ(build_window(WindowKind::Rectangular, 4096), std::vector<float>(4096, 1.0F));
}

// I0 in double precision, its power series summed until the terms no longer count (libc++ has no
// std::cyl_bessel_i).
double reference_i0(double x) {
  const double y = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
    term *= y / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// The shapes against the textbook formulas evaluated in double precision.
TEST(BuildWindowTest, ShapesFollowTheirFormulas) {
  constexpr std::size_t n = 1000;
  const double n1 = n - 1.0;
  const double two_pi = 2.0 * std::numbers::pi;
  const double i0_beta = reference_i0(8.6);
  for (const WindowKind kind : WindowKind::all()) {
    SCOPED_TRACE(kind.display_name());
    const std::vector<float> w = build_window(kind, n);
    ASSERT_EQ(w.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = two_pi * static_cast<double>(i) / n1;
      double expected = 0.0;
      switch (static_cast<WindowKind::Value>(kind)) {
        case WindowKind::Rectangular:
          expected = 1.0;
          break;
        case WindowKind::Hann:
          expected = 0.5 - 0.5 * std::cos(t);
          break;
        case WindowKind::Hamming:
          expected = 0.54 - 0.46 * std::cos(t);
          break;
        case WindowKind::Blackman:
          expected = 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2 * t);
          break;
        case WindowKind::BlackmanHarris:
          expected = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                     0.01168 * std::cos(3 * t);
          break;
        case WindowKind::Kaiser: {
          const double r = (static_cast<double>(i) - n1 / 2) / (n1 / 2);
          expected = reference_i0(8.6 * std::sqrt(std::max(1 - r * r, 0.0))) / i0_beta;
          break;
        }
      }
      ASSERT_NEAR(w[i], expected, 2e-6) << "i=" << i;
    }
  }
}

// The coefficient the formula gives when each product is fused into the sum or difference that
// follows it, as a compiler contracting floating-point expressions on a processor with fused
// multiply-add would evaluate it (Hann is left out: 0.5 x cos is exact, so fusing changes nothing).
float fused_coefficient(WindowKind::Value kind, std::size_t n, std::size_t i) {
  constexpr float two_pi = 6.2831855F;
  const float n1 = static_cast<float>(n) - 1.0F;
  const auto fi = static_cast<float>(i);
  switch (kind) {
    case WindowKind::Hamming:
      return std::fma(-0.46F, std::cos(two_pi * (fi / n1)), 0.54F);
    case WindowKind::Blackman: {
      const float theta = (fi * two_pi) / n1;
      return std::fma(0.08F, std::cos(2.0F * theta), std::fma(-0.5F, std::cos(theta), 0.42F));
    }
    case WindowKind::BlackmanHarris: {
      const float theta = (fi * two_pi) / n1;
      float w = std::fma(-0.48829F, std::cos(theta), 0.35875F);
      w = std::fma(0.14128F, std::cos(2.0F * theta), w);
      return std::fma(-0.01168F, std::cos(3.0F * theta), w);
    }
    case WindowKind::Kaiser: {
      const float half = n1 * 0.5F;
      const float r = (fi - half) / half;
      const float x = 8.6F * std::sqrt(std::max(std::fma(-r, r, 1.0F), 0.0F));
      return bessel_i0(x) / bessel_i0(8.6F);
    }
    default:
      return 0.0F;
  }
}

// The order of evaluation is part of the result. These coefficients sit where fused and unfused
// evaluation give different floats, so a build that contracts the window formulas fails here.
// The cosines at these points lie within a quarter of a float step of their exact value, so any
// C library whose cosf is off by less than three quarters of a step gives the same bits.
TEST(BuildWindowTest, CoefficientsFollowTheWrittenOrderBitForBit) {
  struct Pin {
    WindowKind::Value kind;
    std::size_t n;
    std::size_t index;
    std::uint32_t bits;
  };
  const Pin pins[] = {
      {WindowKind::Hamming, 1024, 3, 0x3da3fffc},
      {WindowKind::Hamming, 4096, 2, 0x3da3d830},
      {WindowKind::Blackman, 1024, 14, 0x3a2ee700},
      {WindowKind::Blackman, 4096, 2, 0x35600000},
      {WindowKind::BlackmanHarris, 1024, 34, 0x3a429420},
      {WindowKind::BlackmanHarris, 4096, 2, 0x387c0a00},
      {WindowKind::Kaiser, 1024, 1, 0x3abb7fe5},
      {WindowKind::Kaiser, 4096, 5, 0x3abec45f},
  };
  for (const Pin& pin : pins) {
    SCOPED_TRACE(std::string(WindowKind(pin.kind).display_name()) + " n=" + std::to_string(pin.n) +
                 " i=" + std::to_string(pin.index));
    const std::vector<float> w = build_window(pin.kind, pin.n);
    ASSERT_EQ(w.size(), pin.n);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(w[pin.index]), pin.bits);
    // The point tells the two orders apart; otherwise it would pin nothing.
    EXPECT_NE(std::bit_cast<std::uint32_t>(fused_coefficient(pin.kind, pin.n, pin.index)),
              pin.bits);
  }
}

TEST(BesselI0Test, ZeroIsExactlyOne) {
  EXPECT_EQ(bessel_i0(0.0F), 1.0F);
}

TEST(BesselI0Test, KaiserBetaValue) {
  EXPECT_NEAR(bessel_i0(8.6F), 750.461F, 0.001F);
}

TEST(BesselI0Test, MatchesTheLibraryBesselFunction) {
  for (const float x : {0.1F, 0.5F, 1.0F, 2.0F, 4.0F, 8.6F, 12.0F, -3.0F}) {
    SCOPED_TRACE(x);
    const double expected = reference_i0(std::abs(static_cast<double>(x)));
    EXPECT_NEAR(bessel_i0(x) / expected, 1.0, 1e-6);
  }
}

}  // namespace
