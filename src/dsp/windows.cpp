#include "dsp/windows.hpp"

#include <algorithm>
#include <cmath>

namespace velarion::dsp {

namespace {

// Everything below is 32-bit float on purpose: the coefficients must come out bit for bit the
// same on every platform, so the order of operations is written out and nothing is promoted.
constexpr float kTwoPi = 6.2831855F;  // nearest float to 2*pi
constexpr float kKaiserBeta = 8.6F;
constexpr int kBesselMaxTerms = 31;
constexpr float kBesselStopRatio = 1e-8F;

}  // namespace

std::string_view WindowKind::display_name() const {
  switch (value_) {
    case Rectangular:
      return "Rectangular";
    case Hann:
      return "Hann";
    case Hamming:
      return "Hamming";
    case Blackman:
      return "Blackman";
    case BlackmanHarris:
      return "Blackman-Harris";
    case Kaiser:
      return "Kaiser";
  }
  return "?";
}

float bessel_i0(float x) {
  const float y = (x * x) * 0.25F;
  float sum = 1.0F;
  float term = 1.0F;
  for (int k = 1; k <= kBesselMaxTerms; ++k) {
    const auto kf = static_cast<float>(k);
    term = (y / (kf * kf)) * term;
    sum = term + sum;
    if (term < kBesselStopRatio * sum) break;
  }
  return sum;
}

std::vector<float> build_window(WindowKind kind, std::size_t n) {
  // Too short for a shape (Hann would divide by zero): all ones, whatever the kind.
  if (n < 2) return std::vector<float>(n, 1.0F);

  std::vector<float> w(n);
  const float n1 = static_cast<float>(n) - 1.0F;  // symmetric form: w[0] == w[n-1]
  switch (static_cast<WindowKind::Value>(kind)) {
    case WindowKind::Rectangular:
      std::fill(w.begin(), w.end(), 1.0F);
      break;
    case WindowKind::Hann:
      for (std::size_t i = 0; i < n; ++i) {
        const float theta = kTwoPi * (static_cast<float>(i) / n1);
        w[i] = 0.5F - 0.5F * std::cos(theta);
      }
      break;
    case WindowKind::Hamming:
      for (std::size_t i = 0; i < n; ++i) {
        const float theta = kTwoPi * (static_cast<float>(i) / n1);
        w[i] = 0.54F - 0.46F * std::cos(theta);
      }
      break;
    case WindowKind::Blackman:
      for (std::size_t i = 0; i < n; ++i) {
        const float theta = (static_cast<float>(i) * kTwoPi) / n1;
        w[i] = (0.42F - 0.5F * std::cos(theta)) + 0.08F * std::cos(2.0F * theta);
      }
      break;
    case WindowKind::BlackmanHarris:
      for (std::size_t i = 0; i < n; ++i) {
        const float theta = (static_cast<float>(i) * kTwoPi) / n1;
        w[i] = ((0.35875F - 0.48829F * std::cos(theta)) + 0.14128F * std::cos(2.0F * theta)) -
               0.01168F * std::cos(3.0F * theta);
      }
      break;
    case WindowKind::Kaiser: {
      const float half = n1 * 0.5F;
      const float denom = bessel_i0(kKaiserBeta);
      for (std::size_t i = 0; i < n; ++i) {
        const float r = (static_cast<float>(i) - half) / half;
        w[i] = bessel_i0(kKaiserBeta * std::sqrt(std::max(1.0F - r * r, 0.0F))) / denom;
      }
      break;
    }
  }
  return w;
}

}  // namespace velarion::dsp
