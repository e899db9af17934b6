#include "dsp/level_meters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velarion::dsp {

float level_db(double linear) {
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
  closed_ = std::min(closed_ + 1, window_segments_);
  open_frames_ = 0;
}

void LevelMeters::push_interleaved(std::span<const float> samples) {
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  const float* p = samples.data();
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t run = std::min(frames - done, segment_frames_ - open_frames_);
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      Channel& c = state_[ch];
      // Four interleaved sums and peaks, so that no one chain of additions sets the pace.
      double sum[4] = {0.0, 0.0, 0.0, 0.0};
      float peak[4] = {c.segment_peak, 0.0f, 0.0f, 0.0f};
      std::uint64_t clipped = 0;
      const auto take = [&](float x, int lane) {
        float a = std::fabs(x);
        if (!(a <= std::numeric_limits<float>::max())) a = std::isnan(a) ? 0.0f : 1.0f;
        clipped += a >= 1.0f ? 1 : 0;
        sum[lane] += static_cast<double>(a) * static_cast<double>(a);
        peak[lane] = std::max(peak[lane], a);
      };
      const float* s = p + ch;
      const std::size_t stride = channels_;
      std::size_t i = 0;
      for (; i + 4 <= run; i += 4, s += 4 * stride) {
        take(s[0], 0);
        take(s[stride], 1);
        take(s[2 * stride], 2);
        take(s[3 * stride], 3);
      }
      for (; i < run; ++i, s += stride) take(*s, 0);
      c.segment_sum += (sum[0] + sum[1]) + (sum[2] + sum[3]);
      c.segment_peak = std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3]));
      c.clipped += clipped;
    }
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
    out[ch] = {level_db(rms), level_db(std::max(c.held_peak, c.segment_peak)), c.clipped};
  }
}

std::vector<ChannelLevel> LevelMeters::levels() const {
  std::vector<ChannelLevel> out(channels_, ChannelLevel{0.0f, 0.0f, 0});
  read(out);
  return out;
}

}  // namespace velarion::dsp
