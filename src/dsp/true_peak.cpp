#include "dsp/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velarion::dsp {

namespace {

constexpr int kChunk = TruePeakMeter::kChunk;

#if defined(__SSE2__)
inline float horizontal_max(__m128 v) {
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

inline __m128 abs4(__m128 v) {
  return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
}
#endif

// The largest |x| of `count` samples.
float abs_max(const float* x, int count) {
  float m = 0.0f;
  int i = 0;
#if defined(__SSE2__)
  __m128 m4 = _mm_setzero_ps();
  for (; i + 4 <= count; i += 4) m4 = _mm_max_ps(m4, abs4(_mm_loadu_ps(x + i)));
  m = horizontal_max(m4);
#endif
  for (; i < count; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// The largest |y| of the points y[j] = sum_k h[k] x[j + k - 5], j = 0 .. kChunk - 1.
float chunk_peak(const float* x, const float* h) {
#if defined(__SSE2__)
  __m128 w[TruePeakMeter::kTaps];
  for (int k = 0; k < TruePeakMeter::kTaps; ++k) w[k] = _mm_set1_ps(h[k]);
  __m128 m = _mm_setzero_ps();
  for (int j = 0; j < kChunk; j += 4) {
    const float* xs = x + j - 5;
    __m128 acc = _mm_mul_ps(w[0], _mm_loadu_ps(xs));
#pragma GCC unroll 12
    for (int k = 1; k < TruePeakMeter::kTaps; ++k) {
      acc = _mm_add_ps(acc, _mm_mul_ps(w[k], _mm_loadu_ps(xs + k)));
    }
    m = _mm_max_ps(m, abs4(acc));
  }
  return horizontal_max(m);
#else
  float acc[kChunk] = {};
  for (int k = 0; k < TruePeakMeter::kTaps; ++k) {
    const float w = h[k];
    const float* xs = x + k - 5;
    for (int j = 0; j < kChunk; ++j) acc[j] += w * xs[j];
  }
  return abs_max(acc, kChunk);
#endif
}

#if defined(__x86_64__)
// The same eight points at a time.
__attribute__((target("avx2,fma"))) float chunk_peak_avx2(const float* x, const float* h) {
  __m256 w[TruePeakMeter::kTaps];
  for (int k = 0; k < TruePeakMeter::kTaps; ++k) w[k] = _mm256_set1_ps(h[k]);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 m = _mm256_setzero_ps();
  for (int j = 0; j < kChunk; j += 8) {
    const float* xs = x + j - 5;
    __m256 acc = _mm256_mul_ps(w[0], _mm256_loadu_ps(xs));
#pragma GCC unroll 12
    for (int k = 1; k < TruePeakMeter::kTaps; ++k) {
      acc = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(xs + k), acc);
    }
    m = _mm256_max_ps(m, _mm256_and_ps(acc, magnitude));
  }
  return horizontal_max(_mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1)));
}
#endif

using ChunkPeak = float (*)(const float* x, const float* h);

// Chosen once for this processor.
ChunkPeak pick_chunk_peak() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return chunk_peak_avx2;
#endif
  return chunk_peak;
}

const ChunkPeak kChunkPeak = pick_chunk_peak();

}  // namespace

TruePeakMeter::TruePeakMeter(std::uint32_t sample_rate, std::uint16_t channels)
    : factor_(sample_rate < 96000 ? 4 : (sample_rate < 192000 ? 2 : 1)),
      channels_(channels),
      buffers_(channels, std::vector<float>(kKeep, 0.0f)) {
  // Tap m (m = -5 .. 6) weighs sample n + m for the point n + p / factor: a sinc under a Hann
  // window six samples wide on either side.
  for (int p = 0; p < factor_; ++p) {
    double bound = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      const int m = k - 5;
      const double t = static_cast<double>(p) / factor_ - m;
      const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double window =
          std::fabs(t) < 6.0 ? 0.5 * (1.0 + std::cos(std::numbers::pi * t / 6.0)) : 0.0;
      kernel_[p][k] = static_cast<float>(sinc * window);
      bound += std::fabs(static_cast<double>(kernel_[p][k]));
    }
    // With room for the rounding of the float sums.
    gain_bound_ = std::max(gain_bound_, static_cast<float>(bound * 1.001));
  }
}

void TruePeakMeter::push_interleaved(std::span<const float> samples) {
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  // Each channel's buffer: the kept samples, this block's, and zeros for the last spans to read.
  const std::size_t used = kKeep + frames;
  const std::size_t spans = (used + kChunk - 1) / kChunk + 1;
  for (std::vector<float>& buf : buffers_) {
    buf.resize(spans * kChunk + kChunk);
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.end(), 0.0f);
  }
  deinterleave(samples.data(), frames);
  span_peaks_.resize(spans);
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    std::vector<float>& buf = buffers_[ch];
    const float* x = buf.data();
    // The highest |x| of each span of kChunk samples: the samples themselves, and a bound for
    // the points drawn from them.
    float highest = 0.0f;
    for (std::size_t k = 0; k < spans; ++k) {
      span_peaks_[k] = abs_max(x + k * kChunk, kChunk);
      highest = std::max(highest, span_peaks_[k]);
    }
    peak_ = std::max(peak_, static_cast<double>(highest));
    // The points after sample n (n = 5 .. frames + 4 in the buffer) have all their samples here:
    // n - 5 .. n + 6. Those after the last 6 samples wait for the next block, whose buffer starts
    // with this one's last kKeep samples.
    if (factor_ > 1) {
      const int end = static_cast<int>(frames) + 5;  // one past the last n done now
      for (int c = 5, m = 0; c < end; c += kChunk, ++m) {
        const int count = std::min(kChunk, end - c);
        // The chunk's points are drawn from samples c - 5 .. c + count + 5, all in spans m and
        // m + 1.
        const float drawn_from = std::max(span_peaks_[m], span_peaks_[m + 1]);
        if (static_cast<double>(drawn_from * gain_bound_) <= peak_) continue;
        float chunk = 0.0f;
        for (int p = 1; p < factor_; ++p) {
          if (count == kChunk) {
            chunk = std::max(chunk, kChunkPeak(x + c, kernel_[p].data()));
          } else {
            for (int j = 0; j < count; ++j) {
              float y = 0.0f;
              for (int k = 0; k < kTaps; ++k) y += kernel_[p][k] * x[c + j + k - 5];
              chunk = std::max(chunk, std::fabs(y));
            }
          }
        }
        peak_ = std::max(peak_, static_cast<double>(chunk));
      }
    }
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(frames), kKeep, buf.begin());
    buf.resize(kKeep);
  }
}

void TruePeakMeter::deinterleave(const float* samples, std::size_t frames) {
  if (channels_ == 2) {
    float* left = buffers_[0].data() + kKeep;
    float* right = buffers_[1].data() + kKeep;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= frames; i += 4) {
      const __m128 a = _mm_loadu_ps(samples + 2 * i);
      const __m128 b = _mm_loadu_ps(samples + 2 * i + 4);
      _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; i < frames; ++i) {
      left[i] = samples[2 * i];
      right[i] = samples[2 * i + 1];
    }
    return;
  }
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    const float* s = samples + ch;
    float* out = buffers_[ch].data() + kKeep;
    for (std::size_t i = 0; i < frames; ++i, s += channels_) out[i] = *s;
  }
}

}  // namespace velarion::dsp
