// The K-weighting of BS.1770 loudness: a high shelf for the head's effect, then a high-pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velarion::dsp {

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
struct Biquad {
  double b0, b1, b2, a1, a2;
};

struct KWeightingDesign {
  Biquad shelf;
  Biquad highpass;
};

// The two filters for `sample_rate`, designed from their analogue prototypes (a shelf of +4 dB
// at 1682 Hz, a high-pass at 38 Hz) so that at 48 kHz they are the standard's own coefficients.
KWeightingDesign k_weighting_design(double sample_rate);

// K-weights interleaved frames and sums the squares of the result, each channel times its
// weight. The channels are filtered two at a time, in the two lanes of one vector, so the
// chains of the recursive filters run side by side.
class KWeightedEnergy {
 public:
  // One weight per channel; a channel weighted 0 is still filtered but adds nothing.
  KWeightedEnergy(std::uint32_t sample_rate, std::span<const double> weights);

  // The weighted sum of squares of `frames` whole frames after the filters.
  double push(const float* interleaved, std::size_t frames);

  std::size_t channels() const { return weights_.size(); }

 private:
  // The last two inputs of the shelf, its last two outputs (the high-pass's inputs) and the
  // high-pass's last two outputs, for each channel of a pair.
  struct PairState {
    double state[6][2];
  };

  KWeightingDesign design_;
  std::vector<double> weights_;
  std::vector<PairState> pairs_;
};

}  // namespace velarion::dsp
