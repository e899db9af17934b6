#include "dsp/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace velarion::dsp {

namespace {

constexpr float kPowerFloor = 1e-20F;  // -200 dB

// Every recording builds its engine on its own thread, and FFTW's planner keeps global state.
// Making the planner thread-safe once per process lets plans be made anywhere; the extra lock
// also covers destroy_plan, which touches the same planner state.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

void make_planner_thread_safe_once() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace

// One forward r2c plan bound to the engine's own input and output arrays.
class FftwPlan {
 public:
  FftwPlan(std::size_t n, float* in, std::complex<float>* out) {
    make_planner_thread_safe_once();
    const std::lock_guard lock(planner_mutex());
    // ESTIMATE: planning takes microseconds and leaves the arrays alone; MEASURE would cost
    // up to seconds per engine at the large sizes, and every recording makes a new engine.
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, reinterpret_cast<fftwf_complex*>(out),
                                  FFTW_ESTIMATE);
  }
  ~FftwPlan() {
    if (plan_ == nullptr) return;
    const std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(plan_);
  }
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;

  // False when the planner could not make a plan; the engine then computes no frames.
  bool execute() const {
    if (plan_ == nullptr) return false;
    fftwf_execute(plan_);
    return true;
  }

 private:
  fftwf_plan plan_ = nullptr;
};

StftEngine::StftEngine(std::size_t fft_size, std::size_t hop, std::uint32_t sample_rate,
                       std::uint16_t channels, WindowKind window_kind)
    : window_(build_window(window_kind, fft_size)),
      history_(fft_size, 0.0F),
      fft_size_(fft_size),
      // Callers guarantee at least 1; a zero here would stall push_interleaved, so clamp.
      hop_(std::max<std::size_t>(hop, 1)),
      sample_rate_(sample_rate),
      channels_(std::max<std::uint16_t>(channels, 1)) {
  for (const float w : window_) window_power_ += w * w;  // index order, float

  input_ = fftwf_alloc_real(fft_size_);
  spectrum_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(fft_size_ / 2 + 1));
  std::fill_n(input_, fft_size_, 0.0F);
  std::fill_n(spectrum_, fft_size_ / 2 + 1, std::complex<float>{});
  fft_ = std::make_shared<FftwPlan>(fft_size_, input_, spectrum_);
}

StftEngine::~StftEngine() {
  fft_.reset();
  fftwf_free(input_);
  fftwf_free(spectrum_);
}

StftEngine::StftEngine(StftEngine&& other) noexcept
    : fft_(std::move(other.fft_)),
      input_(std::exchange(other.input_, nullptr)),
      spectrum_(std::exchange(other.spectrum_, nullptr)),
      window_(std::move(other.window_)),
      history_(std::move(other.history_)),
      latest_db_(std::exchange(other.latest_db_, std::nullopt)),
      fft_size_(std::exchange(other.fft_size_, 0)),
      hop_(other.hop_),
      write_pos_(std::exchange(other.write_pos_, 0)),
      samples_since_frame_(std::exchange(other.samples_since_frame_, 0)),
      window_power_(other.window_power_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      filled_(std::exchange(other.filled_, false)) {}

StftEngine& StftEngine::operator=(StftEngine&& other) noexcept {
  if (this != &other) {
    StftEngine tmp(std::move(other));
    std::swap(fft_, tmp.fft_);
    std::swap(input_, tmp.input_);
    std::swap(spectrum_, tmp.spectrum_);
    std::swap(window_, tmp.window_);
    std::swap(history_, tmp.history_);
    std::swap(latest_db_, tmp.latest_db_);
    std::swap(fft_size_, tmp.fft_size_);
    std::swap(hop_, tmp.hop_);
    std::swap(write_pos_, tmp.write_pos_);
    std::swap(samples_since_frame_, tmp.samples_since_frame_);
    std::swap(window_power_, tmp.window_power_);
    std::swap(sample_rate_, tmp.sample_rate_);
    std::swap(channels_, tmp.channels_);
    std::swap(filled_, tmp.filled_);
  }
  return *this;
}

void StftEngine::push_interleaved(std::span<const float> samples) {
  if (fft_size_ == 0) return;  // moved-from
  const std::size_t ch = channels_;
  const float divisor = static_cast<float>(ch);
  const std::size_t total = samples.size();
  const float* src = samples.data();
  std::size_t pos = 0;  // index of the next chunk's first value

  while (pos < total) {
    // A run of mono samples that ends no later than the end of the history buffer and, once
    // the history is full, no later than the next frame; that way the frame check below is
    // the same as checking after every sample.
    std::size_t run = std::min((total - pos + ch - 1) / ch, fft_size_ - write_pos_);
    if (filled_) run = std::min(run, hop_ - samples_since_frame_);

    float* dst = history_.data() + write_pos_;
    if (ch == 1) {
      std::copy_n(src + pos, run, dst);  // x / 1.0f == x for every x
      pos += run;
    } else {
      for (std::size_t j = 0; j < run; ++j) {
        // The last chunk of a call may be short; it is still divided by the channel count.
        const std::size_t len = std::min(ch, total - pos);
        float sum = 0.0F;
        for (std::size_t c = 0; c < len; ++c) sum += src[pos + c];
        dst[j] = sum / divisor;
        pos += len;
      }
    }

    write_pos_ += run;
    samples_since_frame_ += run;
    if (write_pos_ == fft_size_) {
      write_pos_ = 0;
      filled_ = true;
    }
    if (filled_ && samples_since_frame_ >= hop_) {
      samples_since_frame_ = 0;
      compute_power_spectrum();
    }
  }
}

void StftEngine::compute_power_spectrum() {
  const std::size_t n = fft_size_;
  const std::size_t bins = n / 2 + 1;

  // History from oldest (at write_pos) to newest, times the window, in two straight runs.
  const float* hist = history_.data();
  const float* win = window_.data();
  const std::size_t older = n - write_pos_;
  for (std::size_t i = 0; i < older; ++i) input_[i] = hist[write_pos_ + i] * win[i];
  for (std::size_t i = 0; i < write_pos_; ++i) input_[older + i] = hist[i] * win[older + i];

  if (!fft_ || !fft_->execute()) return;

  const float scale = static_cast<float>(n) * window_power_;
  std::vector<float> db(bins);
  float* out = db.data();
  for (std::size_t k = 0; k < bins; ++k) {
    const float re = spectrum_[k].real();
    const float im = spectrum_[k].imag();
    out[k] = (re * re + im * im) / scale;
  }
  // One-sided spectrum: every bin but DC and Nyquist also carries its negative-frequency twin.
  for (std::size_t k = 1; k + 1 < bins; ++k) out[k] = 2.0F * out[k];
  for (std::size_t k = 0; k < bins; ++k) {
    const float p = out[k] > kPowerFloor ? out[k] : kPowerFloor;  // NaN takes the floor too
    out[k] = 10.0F * std::log10(p);
  }
  latest_db_ = std::move(db);
}

std::optional<std::vector<float>> StftEngine::take_latest_db() {
  return std::exchange(latest_db_, std::nullopt);
}

}  // namespace velarion::dsp
