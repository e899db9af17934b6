// Cost of building one frame's draw data for the three plot views, headless (no renderer).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "ui/level_range.hpp"
#include "ui/painter.hpp"
#include "ui/waterfall.hpp"
#include "ui/waterfall_reference.hpp"
#include "ui/waveform.hpp"

namespace {

using velarion::ui::ImGuiPainter;
using velarion::ui::RgbaImage;
using velarion::ui::TextureId;
using velarion::ui::TextureUploader;

// This rate is passed to each view's draw call.
constexpr std::uint32_t kSampleRate = 48000;
constexpr float kFloorDb = velarion::ui::kDisplayFloorDb;
constexpr float kCeilingDb = velarion::ui::kDisplayCeilingDb;
// The spectrogram has 180 rows of 1024 dB values each, and the spectrum also has 1024 values.
constexpr std::size_t kRows = 180;
constexpr std::size_t kValues = 1024;

// Returns texture id 1 for every image without uploading anything; DoNotOptimize keeps the pixel
// data from being optimized away.
class NoUploader final : public TextureUploader {
 public:
  TextureId upload(const RgbaImage& image) override {
    benchmark::DoNotOptimize(image.pixels.data());
    return 1;
  }
};

// An ImGui context as the program sets it up, minus the window and OpenGL.
class HeadlessContext {
 public:
  // CreateContext also makes the new context current, which the ImGui:: calls below and in
  // run_frames rely on.
  HeadlessContext() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    // No settings or log files are read or written by the benchmark.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = {1280.0f, 1000.0f};
    // NewFrame requires a positive frame time; 1/30 s matches a 30 fps frame.
    io.DeltaTime = 1.0f / 30.0f;
    // As the OpenGL 3 renderer does; the per-cell baseline needs more than 65,536 vertices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Builds the font atlas, which NewFrame requires and a renderer backend would otherwise build.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  // Destroys the context, so each benchmark run gets a fresh one.
  ~HeadlessContext() { ImGui::DestroyContext(context_); }
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

 private:
  ImGuiContext* context_;
};

struct FrameData {
  std::vector<float> samples;
  std::vector<float> spectrum;
  // Two full sets of spectrogram rows that differ in every value, alternated per frame.
  std::array<std::vector<std::vector<float>>, 2> rows;

  // 4096 waveform samples and a 1024-value spectrum between −160 and −40 dB.
  FrameData() : samples(4096), spectrum(kValues) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    }
    for (std::size_t i = 0; i < kValues; ++i) {
      spectrum[i] = -100.0f + 60.0f * std::sin(static_cast<float>(i) * 0.01f);
    }
    for (std::size_t set = 0; set < rows.size(); ++set) {
      rows[set].assign(kRows, std::vector<float>(kValues));
      for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t j = 0; j < kValues; ++j) {
          const float phase = static_cast<float>(r * 7 + j + set * 13);
          // Shifting the phase by 13 per set and adding the set number makes the two sets differ,
          // so every frame hands the raster changed rows.
          rows[set][r][j] = -70.0f + 65.0f * std::sin(phase * 0.031f) + static_cast<float>(set);
        }
      }
    }
  }
};

// Each iteration draws a whole ImGui frame with the waveform, the spectrum and the given
// spectrogram, and alternates between the two row sets.
template <typename DrawSpectrogram>
void run_frames(benchmark::State& state, DrawSpectrogram draw_spectrogram) {
  HeadlessContext context;
  const FrameData data;
  std::size_t frame = 0;
  std::int64_t vertices = 0;
  for (auto _ : state) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Velarion", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    velarion::ui::draw_waveform(data.samples);
    velarion::ui::draw_spectrum(data.spectrum, kFloorDb, kCeilingDb, kSampleRate);
    draw_spectrogram(data.rows[frame % 2]);
    ImGui::End();
    ImGui::Render();
    // Only the last frame's vertex count is kept, and it is reported as the "vertices" counter.
    vertices = ImGui::GetDrawData()->TotalVtxCount;
    ++frame;
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}

void BM_FrameDraw(benchmark::State& state) {
  // The view and the uploader live outside the lambda, so their state carries over from frame to
  // frame as in the program.
  velarion::ui::WaterfallView view;
  NoUploader uploader;
  run_frames(state, [&](const std::vector<std::vector<float>>& rows) {
    velarion::ui::draw_waterfall(rows, kFloorDb, kCeilingDb, kSampleRate, view, uploader);
  });
}
BENCHMARK(BM_FrameDraw)->Unit(benchmark::kMillisecond);

// Baseline: the spectrogram as one filled rectangle per cell.
void BM_FrameDrawPerCellRects(benchmark::State& state) {
  // Draws the same rows as filled cells through a painter, clipped to the plot area.
  run_frames(state, [](const std::vector<std::vector<float>>& rows) {
    const velarion::ui::Rect rect =
        velarion::ui::allocate_plot_area(velarion::ui::kWaterfallHeight);
    ImGuiPainter painter(ImGui::GetWindowDrawList());
    painter.push_clip(rect);
    velarion::ui::paint_waterfall_cells_reference(painter, rect, rows, kFloorDb, kCeilingDb,
                                                  kSampleRate);
    painter.pop_clip();
  });
}
BENCHMARK(BM_FrameDrawPerCellRects)->Unit(benchmark::kMillisecond);

// The spectrogram raster alone, every row changed each time.
void BM_WaterfallRaster(benchmark::State& state) {
  const FrameData data;
  const velarion::ui::Rect rect{8.0f, 400.0f, 1272.0f, 640.0f};
  velarion::ui::WaterfallRaster raster;
  std::size_t frame = 0;
  for (auto _ : state) {
    // Only the raster update is timed, with no ImGui frame around it.
    benchmark::DoNotOptimize(
        raster.update(rect, data.rows[frame % 2], kFloorDb, kCeilingDb, kSampleRate));
    ++frame;
  }
}
BENCHMARK(BM_WaterfallRaster)->Unit(benchmark::kMillisecond);

}  // namespace
