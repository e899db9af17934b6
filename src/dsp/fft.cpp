#include "dsp/fft.hpp"

#include <fftw3.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>

namespace velarion::dsp {

namespace {

constexpr float kPowerFloor = 1e-20F;  // -200 dB

// Decibels are 10 * log10(p) with log10 computed in float here (fdlibm's single-precision
// log10 arithmetic over a table-driven logf), within 3 units in the last place of the exact
// value (the unit tests hold it to std::log10 in double over every mantissa), only faster: the
// library call's wrapper costs more than the logarithm, and every bin of every frame goes
// through it.
//
// For positive, finite, normal x = 2^k * m with m in [0.5, 2):
//   log10(x) = (y * log10(2)_lo + ln(m) / ln(10)) + y * log10(2)_hi,   y = k (as a float)
// with log10(2) split into a part exact in float and a small correction.
constexpr float kInvLn10 = 4.3429449201e-01F;     // 0x3ede5bd9
constexpr float kLog10Of2Hi = 3.0102920532e-01F;  // 0x3e9a2080
constexpr float kLog10Of2Lo = 7.9034151668e-07F;  // 0x355427db

inline float log10_positive_normal(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const auto k = static_cast<std::int32_t>(bits >> 23) - 127;
  const std::int32_t below_one = k < 0 ? 1 : 0;  // then m goes in [0.5, 1) instead of [1, 2)
  const auto y = static_cast<float>(k + below_one);
  const auto m = std::bit_cast<float>((bits & 0x007fffffU) |
                                      (static_cast<std::uint32_t>(0x7f - below_one) << 23));
  const float z = y * kLog10Of2Lo + kInvLn10 * std::log(m);
  return z + y * kLog10Of2Hi;
}

inline float db_of_power(float p) {
  p = p > kPowerFloor ? p : kPowerFloor;  // NaN takes the floor too
  // p is now at least the floor, far above the subnormals; only +inf needs the general path.
  return 10.0F *
         (p <= std::numeric_limits<float>::max() ? log10_positive_normal(p) : std::log10(p));
}

// ln(m) for m in [0.5, 2), four at a time, with the same operations, table and fused
// multiply-adds as the C library's logf on processors with AVX2 and FMA (the Arm optimized
// routines' logf, MIT licence): ln(m) = k*ln2 + ln(c) + p(z/c - 1), c from a 16-entry table.
// On other processors the library's logf itself is called. Both paths are held to the same
// bound.
struct LogfTable {
  double invc[16];
  double logc[16];
};
constexpr LogfTable kLogf = {
    {0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0, 0x1.3c995b0b80385p+0,
     0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
     0x1.0953f419900a7p+0, 0x1p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1, 0x1.b2036576afce6p-1,
     0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1},
    {-0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
     -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
     -0x1.252f438e10c1ep-5, 0x0p+0, 0x1.aa5aa5df25984p-5, 0x1.c5e53aa362eb4p-4,
     0x1.526e57720db08p-3, 0x1.bc2860d22477p-3, 0x1.1058bc8a07ee1p-2, 0x1.4043057b6ee09p-2},
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogfPoly[3] = {-0x1.00ea348b88334p-2, 0x1.5575b0be00b6ap-2,
                                 -0x1.ffffef20a4123p-2};

#if defined(__x86_64__)
// The table as (1/c, ln c) pairs, so that one 16-byte load fetches both values of a lane: four
// loads and a few shuffles cost less than two gathers on the processors we run on.
struct LogfPair {
  double invc;
  double logc;
};
constexpr auto kLogfPairs = [] {
  std::array<LogfPair, 16> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kLogf.invc[i], kLogf.logc[i]};
  return pairs;
}();

// ln of four mantissas given as float bit patterns in [0.5, 2), in double as the library does.
__attribute__((target("avx2,fma"))) inline __m128 ln_mantissas4(__m128i ix) {
  const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
  const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 19), _mm_set1_epi32(15));
  const __m128i e = _mm_srai_epi32(tmp, 23);
  const __m128i iz =
      _mm_sub_epi32(ix, _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000U))));
  const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
  // Lane j's pair; then (invc0 logc0 invc2 logc2) and (invc1 logc1 invc3 logc3) unpacked.
  const double* table = &kLogfPairs[0].invc;
  const __m128d p0 = _mm_loadu_pd(table + 2 * _mm_cvtsi128_si32(i));
  const __m128d p1 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(i, 1));
  const __m128d p2 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(i, 2));
  const __m128d p3 = _mm_loadu_pd(table + 2 * _mm_extract_epi32(i, 3));
  const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);
  const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);
  const __m256d invc = _mm256_unpacklo_pd(p02, p13);
  const __m256d logc = _mm256_unpackhi_pd(p02, p13);
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(e), _mm256_set1_pd(kLn2), logc);
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kLogfPoly[1]), r, _mm256_set1_pd(kLogfPoly[2]));
  y = _mm256_fmadd_pd(_mm256_set1_pd(kLogfPoly[0]), r2, y);
  y = _mm256_fmadd_pd(y, r2, _mm256_add_pd(y0, r));
  return _mm256_cvtpd_ps(y);
}

// db_of_power of eight values in one pass: floor, split into exponent and mantissa, ln of the
// mantissas, log10 put together; the float steps are those of log10_positive_normal. Its products
// and sums must stay apart: the analysis code is compiled with -ffp-contract=off.
__attribute__((target("avx2,fma"))) inline __m256 db8(__m256 v) {
  const __m256 floor_power = _mm256_set1_ps(kPowerFloor);
  const __m256i bias = _mm256_set1_epi32(127);
  // NaN lanes compare false and take the floor, like every power at or below it.
  v = _mm256_blendv_ps(floor_power, v, _mm256_cmp_ps(v, floor_power, _CMP_GT_OQ));
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias);
  const __m256i below_one = _mm256_srli_epi32(e, 31);  // then m goes in [0.5, 1)
  __m256 y = _mm256_cvtepi32_ps(_mm256_add_epi32(e, below_one));
  // +inf: y = inf and m = 1 make the sum below inf, as log10(inf) is.
  y = _mm256_blendv_ps(
      y, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
      _mm256_cmp_ps(v, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_GT_OQ));
  const __m256i m = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                    _mm256_slli_epi32(_mm256_sub_epi32(bias, below_one), 23));
  const __m256 ln_m = _mm256_set_m128(ln_mantissas4(_mm256_extracti128_si256(m, 1)),
                                      ln_mantissas4(_mm256_castsi256_si128(m)));
  const __m256 z = _mm256_add_ps(_mm256_mul_ps(y, _mm256_set1_ps(kLog10Of2Lo)),
                                 _mm256_mul_ps(_mm256_set1_ps(kInvLn10), ln_m));
  return _mm256_mul_ps(_mm256_set1_ps(10.0F),
                       _mm256_add_ps(z, _mm256_mul_ps(y, _mm256_set1_ps(kLog10Of2Hi))));
}

__attribute__((target("avx2,fma"))) void powers_to_db_avx2(float* p, std::size_t count) {
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) _mm256_storeu_ps(p + k, db8(_mm256_loadu_ps(p + k)));
  for (; k < count; ++k) p[k] = db_of_power(p[k]);
}

#endif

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

// The per-frame loops, four lanes at a time. Lane arithmetic is plain IEEE float, element by
// element in the same order as the scalar code, so results do not depend on the lane count.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, F4 v) {
  std::memcpy(p, &v, sizeof v);
}
inline F4 splat(float x) {
  return F4{x, x, x, x};
}

// dst[i] = a[i] * b[i]
void multiply(const float* a, const float* b, float* dst, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) store4(dst + i, load4(a + i) * load4(b + i));
  for (; i < count; ++i) dst[i] = a[i] * b[i];
}

// out[k] = (re^2 + im^2) / scale
void power(const std::complex<float>* bins, float* out, std::size_t count, float scale) {
  const auto* f = reinterpret_cast<const float*>(bins);  // re, im, re, im, ...
  const F4 s = splat(scale);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const F4 a = load4(f + 2 * k);
    const F4 b = load4(f + 2 * k + 4);
    const F4 re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const F4 im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    store4(out + k, (re * re + im * im) / s);
  }
  for (; k < count; ++k) {
    const float re = f[2 * k];
    const float im = f[2 * k + 1];
    out[k] = (re * re + im * im) / scale;
  }
}

void scale_by_four(float* p, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) store4(p + i, splat(4.0F) * load4(p + i));
  for (; i < count; ++i) p[i] = 4.0F * p[i];
}

// db_of_power over a block of at most kDbBlock values (a multiple of four), in three passes:
// split each floored power into exponent and mantissa, take ln of the mantissas with the
// library's logf, then put log10 together.
constexpr std::size_t kDbBlock = 256;

void block_to_db(float* p, std::size_t count) {
  float exponents[kDbBlock];
  const F4 floor_power = splat(kPowerFloor);
  const F4 largest = splat(std::numeric_limits<float>::max());
  const F4 inf = splat(std::numeric_limits<float>::infinity());
  for (std::size_t k = 0; k < count; k += 4) {
    F4 v = load4(p + k);
    v = v > floor_power ? v : floor_power;  // NaN lanes compare false and take the floor
    const auto bits = std::bit_cast<U4>(v);
    const I4 e = reinterpret_cast<I4>(bits >> 23) - 127;
    const I4 below_one = reinterpret_cast<I4>(reinterpret_cast<U4>(e) >> 31);
    F4 y = __builtin_convertvector(e + below_one, F4);
    // +inf: y = inf and m = 1 make the sum below inf, as log10(inf) is.
    y = v > largest ? inf : y;
    const U4 m = (bits & 0x007fffffU) | (reinterpret_cast<U4>(127 - below_one) << 23);
    store4(exponents + k, y);
    store4(p + k, std::bit_cast<F4>(m));
  }
  for (std::size_t k = 0; k < count; ++k) p[k] = std::log(p[k]);
  for (std::size_t k = 0; k < count; k += 4) {
    const F4 y = load4(exponents + k);
    const F4 z = y * splat(kLog10Of2Lo) + splat(kInvLn10) * load4(p + k);
    store4(p + k, splat(10.0F) * (z + y * splat(kLog10Of2Hi)));
  }
}

void powers_to_db_portable(float* p, std::size_t count) {
  const std::size_t bulk = count - count % 4;
  for (std::size_t k = 0; k < bulk; k += kDbBlock) block_to_db(p + k, std::min(kDbBlock, bulk - k));
  for (std::size_t k = bulk; k < count; ++k) p[k] = db_of_power(p[k]);
}

using PowersToDb = void (*)(float* p, std::size_t count);

// Chosen once for this processor.
PowersToDb pick_powers_to_db() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The library makes the same choice between its logf variants.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return powers_to_db_avx2;
#endif
  return powers_to_db_portable;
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

namespace {

// Where each per-frame array sits in the engine's block, in floats. Every array starts a whole
// number of 4 KiB pages after the block's start plus its own quarter of a page, so no two of
// them share their addresses modulo 4 KiB: a loop that stores into one array while it loads the
// next elements of another would otherwise wait on the processor's guess that the load depends on
// the store, and how often that happens would depend on where the allocator put each array.
struct ArenaLayout {
  std::size_t history, window, input, spectrum, power, total;
};

ArenaLayout arena_layout(std::size_t n) {
  constexpr std::size_t kPage = 1024;    // floats in 4 KiB
  constexpr std::size_t kQuarter = 256;  // floats in 1 KiB
  const std::size_t bins = n / 2 + 1;
  const auto place = [](std::size_t end, std::size_t quarter) {
    return (end + kPage - 1) / kPage * kPage + quarter * kQuarter;
  };
  ArenaLayout layout{};
  layout.history = 0;
  layout.window = place(layout.history + n, 1);
  layout.input = place(layout.window + n, 2);
  layout.spectrum = place(layout.input + n, 3);
  layout.power = place(layout.spectrum + 2 * bins, 0);
  layout.total = layout.power + bins;
  return layout;
}

}  // namespace

StftEngine::StftEngine(std::size_t fft_size, std::size_t hop, std::uint32_t sample_rate,
                       std::uint16_t channels, WindowKind window_kind, TraceSource source)
    : source_(source),
      fft_size_(fft_size),
      // Callers guarantee at least 1; a zero here would stall push_interleaved, so clamp.
      hop_(std::max<std::size_t>(hop, 1)),
      sample_rate_(sample_rate),
      channels_(std::max<std::uint16_t>(channels, 1)),
      window_kind_(window_kind) {
  const std::vector<float> window = build_window(window_kind, fft_size);
  float sum = 0.0F;
  for (const float w : window) sum += w;  // index order, float
  window_gain_ = sum * sum;

  const ArenaLayout layout = arena_layout(fft_size_);
  arena_ = fftwf_alloc_real(layout.total);
  if (arena_ == nullptr) throw std::bad_alloc();
  std::fill_n(arena_, layout.total, 0.0F);
  history_ = arena_ + layout.history;
  window_ = arena_ + layout.window;
  input_ = arena_ + layout.input;
  spectrum_ = reinterpret_cast<std::complex<float>*>(arena_ + layout.spectrum);
  power_ = arena_ + layout.power;
  std::copy(window.begin(), window.end(), window_);
  fft_ = std::make_shared<FftwPlan>(fft_size_, input_, spectrum_);
}

StftEngine::~StftEngine() {
  fft_.reset();
  fftwf_free(arena_);
}

StftEngine::StftEngine(StftEngine&& other) noexcept
    : fft_(std::move(other.fft_)),
      arena_(std::exchange(other.arena_, nullptr)),
      history_(std::exchange(other.history_, nullptr)),
      window_(std::exchange(other.window_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      spectrum_(std::exchange(other.spectrum_, nullptr)),
      power_(std::exchange(other.power_, nullptr)),
      latest_db_(std::exchange(other.latest_db_, std::nullopt)),
      maximum_db_(std::move(other.maximum_db_)),
      average_(std::move(other.average_)),
      prefix_(std::move(other.prefix_)),
      latest_shown_db_(std::exchange(other.latest_shown_db_, std::nullopt)),
      processing_(other.processing_),
      averaged_frames_(std::exchange(other.averaged_frames_, 0)),
      source_(other.source_),
      tracking_(std::exchange(other.tracking_, false)),
      has_maximum_(std::exchange(other.has_maximum_, false)),
      fft_size_(std::exchange(other.fft_size_, 0)),
      hop_(other.hop_),
      write_pos_(std::exchange(other.write_pos_, 0)),
      samples_since_frame_(std::exchange(other.samples_since_frame_, 0)),
      window_gain_(other.window_gain_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      window_kind_(other.window_kind_),
      filled_(std::exchange(other.filled_, false)) {}

StftEngine& StftEngine::operator=(StftEngine&& other) noexcept {
  if (this != &other) {
    StftEngine tmp(std::move(other));
    std::swap(fft_, tmp.fft_);
    std::swap(arena_, tmp.arena_);
    std::swap(history_, tmp.history_);
    std::swap(window_, tmp.window_);
    std::swap(input_, tmp.input_);
    std::swap(spectrum_, tmp.spectrum_);
    std::swap(power_, tmp.power_);
    std::swap(latest_db_, tmp.latest_db_);
    std::swap(maximum_db_, tmp.maximum_db_);
    std::swap(average_, tmp.average_);
    std::swap(prefix_, tmp.prefix_);
    std::swap(latest_shown_db_, tmp.latest_shown_db_);
    std::swap(processing_, tmp.processing_);
    std::swap(averaged_frames_, tmp.averaged_frames_);
    std::swap(source_, tmp.source_);
    std::swap(tracking_, tmp.tracking_);
    std::swap(has_maximum_, tmp.has_maximum_);
    std::swap(fft_size_, tmp.fft_size_);
    std::swap(hop_, tmp.hop_);
    std::swap(write_pos_, tmp.write_pos_);
    std::swap(samples_since_frame_, tmp.samples_since_frame_);
    std::swap(window_gain_, tmp.window_gain_);
    std::swap(sample_rate_, tmp.sample_rate_);
    std::swap(channels_, tmp.channels_);
    std::swap(window_kind_, tmp.window_kind_);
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

    float* dst = history_ + write_pos_;
    if (source_.kind != TraceSource::Kind::Mix && ch > 1) {
      const std::size_t c = source_.channel;
      for (std::size_t j = 0; j < run; ++j) {
        const std::size_t len = std::min(ch, total - pos);
        const float* frame = src + pos;
        switch (source_.kind) {
          case TraceSource::Kind::Channel:
            dst[j] = c < len ? frame[c] : 0.0F;
            break;
          case TraceSource::Kind::Mid:
            dst[j] = (frame[0] + (len > 1 ? frame[1] : 0.0F)) * 0.5F;
            break;
          default:  // Side
            dst[j] = (frame[0] - (len > 1 ? frame[1] : 0.0F)) * 0.5F;
            break;
        }
        pos += len;
      }
    } else if (ch == 1) {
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
      // Only the last frame of a call survives; when this call still holds a whole hop, a
      // later frame of it replaces this one, so its transform would be wasted work, unless the
      // maximum over every frame is being kept.
      const std::size_t mono_left = (total - pos + ch - 1) / ch;
      const bool last = mono_left < hop_;
      const bool averaging = processing_.averaging != Averaging::Off;
      if ((last || tracking_ || averaging) && compute_power_spectrum()) {
        const std::size_t bins = fft_size_ / 2 + 1;
        if (averaging) fold_average();
        if (last && processing_.active()) make_shown();
        powers_to_db(std::span<float>(power_, bins));
        if (tracking_) fold_maximum(std::span<const float>(power_, bins));
        if (last) latest_db_.emplace(power_, power_ + bins);
      }
    }
  }
}

void StftEngine::track_maximum(bool on) {
  if (on && maximum_db_.size() != fft_size_ / 2 + 1) maximum_db_.assign(fft_size_ / 2 + 1, 0.0F);
  if (!on) has_maximum_ = false;
  tracking_ = on;
}

void StftEngine::fold_maximum(std::span<const float> db) {
  if (!has_maximum_) {
    std::copy(db.begin(), db.end(), maximum_db_.begin());
    has_maximum_ = true;
    return;
  }
  // Levels come floored from the dB conversion, never NaN.
  for (std::size_t i = 0; i < db.size(); ++i) maximum_db_[i] = std::max(maximum_db_[i], db[i]);
}

bool StftEngine::compute_power_spectrum() {
  const std::size_t n = fft_size_;
  const std::size_t bins = n / 2 + 1;

  // History from oldest (at write_pos) to newest, times the window, in two straight runs.
  const std::size_t older = n - write_pos_;
  multiply(history_ + write_pos_, window_, input_, older);
  multiply(history_, window_ + older, input_ + older, write_pos_);

  if (!fft_ || !fft_->execute()) return false;

  // Divided by the coherent gain's power, a sine of amplitude A on a bin gives (A / 2)^2.
  power(spectrum_, power_, bins, window_gain_);
  // One-sided spectrum: every bin but DC and Nyquist also carries its negative-frequency twin,
  // whose amplitude adds to its own (2^2), so the sine reads A^2: 0 dBFS at full scale.
  if (bins > 2) scale_by_four(power_ + 1, bins - 2);
  return true;
}

void StftEngine::set_processing(const SpectrumProcessing& processing) {
  processing_ = processing;
  averaged_frames_ = 0;
  latest_shown_db_.reset();
  if (!processing.active()) {
    // Nothing kept while off.
    std::vector<double>().swap(average_);
    std::vector<double>().swap(prefix_);
    return;
  }
  const std::size_t bins = fft_size_ / 2 + 1;
  average_.assign(bins, 0.0);
  prefix_.assign(bins + 1, 0.0);
}

void StftEngine::fold_average() {
  const std::size_t bins = fft_size_ / 2 + 1;
  double weight = 1.0;  // the first frame after a reset is the average
  if (averaged_frames_ > 0) {
    if (processing_.averaging == Averaging::Infinite) {
      weight = 1.0 / static_cast<double>(averaged_frames_ + 1);
    } else {
      const double frame_s = static_cast<double>(hop_) / std::max<double>(sample_rate_, 1.0);
      const double tau = std::max<double>(processing_.time_constant_s, 1e-6);
      weight = -std::expm1(-frame_s / tau);
    }
  }
  for (std::size_t k = 0; k < bins; ++k) {
    average_[k] += weight * (static_cast<double>(power_[k]) - average_[k]);
  }
  ++averaged_frames_;
}

void StftEngine::make_shown() {
  const std::size_t bins = fft_size_ / 2 + 1;
  if (processing_.averaging == Averaging::Off) {
    for (std::size_t k = 0; k < bins; ++k) average_[k] = power_[k];
  }
  std::vector<float> shown(bins);
  smooth_fractional_octave(average_, prefix_, shown, processing_.smoothing);
  powers_to_db(shown);
  latest_shown_db_ = std::move(shown);
}

void smooth_fractional_octave(std::span<const double> power, std::span<double> prefix,
                              std::span<float> out, unsigned fraction) {
  const std::size_t n = std::min(power.size(), out.size());
  if (fraction == 0 || prefix.size() < n + 1) {
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(power[k]);
    return;
  }
  prefix[0] = 0.0;
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + power[k];
  const double c = std::exp2(0.5 / static_cast<double>(fraction));
  for (std::size_t k = 0; k < n; ++k) {
    const double centre = static_cast<double>(k);
    // Bins whose frequency lies within the band around bin k; always bin k itself.
    auto lo = static_cast<std::size_t>(std::ceil(centre / c - 1e-9));
    auto hi = static_cast<std::size_t>(std::floor(centre * c + 1e-9));
    lo = std::min(lo, k);
    hi = std::min(std::max(hi, k), n - 1);
    out[k] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1));
  }
}

std::vector<TraceSource> trace_sources(TraceMode mode, std::uint16_t channels) {
  if (mode == TraceMode::Mix || channels == 0) return {TraceSource::mix()};
  if (mode == TraceMode::MidSide && channels == 2) return {TraceSource::mid(), TraceSource::side()};
  std::vector<TraceSource> sources;
  for (std::uint16_t c = 0; c < channels && sources.size() < kMaxTraces; ++c) {
    sources.push_back(TraceSource::of_channel(c));
  }
  return sources;
}

double scalloping_loss_db(WindowKind kind, std::size_t n) {
  const std::vector<float> w = build_window(kind, n);
  double sum = 0.0;
  std::complex<double> half;
  for (std::size_t i = 0; i < n; ++i) {
    sum += w[i];
    half += static_cast<double>(w[i]) *
            std::polar(1.0, -std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
  }
  return 20.0 * std::log10(sum / std::abs(half));
}

float power_to_db(float power) {
  return db_of_power(power);
}

void powers_to_db(std::span<float> values) {
  static const PowersToDb convert = pick_powers_to_db();
  convert(values.data(), values.size());
}

void StftEngine::continue_from(const StftEngine& previous) {
  if (fft_size_ == 0 || previous.fft_size_ == 0) return;  // moved-from
  const std::size_t held = previous.filled_ ? previous.fft_size_ : previous.write_pos_;
  const std::size_t take = std::min(held, fft_size_);
  if (take == 0) return;
  // The newest `take` samples of the previous history, oldest first.
  std::vector<float> newest(take);
  const std::size_t start = (previous.write_pos_ + previous.fft_size_ - take) % previous.fft_size_;
  for (std::size_t i = 0; i < take; ++i) {
    newest[i] = previous.history_[(start + i) % previous.fft_size_];
  }
  std::fill_n(history_, fft_size_, 0.0F);
  samples_since_frame_ = 0;
  if (!previous.filled_) {
    // Nothing was shown yet: the history goes on filling as it would have.
    std::copy(newest.begin(), newest.end(), history_);
    write_pos_ = take % fft_size_;
    filled_ = take == fft_size_;
    return;
  }
  std::copy(newest.begin(), newest.end(), history_ + (fft_size_ - take));
  write_pos_ = 0;
  filled_ = true;
  if (compute_power_spectrum()) {
    const std::size_t bins = fft_size_ / 2 + 1;
    if (processing_.averaging != Averaging::Off) fold_average();
    if (processing_.active()) make_shown();
    powers_to_db(std::span<float>(power_, bins));
    latest_db_.emplace(power_, power_ + bins);
    if (tracking_) fold_maximum(std::span<const float>(power_, bins));
  }
}

std::optional<std::vector<float>> StftEngine::take_latest_db() {
  return std::exchange(latest_db_, std::nullopt);
}

}  // namespace velarion::dsp
