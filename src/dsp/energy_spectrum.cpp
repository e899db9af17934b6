#include "dsp/energy_spectrum.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace velarion::dsp {

// FFTW's planner keeps global state: every plan made or destroyed here goes through the planner
// lock FFTW installs once asked (the STFT engine asks too; asking twice is harmless).
struct EnergySpectrum::Plan {
  explicit Plan(std::size_t n) {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    in = fftwf_alloc_real(n);
    out = fftwf_alloc_complex(n / 2 + 1);
    if (in != nullptr && out != nullptr) {
      plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    }
  }
  ~Plan() {
    if (plan != nullptr) fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
};

std::size_t EnergySpectrum::segment_for_rate(std::uint32_t sample_rate) {
  std::size_t n = 256;
  while (static_cast<double>(sample_rate) / static_cast<double>(n) > 0.75) n *= 2;
  return n;
}

EnergySpectrum::EnergySpectrum(std::size_t segment)
    : segment_(std::max<std::size_t>(2, segment & ~std::size_t{1})),
      half_(segment_ / 2),
      plan_(std::make_unique<Plan>(segment_)),
      window_(segment_),
      buffer_(segment_, 0.0f),
      power_(segment_ / 2 + 1, 0.0) {
  // The power-complementary window sin(pi/2 sin^2(pi (n + 1/2) / N)): its square plus the
  // square of the one half a segment on is sin^2 + cos^2 of the same angle, one; and its side
  // lobes fall far faster than the plain sine window's, so little leaks into the next bands.
  for (std::size_t n = 0; n < segment_; ++n) {
    const double s =
        std::sin(std::numbers::pi * (static_cast<double>(n) + 0.5) / static_cast<double>(segment_));
    window_[n] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
  }
}

EnergySpectrum::~EnergySpectrum() = default;
EnergySpectrum::EnergySpectrum(EnergySpectrum&&) noexcept = default;
EnergySpectrum& EnergySpectrum::operator=(EnergySpectrum&&) noexcept = default;

void EnergySpectrum::push(const float* samples, std::size_t frames, std::size_t stride) {
  samples_ += frames;
  float* second = buffer_.data() + half_;
  while (frames > 0) {
    const std::size_t take = std::min(frames, half_ - fill_);
    float* dst = second + fill_;
    if (stride == 1) {
      std::copy_n(samples, take, dst);
    } else {
      for (std::size_t i = 0; i < take; ++i) dst[i] = samples[i * stride];
    }
    samples += take * stride;
    frames -= take;
    fill_ += take;
    if (fill_ == half_) {
      add_segment();
      std::copy_n(second, half_, buffer_.data());
      fill_ = 0;
    }
  }
}

void EnergySpectrum::add_segment() {
  if (plan_->plan == nullptr) return;
  float* in = plan_->in;
  for (std::size_t n = 0; n < segment_; ++n) in[n] = buffer_[n] * window_[n];
  fftwf_execute(plan_->plan);
  const fftwf_complex* out = plan_->out;
  for (std::size_t k = 0; k < power_.size(); ++k) {
    const double re = out[k][0];
    const double im = out[k][1];
    power_[k] += re * re + im * im;
  }
}

std::vector<double> EnergySpectrum::finish() {
  std::vector<double> result(power_.size(), 0.0);
  if (finished_ || samples_ == 0) {
    finished_ = true;
    return result;
  }
  finished_ = true;
  float* second = buffer_.data() + half_;
  // The open half, completed with silence, then a segment of the last half and silence: after
  // that every sample has been under two segments.
  if (fill_ > 0) {
    std::fill(second + fill_, second + half_, 0.0f);
    add_segment();
    std::copy_n(second, half_, buffer_.data());
  }
  std::fill(second, second + half_, 0.0f);
  add_segment();
  // sum over all k of |X_k|^2 = N * sum of the windowed samples' squares; one-sided, every bin
  // but 0 Hz and Nyquist stands for its mirror too.
  const double scale = 1.0 / (static_cast<double>(segment_) * static_cast<double>(samples_));
  for (std::size_t k = 0; k < power_.size(); ++k) {
    const bool edge = k == 0 || k + 1 == power_.size();
    result[k] = power_[k] * scale * (edge ? 1.0 : 2.0);
  }
  return result;
}

}  // namespace velarion::dsp
