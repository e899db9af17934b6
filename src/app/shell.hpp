#pragma once

#include <span>
#include <vector>

#include "app/imgui_widgets.hpp"
#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "ui/waterfall.hpp"

namespace velarion::app {

// The views drawn with ImGui into the current window; keeps the spectrogram's raster and
// texture between frames.
class ImGuiPlotViews final : public PlotViews {
 public:
  explicit ImGuiPlotViews(ui::TextureUploader& uploader) : uploader_(uploader) {}
  void waveform(std::span<const float> samples) override;
  void spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                std::uint32_t sample_rate) override;
  void spectrogram(std::span<const std::vector<float>> rows, float floor_db, float ceiling_db,
                   std::uint32_t sample_rate) override;

 private:
  ui::TextureUploader& uploader_;
  ui::WaterfallView waterfall_;
};

// One frame of the window: the central region filled with the control panel, a separator
// and the plot area.
class Shell {
 public:
  explicit Shell(ui::TextureUploader& uploader) : views_(uploader) {}
  void update(RecorderApp& app);

 private:
  ImGuiWidgets widgets_;
  ImGuiPlotViews views_;
};

}  // namespace velarion::app
