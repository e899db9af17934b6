/*
 * Meters interleaved float audio per channel, tracking RMS level, peak and the count of samples at
 * or above full scale. Input is cut at 10 ms segments of sample_rate / 100 frames. Whole vector
 * cycles go through SSE2 and the remaining frames are taken one at a time. Closing a segment
 * stores its sum of squares in a ring spanning the RMS window and advances the peak hold. read
 * then reports the RMS over the closed segments, falling back to the open one before any has
 * closed, together with the held or newer peak.
 */
#include "dsp/level_meters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velarion::dsp {

float level_db(double linear) {
  // The negated test sends zero, negative values and NaN to -infinity.
  if (!(linear > 0.0)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(20.0 * std::log10(linear));
}

LevelMeters::LevelMeters(std::uint32_t sample_rate, std::uint16_t channels)
    : channels_(channels),
      segment_frames_(std::max<std::size_t>(sample_rate / 100, 1)),
      window_segments_(static_cast<std::size_t>(std::lround(kRmsWindowSeconds * 100.0))),
      hold_frames_(static_cast<std::uint64_t>(kPeakHoldSeconds * sample_rate)),
      state_(channels) {
  for (Channel& c : state_) c.sums.assign(window_segments_, 0.0);
}

void LevelMeters::close_segment() {
  for (Channel& c : state_) {
    c.sums[next_] = c.segment_sum;
    // Summed afresh rather than kept running, so rounding never accumulates over a long take.
    double total = 0.0;
    for (const double s : c.sums) total += s;
    c.window_sum = total;
    // A peak at least as high as the held one, or an expired hold, replaces it; otherwise the age
    // grows by one segment of frames.
    if (c.segment_peak >= c.held_peak || c.held_age >= hold_frames_) {
      c.held_peak = c.segment_peak;
      c.held_age = 0;
    } else {
      c.held_age += segment_frames_;
    }
    c.segment_sum = 0.0;
    c.segment_peak = 0.0f;
  }
  next_ = (next_ + 1) % window_segments_;
  // closed_ stops at the window length, so read divides by the frames actually summed; for
  // example, 3 closed segments at 48 kHz give 1440 frames.
  closed_ = std::min(closed_ + 1, window_segments_);
  open_frames_ = 0;
}

std::size_t LevelMeters::take_vectors(const float* p, std::size_t run) {
#if defined(__SSE2__)
  // Four lanes at a time over the interleaved samples: a whole number of vectors holds a whole
  // number of frames once it spans lcm(channels, 4) samples, and lane k of vector j then always
  // carries channel (4 j + k) mod channels.
  const std::size_t lanes = std::lcm<std::size_t>(channels_, 4);
  const std::size_t vectors = lanes / 4;
  const std::size_t per_cycle = lanes / channels_;  // frames
  const std::size_t cycles = run / per_cycle;
  // A cycle needing more vectors than the fixed arrays hold, or a run shorter than one cycle, is
  // left entirely to take_each.
  if (vectors > kMaxVectors || cycles == 0) return 0;
  __m128 sum[kMaxVectors];
  __m128 peak[kMaxVectors];
  __m128i clipped[kMaxVectors];
  for (std::size_t j = 0; j < vectors; ++j) {
    sum[j] = _mm_setzero_ps();
    peak[j] = _mm_setzero_ps();
    clipped[j] = _mm_setzero_si128();
  }
  // ANDing with this mask clears the sign bit, giving |x|.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 one = _mm_set1_ps(1.0f);
  for (std::size_t c = 0; c < cycles; ++c) {
    const float* q = p + c * lanes;
    for (std::size_t j = 0; j < vectors; ++j) {
      __m128 a = _mm_and_ps(_mm_loadu_ps(q + 4 * j), magnitude);
      // A NaN is silence, an infinity full scale.
      a = _mm_andnot_ps(_mm_cmpunord_ps(a, a), a);
      const __m128 is_infinite = _mm_cmpeq_ps(a, infinity);
      // Each infinite lane is replaced by 1.0, which also counts it as clipped.
      a = _mm_or_ps(_mm_andnot_ps(is_infinite, a), _mm_and_ps(is_infinite, one));
      // The comparison's all-ones lanes are -1: subtracting counts them.
      clipped[j] = _mm_sub_epi32(clipped[j], _mm_castps_si128(_mm_cmpge_ps(a, one)));
      sum[j] = _mm_add_ps(sum[j], _mm_mul_ps(a, a));
      peak[j] = _mm_max_ps(peak[j], a);
    }
  }
  for (std::size_t j = 0; j < vectors; ++j) {
    alignas(16) float sums[4];
    alignas(16) float peaks[4];
    alignas(16) std::int32_t counts[4];
    _mm_store_ps(sums, sum[j]);
    _mm_store_ps(peaks, peak[j]);
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), clipped[j]);
    for (std::size_t k = 0; k < 4; ++k) {
      Channel& ch = state_[(4 * j + k) % channels_];
      ch.segment_sum += static_cast<double>(sums[k]);
      ch.segment_peak = std::max(ch.segment_peak, peaks[k]);
      ch.clipped += static_cast<std::uint64_t>(counts[k]);
    }
  }
  // Only whole cycles are consumed here; take_each handles the remaining frames of the run.
  return cycles * per_cycle;
#else
  (void)p;
  (void)run;
  return 0;
#endif
}

void LevelMeters::take_each(const float* p, std::size_t run) {
  for (std::size_t ch = 0; ch < channels_; ++ch) {
    Channel& c = state_[ch];
    const float* s = p + ch;
    for (std::size_t i = 0; i < run; ++i, s += channels_) {
      float a = std::fabs(*s);
      // The negated test is true only for infinity and NaN.
      if (!(a <= std::numeric_limits<float>::max())) a = std::isnan(a) ? 0.0f : 1.0f;
      c.clipped += a >= 1.0f ? 1 : 0;
      c.segment_sum += static_cast<double>(a) * static_cast<double>(a);
      c.segment_peak = std::max(c.segment_peak, a);
    }
  }
}

void LevelMeters::push_interleaved(std::span<const float> samples) {
  if (channels_ == 0) return;
  // A trailing partial frame at the end of the span is ignored.
  const std::size_t frames = samples.size() / channels_;
  const float* p = samples.data();
  std::size_t done = 0;
  while (done < frames) {
    // A run never crosses a segment boundary, so close_segment fires exactly when a segment fills.
    const std::size_t run = std::min(frames - done, segment_frames_ - open_frames_);
    const std::size_t vectored = take_vectors(p, run);
    take_each(p + vectored * channels_, run - vectored);
    p += run * channels_;
    done += run;
    open_frames_ += run;
    if (open_frames_ == segment_frames_) close_segment();
  }
}

void LevelMeters::read(std::span<ChannelLevel> out) const {
  const std::size_t n = std::min<std::size_t>(out.size(), channels_);
  for (std::size_t ch = 0; ch < n; ++ch) {
    const Channel& c = state_[ch];
    // Until a first segment closes, the open one is all there is.
    const double sum = closed_ > 0 ? c.window_sum : c.segment_sum;
    const double frames =
        static_cast<double>(closed_ > 0 ? closed_ * segment_frames_ : open_frames_);
    const double rms = frames > 0.0 ? std::sqrt(sum / frames) : 0.0;
    // Taking the maximum with the open segment's peak shows a new peak before its segment closes.
    out[ch] = {level_db(rms), level_db(std::max(c.held_peak, c.segment_peak)), c.clipped};
  }
}

std::vector<ChannelLevel> LevelMeters::levels() const {
  std::vector<ChannelLevel> out(channels_, ChannelLevel{0.0f, 0.0f, 0});
  read(out);
  return out;
}

}  // namespace velarion::dsp
