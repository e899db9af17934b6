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
      double sum = 0.0;
      float peak = c.segment_peak;
      std::uint64_t clipped = 0;
      const float* s = p + ch;
      for (std::size_t i = 0; i < run; ++i, s += channels_) {
        float a = std::fabs(*s);
        if (!(a <= std::numeric_limits<float>::max())) a = std::isnan(a) ? 0.0f : 1.0f;
        clipped += a >= 1.0f ? 1 : 0;
        sum += static_cast<double>(a) * static_cast<double>(a);
        peak = std::max(peak, a);
      }
      c.segment_sum += sum;
      c.segment_peak = peak;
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
