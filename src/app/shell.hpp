// One frame of the window: the central panel with the control panel and the plot area.
#pragma once

#include <span>
#include <vector>

#include "app/imgui_widgets.hpp"
#include "app/plot_views.hpp"
#include "app/recorder_app.hpp"
#include "ui/waterfall.hpp"

namespace velarion::ui {
class FontBook;
}

namespace velarion::app {

// The views drawn with ImGui into the current window; keeps the spectrogram's raster and
// texture between frames.
class ImGuiPlotViews final : public PlotViews {
 public:
  ImGuiPlotViews(ui::TextureUploader& uploader, const ui::FontBook* fonts)
      : uploader_(uploader), fonts_(fonts) {}
  void waveform(std::span<const float> samples) override;
  bool spectrum(std::span<const float> spectrum_db, std::span<const float> held_db, float floor_db,
                float ceiling_db, std::uint32_t sample_rate) override;
  ui::SpectrumInput spectrum_view(const SpectrumShown& shown) override;
  void spectrogram(std::span<const std::vector<float>> rows,
                   std::span<const ui::ReadoutClock::time_point> computed_at, float floor_db,
                   float ceiling_db, std::uint32_t sample_rate) override;

 private:
  ui::TextureUploader& uploader_;
  const ui::FontBook* fonts_;
  ui::WaterfallView waterfall_;
};

// The central region filled with the control panel, a separator and the plot area.
class Shell {
 public:
  explicit Shell(ui::TextureUploader& uploader, const ui::FontBook* fonts = nullptr)
      : widgets_(fonts), views_(uploader, fonts) {}
  void update(RecorderApp& app);
  // The same frame with other widgets, and other views (tests measure the layout through
  // this).
  void update(RecorderApp& app, Widgets& widgets);
  void update(RecorderApp& app, Widgets& widgets, PlotViews& views);

 private:
  ImGuiWidgets widgets_;
  ImGuiPlotViews views_;
};

}  // namespace velarion::app
