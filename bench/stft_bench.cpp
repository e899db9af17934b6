// Cost of one STFT frame against the bare FFT it is built around, measured in the same run.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/fft.hpp"
#include "dsp/windows.hpp"

namespace {

std::vector<float> bench_noise(std::size_t count) {
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  std::vector<float> out(count);
  for (float& v : out) v = dist(gen);
  return out;
}

// One engine frame per iteration: with hop = fft_size, pushing one hop of mono samples into a
// filled engine computes exactly one frame (window, FFT, power, dB), which is then taken.
void BM_StftFrame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  velarion::dsp::StftEngine engine(n, n, 48000, 1, velarion::dsp::WindowKind::Hann);
  const std::vector<float> hop = bench_noise(n);
  engine.push_interleaved(hop);  // fill the history
  if (!engine.take_latest_db()) state.SkipWithError("engine did not produce its first frame");

  for (auto _ : state) {
    engine.push_interleaved(hop);
    auto db = engine.take_latest_db();
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations());
}

// The transform alone: an r2c plan of the same size, made the way the engine makes its own, on
// arrays placed as the engine places its input and spectrum (a quarter of a 4 KiB page apart
// modulo the page), so that neither side gains or loses by where the allocator put its arrays.
void BM_FftwBare(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPage = 1024;  // floats in 4 KiB
  const std::size_t in_at = 2 * kPage / 4;
  const std::size_t out_at = (in_at + n + kPage - 1) / kPage * kPage + 3 * kPage / 4;
  float* block = fftwf_alloc_real(out_at + 2 * (n / 2 + 1));
  float* in = block + in_at;
  auto* out = reinterpret_cast<fftwf_complex*>(block + out_at);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  const std::vector<float> x = bench_noise(n);
  std::copy(x.begin(), x.end(), in);

  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());

  fftwf_destroy_plan(plan);
  fftwf_free(block);
}

}  // namespace

BENCHMARK(BM_StftFrame)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384);
BENCHMARK(BM_FftwBare)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384);
