/*
 * Gives the A, C and Z sound-level weightings at a frequency, as a power ratio and in dB. The A
 * and C gains are the squared magnitude of the analogue weighting network at that frequency,
 * multiplied by a constant that lifts the network's own 1 kHz gain to 0 dB. Z is 1 everywhere, and
 * weighting_db takes 10 log10 of whichever gain applies.
 */
#include "dsp/frequency_weighting.hpp"

#include <cmath>
#include <limits>

namespace velarion::dsp {

namespace {

// The poles of the weighting networks, in Hz.
constexpr double kF1 = 20.598997;
constexpr double kF2 = 107.65265;
constexpr double kF3 = 737.86223;
constexpr double kF4 = 12194.217;
// The networks' own gains at 1 kHz, which the weightings take off (dB).
constexpr double kA1000 = -2.000;
constexpr double kC1000 = -0.062;

double c_network_power(double f2) {
  const double f4sq = kF4 * kF4;
  // This is |H_C| = f4^2 f^2 / ((f^2 + f1^2)(f^2 + f4^2)), with f2 already holding f^2; squaring
  // it gives the power ratio.
  const double r = f4sq * f2 / ((f2 + kF1 * kF1) * (f2 + f4sq));
  return r * r;
}

double a_network_power(double f2) {
  const double f4sq = kF4 * kF4;
  const double c = f4sq * f2 / ((f2 + kF1 * kF1) * (f2 + f4sq));
  // |H_A|^2 = |H_C|^2 * f^4 / ((f^2 + f2^2)(f^2 + f3^2))
  return c * c * (f2 * f2) / ((f2 + kF2 * kF2) * (f2 + kF3 * kF3));
}

}  // namespace

std::string_view weighting_name(FrequencyWeighting weighting) {
  switch (weighting) {
    case FrequencyWeighting::A:
      return "A";
    case FrequencyWeighting::C:
      return "C";
    case FrequencyWeighting::Z:
      break;
  }
  return "Z";
}

double weighting_power_gain(FrequencyWeighting weighting, double hz) {
  const double f2 = hz * hz;
  switch (weighting) {
    case FrequencyWeighting::A:
      // kA1000 is -2 dB, so the factor is 10^0.2 ≈ 1.585, which brings the A gain at 1 kHz to
      // about 1.
      return a_network_power(f2) * std::pow(10.0, -kA1000 / 10.0);
    case FrequencyWeighting::C:
      return c_network_power(f2) * std::pow(10.0, -kC1000 / 10.0);
    case FrequencyWeighting::Z:
      break;
  }
  return 1.0;
}

double weighting_db(FrequencyWeighting weighting, double hz) {
  const double gain = weighting_power_gain(weighting, hz);
  // At 0 Hz, f2 is 0, so the A and C gains are exactly 0 and the result is -infinity rather than a
  // log of zero.
  if (gain <= 0.0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(gain);
}

}  // namespace velarion::dsp
