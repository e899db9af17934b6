#include "dsp/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velarion::dsp {

TruePeakMeter::TruePeakMeter(std::uint32_t sample_rate, std::uint16_t channels)
    : factor_(sample_rate < 96000 ? 4 : (sample_rate < 192000 ? 2 : 1)),
      channels_(channels),
      buffers_(channels, std::vector<float>(kKeep, 0.0f)) {
  // Tap m (m = -5 .. 6) weighs sample n + m for the point n + p / factor: a sinc under a Hann
  // window six samples wide on either side.
  for (int p = 0; p < factor_; ++p) {
    for (int k = 0; k < kTaps; ++k) {
      const int m = k - 5;
      const double t = static_cast<double>(p) / factor_ - m;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double window =
          std::fabs(t) < 6.0 ? 0.5 * (1.0 + std::cos(std::numbers::pi * t / 6.0)) : 0.0;
      kernel_[p][k] = sinc * window;
    }
  }
}

double TruePeakMeter::at(const float* x, int phase) const {
  const auto& h = kernel_[phase];
  double sum = 0.0;
  for (int k = 0; k < kTaps; ++k) sum += h[k] * static_cast<double>(x[k - 5]);
  return std::fabs(sum);
}

void TruePeakMeter::push_interleaved(std::span<const float> samples) {
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    std::vector<float>& buf = buffers_[ch];
    buf.resize(kKeep + frames);
    const float* s = samples.data() + ch;
    float* out = buf.data() + kKeep;
    float highest = 0.0f;
    for (std::size_t i = 0; i < frames; ++i, s += channels_) {
      out[i] = *s;
      highest = std::max(highest, std::fabs(*s));
    }
    peak_ = std::max(peak_, static_cast<double>(highest));
    if (factor_ > 1) {
      // Samples 6 .. len - 7 have all their neighbours here; the ones after them are looked at
      // with the next block, whose buffer starts with this one's last kKeep samples.
      const int len = static_cast<int>(buf.size());
      const float* x = buf.data();
      for (int n = 6; n < len - 7; ++n) {
        const float a = std::fabs(x[n]);
        if (!(a > 0.0f) || a < 0.5 * peak_ || a < std::fabs(x[n - 1]) || a < std::fabs(x[n + 1]))
          continue;
        // Between this maximum and each neighbour.
        for (int p = 1; p < factor_; ++p) {
          peak_ = std::max({peak_, at(x + n - 1, p), at(x + n, p)});
        }
      }
    }
    std::copy(buf.end() - kKeep, buf.end(), buf.begin());
    buf.resize(kKeep);
  }
}

}  // namespace velarion::dsp
