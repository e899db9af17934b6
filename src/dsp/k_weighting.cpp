#include "dsp/k_weighting.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velarion::dsp {

namespace {

// Two doubles, one per channel of a pair: plain arithmetic on them compiles to one vector
// instruction (SSE2, NEON) where the processor has them.
typedef double Lanes __attribute__((vector_size(16)));

inline Lanes load(const double (&v)[2]) {
  return Lanes{v[0], v[1]};
}
inline void store(double (&v)[2], Lanes x) {
  // Left-over filter states that have decayed into denormal numbers would slow every later
  // sample down; below the smallest normal double they are silence.
  for (int i = 0; i < 2; ++i) {
    v[i] = std::fabs(x[i]) < std::numeric_limits<double>::min() ? 0.0 : x[i];
  }
}

}  // namespace

KWeightingDesign k_weighting_design(double sample_rate) {
  KWeightingDesign d{};
  // The shelf.
  {
    const double f0 = 1681.974450955533;
    const double gain_db = 3.999843853973347;
    const double q = 0.7071752369554196;
    const double k = std::tan(std::numbers::pi * f0 / sample_rate);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    d.shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
               (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
               (1.0 - k / q + k * k) / a0};
  }
  // The high-pass, its numerator left unnormalised as the standard gives it.
  {
    const double f0 = 38.13547087602444;
    const double q = 0.5003270373238773;
    const double k = std::tan(std::numbers::pi * f0 / sample_rate);
    const double a0 = 1.0 + k / q + k * k;
    d.highpass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  return d;
}

KWeightedEnergy::KWeightedEnergy(std::uint32_t sample_rate, std::span<const double> weights)
    : design_(k_weighting_design(static_cast<double>(sample_rate))),
      weights_(weights.begin(), weights.end()),
      pairs_((weights.size() + 1) / 2, PairState{}) {}

namespace {

// One pair of channels (`both`: the second lane carries a channel too) through both filters;
// returns each lane's sum of squares.
template <bool both>
Lanes filter_pair(const KWeightingDesign& d, double (&state)[6][2], const float* in,
                  std::size_t stride, std::size_t frames) {
  const Biquad& s = d.shelf;
  const Biquad& h = d.highpass;
  Lanes x1 = load(state[0]), x2 = load(state[1]);
  Lanes y1 = load(state[2]), y2 = load(state[3]);
  Lanes z1 = load(state[4]), z2 = load(state[5]);
  Lanes sum{0.0, 0.0};
  for (std::size_t i = 0; i < frames; ++i, in += stride) {
    const Lanes x{static_cast<double>(in[0]), both ? static_cast<double>(in[1]) : 0.0};
    // The term on the newest output last: only it waits for the previous sample.
    const Lanes y = ((s.b0 * x + s.b1 * x1 + s.b2 * x2) - s.a2 * y2) - s.a1 * y1;
    const Lanes z = (((y + y2) - (y1 + y1)) - h.a2 * z2) - h.a1 * z1;
    sum += z * z;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
  }
  store(state[0], x1);
  store(state[1], x2);
  store(state[2], y1);
  store(state[3], y2);
  store(state[4], z1);
  store(state[5], z2);
  return sum;
}

#if defined(__x86_64__)
// The same with fused multiply-adds, which halve both the instructions and the wait for the
// previous output.
template <bool both>
__attribute__((target("fma"))) Lanes filter_pair_fma(const KWeightingDesign& d,
                                                     double (&state)[6][2], const float* in,
                                                     std::size_t stride, std::size_t frames) {
  const Biquad& s = d.shelf;
  const Biquad& h = d.highpass;
  const __m128d sb0 = _mm_set1_pd(s.b0), sb1 = _mm_set1_pd(s.b1), sb2 = _mm_set1_pd(s.b2);
  const __m128d sa1 = _mm_set1_pd(-s.a1), sa2 = _mm_set1_pd(-s.a2);
  const __m128d ha1 = _mm_set1_pd(-h.a1), ha2 = _mm_set1_pd(-h.a2);
  const __m128d minus_two = _mm_set1_pd(-2.0);
  __m128d x1 = _mm_loadu_pd(state[0]), x2 = _mm_loadu_pd(state[1]);
  __m128d y1 = _mm_loadu_pd(state[2]), y2 = _mm_loadu_pd(state[3]);
  __m128d z1 = _mm_loadu_pd(state[4]), z2 = _mm_loadu_pd(state[5]);
  __m128d sum = _mm_setzero_pd();
  for (std::size_t i = 0; i < frames; ++i, in += stride) {
    // The pair's two floats in one load, widened together.
    const __m128 pair =
        both ? _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)))
             : _mm_load_ss(in);
    const __m128d x = _mm_cvtps_pd(pair);
    // The inputs' terms first; then the outputs', the newest last, so that an output waits
    // for the one before it through a single multiply-add and for the one before that through
    // two.
    const __m128d t = _mm_fmadd_pd(sb0, x, _mm_fmadd_pd(sb1, x1, _mm_mul_pd(sb2, x2)));
    const __m128d y = _mm_fmadd_pd(sa1, y1, _mm_fmadd_pd(sa2, y2, t));
    const __m128d u = _mm_fmadd_pd(minus_two, y1, _mm_add_pd(y, y2));
    const __m128d z = _mm_fmadd_pd(ha1, z1, _mm_fmadd_pd(ha2, z2, u));
    sum = _mm_fmadd_pd(z, z, sum);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
  }
  const __m128d states[6] = {x1, x2, y1, y2, z1, z2};
  for (int k = 0; k < 6; ++k) {
    store(state[k],
          Lanes{_mm_cvtsd_f64(states[k]), _mm_cvtsd_f64(_mm_unpackhi_pd(states[k], states[k]))});
  }
  return Lanes{_mm_cvtsd_f64(sum), _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum))};
}

bool have_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}
#else
bool have_fma() {
  return false;
}
#endif

// Chosen once for this processor.
const bool kHaveFma = have_fma();

template <bool both>
Lanes filter(const KWeightingDesign& d, double (&state)[6][2], const float* in, std::size_t stride,
             std::size_t frames) {
#if defined(__x86_64__)
  if (kHaveFma) return filter_pair_fma<both>(d, state, in, stride, frames);
#endif
  return filter_pair<both>(d, state, in, stride, frames);
}

}  // namespace

double KWeightedEnergy::push(const float* interleaved, std::size_t frames) {
  const std::size_t channels = weights_.size();
  double total = 0.0;
  for (std::size_t pair = 0; pair < pairs_.size(); ++pair) {
    const std::size_t first = pair * 2;
    if (first + 1 < channels) {
      const Lanes sum =
          filter<true>(design_, pairs_[pair].state, interleaved + first, channels, frames);
      total += weights_[first] * sum[0] + weights_[first + 1] * sum[1];
    } else {
      const Lanes sum =
          filter<false>(design_, pairs_[pair].state, interleaved + first, channels, frames);
      total += weights_[first] * sum[0];
    }
  }
  return total;
}

}  // namespace velarion::dsp
