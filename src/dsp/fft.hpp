#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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

// What one engine analyses of the interleaved input: the mix of all channels, one channel, or
// for stereo the mid (L + R) / 2 or the side (L - R) / 2.
struct TraceSource {
  enum class Kind : std::uint8_t { Mix, Channel, Mid, Side };
  Kind kind = Kind::Mix;
  std::uint16_t channel = 0;  // for Kind::Channel

  static TraceSource mix() { return {}; }
  static TraceSource of_channel(std::uint16_t c) { return {Kind::Channel, c}; }
  static TraceSource mid() { return {Kind::Mid, 0}; }
  static TraceSource side() { return {Kind::Side, 0}; }
  bool operator==(const TraceSource&) const = default;
};

// Which traces the spectrum shows: the mix, each channel (up to kMaxTraces), or mid and side.
enum class TraceMode : std::uint8_t { Mix, Channels, MidSide };
inline constexpr std::size_t kMaxTraces = 8;
// The sources of a mode's traces for a recording of `channels` channels; mid and side need
// two channels, other counts show each channel.
std::vector<TraceSource> trace_sources(TraceMode mode, std::uint16_t channels);

// How the shown spectrum follows the frames, in the power domain.
enum class Averaging : std::uint8_t {
  Off,          // the latest frame
  Exponential,  // each frame weighs in with 1 - exp(-hop / (rate * time constant))
  Infinite,     // the plain mean of every frame since the last reset
};

// What the shown spectrum is made of besides the latest frame. Smoothing is 1/`smoothing`
// octave (0: off): each bin the mean power of the bins within half that band on either side.
struct SpectrumProcessing {
  Averaging averaging = Averaging::Off;
  float time_constant_s = 1.0F;
  std::uint8_t smoothing = 0;

  bool active() const { return averaging != Averaging::Off || smoothing != 0; }
  bool operator==(const SpectrumProcessing&) const = default;
};

// Fractional-octave smoothing of a power spectrum whose bin k stands for k times the bin
// spacing: out[k] is the mean of power[j] over k / c <= j <= k * c, c = 2^(1 / (2 * fraction)).
// `prefix` is scratch of power.size() + 1 values. fraction 0 copies.
void smooth_fractional_octave(std::span<const double> power, std::span<double> prefix,
                              std::span<float> out, unsigned fraction);

// How much lower a sine between two bins reads than one on a bin, at worst (half a bin off),
// for the window, in dB (positive): 20 log10(|W(0)| / |W(1/2 bin)|) over n coefficients.
double scalloping_loss_db(WindowKind kind, std::size_t n = 4096);

// Short-time Fourier transform over a mono mix (or one channel, mid or side) of interleaved
// input. Levels are in dBFS: a sine of amplitude A on a bin reads 20 log10 A (0 dBFS is a
// full-scale sine) whatever the window and FFT size, since the window's coherent gain is
// divided out and each one-sided bin also counts its mirrored twin; between bins it reads up
// to scalloping_loss_db lower.
class StftEngine final : public FftFrameSink {
 public:
  // fft_size, hop and channels must be at least 1.
  StftEngine(std::size_t fft_size, std::size_t hop, std::uint32_t sample_rate,
             std::uint16_t channels, WindowKind window_kind,
             TraceSource source = TraceSource::mix());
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

  // Averaging and smoothing of the shown spectrum; a change restarts the average. While
  // averaging, every frame is computed.
  void set_processing(const SpectrumProcessing& processing);
  const SpectrumProcessing& processing() const { return processing_; }
  // Starts the average again from the next frame.
  void reset_average() { averaged_frames_ = 0; }
  std::uint64_t averaged_frames() const { return averaged_frames_; }
  // The newest shown spectrum (averaged and smoothed, in dB) not yet taken; only while the
  // processing is active (take_latest_db gives the plain frames either way).
  std::optional<std::vector<float>> take_latest_shown_db() {
    return std::exchange(latest_shown_db_, std::nullopt);
  }

  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop() const { return hop_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  WindowKind window_kind() const { return window_kind_; }
  const TraceSource& source() const { return source_; }

 private:
  // The newest frame's one-sided powers (dBFS scale, not yet in dB) into power_; false when
  // the transform failed.
  bool compute_power_spectrum();
  void fold_maximum(std::span<const float> db);
  // Folds the frame's powers into the average (while averaging).
  void fold_average();
  // The shown spectrum from the average (or the frame) into latest_shown_db_.
  void make_shown();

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
  // Kept only while the processing is active: the average in double, so an infinite one of
  // millions of frames stays exact; the smoothing's prefix sums and its output.
  std::vector<double> average_;
  std::vector<double> prefix_;
  std::optional<std::vector<float>> latest_shown_db_;
  SpectrumProcessing processing_;
  std::uint64_t averaged_frames_ = 0;
  TraceSource source_;
  bool tracking_ = false;
  bool has_maximum_ = false;
  std::size_t fft_size_ = 0;
  std::size_t hop_ = 1;
  std::size_t write_pos_ = 0;
  std::size_t samples_since_frame_ = 0;
  float window_gain_ = 0.0F;  // (sum of the coefficients)^2, the coherent gain's power
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 1;
  WindowKind window_kind_ = WindowKind::Hann;
  bool filled_ = false;
};

}  // namespace velarion::dsp
