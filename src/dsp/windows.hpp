#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velarion::dsp {

// Analysis window applied to every STFT frame.
class WindowKind {
 public:
  enum Value : std::uint8_t {
    Rectangular = 0,
    Hann = 1,
    Hamming = 2,
    Blackman = 3,
    BlackmanHarris = 4,
    Kaiser = 5,
  };

  constexpr WindowKind() = default;
  constexpr WindowKind(Value v) : value_(v) {}         // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  std::string_view display_name() const;

  // The six kinds in the order the window combo box offers them.
  static constexpr std::array<WindowKind, 6> all() {
    return {Rectangular, Hann, Hamming, Blackman, BlackmanHarris, Kaiser};
  }

 private:
  Value value_ = Hann;
};

// n coefficients of the given window (symmetric form, 32-bit float arithmetic).
std::vector<float> build_window(WindowKind kind, std::size_t n);

// Modified Bessel function of the first kind, order zero (series, 32-bit float).
float bessel_i0(float x);

}  // namespace velarion::dsp
