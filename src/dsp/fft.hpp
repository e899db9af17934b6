#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/windows.hpp"

namespace velarion::dsp {

// Where the worker takes finished spectra from.
class FftFrameSink {
 public:
  virtual ~FftFrameSink() = default;
  // The newest spectrum (fft_size/2 + 1 values in dB) not yet taken, if any.
  virtual std::optional<std::vector<float>> take_latest_db() = 0;
};

// 10 * log10(power) with a floor of 1e-20 (-200 dB) that NaN also falls to: the conversion every
// bin of every frame goes through. Each result is the float 10.0f * std::log10(max(power, 1e-20f))
// gives with the C library here.
float power_to_db(float power);
// The same for a whole list, in place, several values at a time.
void powers_to_db(std::span<float> values);

class FftwPlan;  // shared handle to an FFTW single-precision r2c plan

// Short-time Fourier transform over a mono mix of interleaved input.
class StftEngine final : public FftFrameSink {
 public:
  // fft_size, hop and channels must be at least 1.
  StftEngine(std::size_t fft_size, std::size_t hop, std::uint32_t sample_rate,
             std::uint16_t channels, WindowKind window_kind);
  ~StftEngine() override;
  StftEngine(const StftEngine&) = delete;
  StftEngine& operator=(const StftEngine&) = delete;
  StftEngine(StftEngine&&) noexcept;
  StftEngine& operator=(StftEngine&&) noexcept;

  // Consumes all of `samples` (interleaved); may compute zero, one or several frames.
  void push_interleaved(std::span<const float> samples);
  std::optional<std::vector<float>> take_latest_db() override;

  // For an engine just built with new settings over the same input: takes over the newest mono
  // samples `previous` holds (as many as this history takes) and, when `previous` had a whole
  // history, computes a frame from them at once, so the new settings show without waiting for a
  // window of fresh input. A longer history than `previous` had starts silent in its older part.
  void continue_from(const StftEngine& previous);

  // While on, every frame is computed (otherwise only the last of each push is) and the
  // per-bin maximum in dB of the frames since the last clear_maximum is kept, so a peak hold
  // misses no frame. Switching it off forgets the maximum.
  void track_maximum(bool on);
  bool tracking_maximum() const { return tracking_; }
  // The per-bin maximum (fft_size/2 + 1 values), empty when no frame was computed since the
  // last clear.
  std::span<const float> maximum_db() const {
    return has_maximum_ ? std::span<const float>(maximum_db_) : std::span<const float>();
  }
  void clear_maximum() { has_maximum_ = false; }

  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop() const { return hop_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  WindowKind window_kind() const { return window_kind_; }

 private:
  // The newest frame's spectrum in dB into power_; false when the transform failed.
  bool compute_power_spectrum();
  void fold_maximum(std::span<const float> db);

  std::shared_ptr<FftwPlan> fft_;
  // One FFTW-aligned block holds the per-frame arrays below (see the layout in fft.cpp).
  float* arena_ = nullptr;
  float* history_ = nullptr;                 // fft_size mono samples, circular
  float* window_ = nullptr;                  // fft_size coefficients
  float* input_ = nullptr;                   // fft_size reals
  std::complex<float>* spectrum_ = nullptr;  // fft_size/2 + 1 bins
  float* power_ = nullptr;                   // fft_size/2 + 1 powers, then decibels
  std::optional<std::vector<float>> latest_db_;
  std::vector<float> maximum_db_;
  bool tracking_ = false;
  bool has_maximum_ = false;
  std::size_t fft_size_ = 0;
  std::size_t hop_ = 1;
  std::size_t write_pos_ = 0;
  std::size_t samples_since_frame_ = 0;
  float window_power_ = 0.0F;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 1;
  WindowKind window_kind_ = WindowKind::Hann;
  bool filled_ = false;
};

}  // namespace velarion::dsp
