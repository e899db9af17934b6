// One frame of the window, drawn with ImGui.
#include "app/shell.hpp"

#include <imgui.h>

#include "ui/waveform.hpp"

namespace velarion::app {

void ImGuiPlotViews::waveform(std::span<const float> samples) {
  ui::draw_waveform(samples, fonts_);
}

bool ImGuiPlotViews::spectrum(std::span<const float> spectrum_db, std::span<const float> held_db,
                              float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  return ui::draw_spectrum(spectrum_db, floor_db, ceiling_db, sample_rate, fonts_, held_db);
}

ui::SpectrumInput ImGuiPlotViews::spectrum_view(const SpectrumShown& shown) {
  ui::SpectrumOverlay overlay{shown.held,   std::nullopt, shown.traces,   shown.range,
                              std::nullopt, shown.bands,  shown.band_note};
  ui::SpectrumInput input = ui::draw_spectrum_view(shown.mix, shown.floor_db, shown.ceiling_db,
                                                   shown.sample_rate, fonts_, overlay);
  const ImVec2 mouse = ImGui::GetMousePos();
  if (!shown.help.empty() && ImGui::IsItemHovered() &&
      mouse.x < input.plot.left + ui::kLevelAxisWidth) {
    ImGui::SetTooltip("%.*s", static_cast<int>(shown.help.size()), shown.help.data());
  }
  return input;
}

void ImGuiPlotViews::spectrogram(std::span<const std::vector<float>> rows,
                                 std::span<const ui::ReadoutClock::time_point> computed_at,
                                 float floor_db, float ceiling_db, std::uint32_t sample_rate) {
  ui::draw_waterfall(rows, floor_db, ceiling_db, sample_rate, waterfall_, uploader_, fonts_,
                     computed_at);
}

void Shell::update(RecorderApp& app) {
  update(app, widgets_, views_);
}

void Shell::update(RecorderApp& app, Widgets& widgets) {
  update(app, widgets, views_);
}

void Shell::update(RecorderApp& app, Widgets& widgets, PlotViews& views) {
  // A worker that failed on its own is reported now, not at the next Stop.
  app.poll_recording();

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags kCentralPanel =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground;
  // Scrolling stays possible when the window is shorter than the panel and the plots. The
  // program clears the window to the panel's colour, so the panel needs no background.
  ImGui::Begin("central_panel", nullptr, kCentralPanel & ~ImGuiWindowFlags_NoScrollbar);
  app.draw_controls(widgets);
  separator_line();
  // The plots scroll in the room left under the control panel, so a short window still shows
  // every control; only a window too short for the panel itself scrolls as a whole.
  const float room = ImGui::GetContentRegionAvail().y;
  const float least = 12.0F * ImGui::GetFontSize();
  ImGui::BeginChild("plot_area", ImVec2(0.0F, room > least ? room : least), false,
                    ImGuiWindowFlags_NoBackground);
  app.draw_plots(widgets, views);
  ImGui::EndChild();
  ImGui::End();
}

}  // namespace velarion::app
