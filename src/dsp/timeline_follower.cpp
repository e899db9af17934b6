#include "dsp/timeline_follower.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velarion::dsp {

namespace {

// The measured rate follows the source over about this long: long enough that the timing's
// jitter averages out, short enough to follow a clock that warms up.
constexpr double kRateMemorySeconds = 30.0;
// Until the block times span this long, the nominal rate is used.
constexpr double kMinimumSpanSeconds = 2.0;
// A clock that is off by more than this is no drift but a wrong rate; the measurement is held
// within it.
constexpr double kMaxRateDeviation = 0.01;
// A block this far from where the measured clock puts it is a jump (the source paused, or its
// times restarted): the follower starts over in step instead of steering.
constexpr double kResyncSeconds = 0.020;
// The remaining phase error is steered out over about this long, and never faster than by
// this fraction of the rate (inaudible as pitch).
constexpr double kSteerSeconds = 2.0;
constexpr double kMaxSteer = 0.002;

}  // namespace

// A straight line through the blocks' (source frame, take time) points, with older points
// counting less: its slope is the source's period on the take's clock. The sums are kept
// relative to the newest point so they stay small however long the take.
struct TimelineFollower::Rate {
  double nominal_period;
  double lambda_per_frame;
  double sw = 0, sx = 0, st = 0, sxx = 0, sxt = 0;
  double x_ref = 0, t_ref = 0;
  double first_x = 0;
  bool any = false;
  double prior_period;

  explicit Rate(double source_rate)
      : nominal_period(1.0 / source_rate),
        lambda_per_frame(-1.0 / (kRateMemorySeconds * source_rate)),
        prior_period(1.0 / source_rate) {}

  void restart() {
    prior_period = period();
    sw = sx = st = sxx = sxt = 0;
    any = false;
  }

  void add(double x, double t) {
    if (any) {
      const double dx = x - x_ref;
      const double dt = t - t_ref;
      const double sx0 = sx;
      const double st0 = st;
      sx = sx0 - dx * sw;
      st = st0 - dt * sw;
      sxx = sxx - 2 * dx * sx0 + dx * dx * sw;
      sxt = sxt - dx * st0 - dt * sx0 + dx * dt * sw;
      const double decay = std::exp(lambda_per_frame * dx);
      sw *= decay;
      sx *= decay;
      st *= decay;
      sxx *= decay;
      sxt *= decay;
    } else {
      first_x = x;
    }
    x_ref = x;
    t_ref = t;
    sw += 1.0;
    any = true;
  }

  // Seconds of the take's clock per source frame.
  double period() const {
    if (!any || (x_ref - first_x) * nominal_period < kMinimumSpanSeconds) return prior_period;
    const double denominator = sw * sxx - sx * sx;
    if (denominator <= 0) return prior_period;
    const double slope = (sw * sxt - sx * st) / denominator;
    return std::clamp(slope, nominal_period * (1 - kMaxRateDeviation),
                      nominal_period * (1 + kMaxRateDeviation));
  }

  // The take time of source frame x.
  double time_of(double x) const {
    const double p = period();
    const double intercept = (st - p * sx) / sw;  // at x_ref
    return t_ref + intercept + p * (x - x_ref);
  }
};

struct TimelineFollower::Resampler {
  soxr_t soxr = nullptr;

  Resampler(unsigned channels, double max_ratio) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr = soxr_create(max_ratio, 1.0, channels, &error, &io, &quality, &runtime);
    if (soxr == nullptr || error != nullptr) {
      throw std::runtime_error(std::string("cannot create the resampler: ") +
                               (error != nullptr ? error : "unknown error"));
    }
  }
  ~Resampler() { soxr_delete(soxr); }
};

TimelineFollower::TimelineFollower(unsigned channels, double source_rate, double take_rate)
    : channels_(channels),
      source_rate_(source_rate),
      take_rate_(take_rate),
      rate_(std::make_unique<Rate>(source_rate)),
      resampler_(std::make_unique<Resampler>(
          channels, std::max(2.0, source_rate / take_rate * (1 + 2 * kMaxRateDeviation)))),
      ratio_(source_rate / take_rate) {
  soxr_set_io_ratio(resampler_->soxr, ratio_, 0);
}

TimelineFollower::~TimelineFollower() = default;

void TimelineFollower::resync(double take_time_s) {
  soxr_clear(resampler_->soxr);
  rate_->restart();
  ratio_ = 1.0 / (rate_->period() * take_rate_);
  soxr_set_io_ratio(resampler_->soxr, ratio_, 0);
  source_frames_in_ = 0;
  source_frames_out_ = 0;
  const auto start =
      static_cast<std::uint64_t>(std::max(0.0, std::round(take_time_s * take_rate_)));
  if (start > write_pos_) {
    // The stretch up to the source's return (or its first frame) is silence.
    const std::uint64_t silence = start - write_pos_;
    fifo_.insert(fifo_.end(), silence * channels_, 0.0F);
    figures_.filled_frames += silence;
    write_pos_ = start;
  }
  started_ = true;
  ++figures_.resyncs;
}

void TimelineFollower::push(std::span<const float> interleaved, double take_time_s) {
  const std::size_t frames = interleaved.size() / channels_;
  if (frames == 0) return;
  if (started_) {
    const double predicted = rate_->time_of(source_frames_in_);
    if (std::abs(take_time_s - predicted) > kResyncSeconds) started_ = false;
  }
  if (!started_) {
    // Frames that fall before what the timeline already holds are left out; the rest starts
    // at its own time.
    const double behind_s = static_cast<double>(write_pos_) / take_rate_ - take_time_s;
    std::size_t skip = 0;
    if (behind_s > 0) {
      skip = std::min(frames, static_cast<std::size_t>(std::ceil(behind_s * source_rate_)));
    }
    figures_.dropped_frames += skip;
    if (skip == frames) return;
    interleaved = interleaved.subspan(skip * channels_);
    take_time_s += static_cast<double>(skip) / source_rate_;
    resync(take_time_s);
  }
  rate_->add(source_frames_in_, take_time_s);
  steer();
  resample(interleaved);
}

void TimelineFollower::steer() {
  const double period = rate_->period();
  const double base = 1.0 / (period * take_rate_);
  // Where the source frame that is resampled next belongs. The resampler's output starts at
  // its input's first frame (its filter's delay is taken off), so that frame is the sum of
  // the ratios the output was made at, however much the resampler holds.
  const double ideal = rate_->time_of(source_frames_out_) * take_rate_;
  const double error = static_cast<double>(write_pos_) - ideal;  // > 0: we are late
  const double steer = std::clamp(error / (kSteerSeconds * take_rate_), -kMaxSteer, kMaxSteer);
  ratio_ = base * (1 + steer);
  // At once, not slewed: the sum above stays exact, and a step of at most kMaxSteer is
  // inaudible.
  soxr_set_io_ratio(resampler_->soxr, ratio_, 0);
}

void TimelineFollower::resample(std::span<const float> interleaved) {
  const std::size_t frames = interleaved.size() / channels_;
  std::size_t done_in = 0;
  while (done_in < frames) {
    const std::size_t room =
        static_cast<std::size_t>(static_cast<double>(frames - done_in) / ratio_) + 64;
    scratch_.resize(room * channels_);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_process(resampler_->soxr, interleaved.data() + done_in * channels_, frames - done_in,
                 &used, scratch_.data(), room, &made);
    done_in += used;
    fifo_.insert(fifo_.end(), scratch_.begin(),
                 scratch_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
    write_pos_ += made;
    source_frames_out_ += static_cast<double>(made) * ratio_;
    if (used == 0 && made == 0) break;
  }
  source_frames_in_ += static_cast<double>(done_in);
  figures_.measured_source_rate = 1.0 / rate_->period();
}

void TimelineFollower::pull(std::uint64_t end_frame, std::vector<float>& out) {
  if (end_frame <= read_pos_) return;
  const std::uint64_t held_end = std::min(write_pos_, end_frame);
  if (held_end > read_pos_) {
    const std::size_t samples = static_cast<std::size_t>(held_end - read_pos_) * channels_;
    const auto first = fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_head_);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(samples));
    fifo_head_ += samples;
    read_pos_ = held_end;
  }
  if (end_frame > read_pos_) {
    // The source is late or silent: the timeline goes on without it, and what it delivers
    // for this stretch later is dropped (the next block starts over in step).
    const std::uint64_t silence = end_frame - read_pos_;
    out.insert(out.end(), silence * channels_, 0.0F);
    figures_.filled_frames += silence;
    read_pos_ = end_frame;
    write_pos_ = end_frame;
    fifo_.clear();
    fifo_head_ = 0;
    started_ = false;
  }
  // Keep the buffer from growing: drop what was handed out once it is most of it.
  if (fifo_head_ > 0 && fifo_head_ * 2 >= fifo_.size()) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_head_));
    fifo_head_ = 0;
  }
}

TimelineFollower::Figures TimelineFollower::figures() const {
  return figures_;
}

}  // namespace velarion::dsp
