// Laying out the program's panel headless and measuring its widgets.
#include "panel_layout.hpp"

#include <imgui.h>

#include <cfloat>
#include <cmath>

#include "app/imgui_widgets.hpp"
#include "app/recorder_app.hpp"
#include "app/shell.hpp"
#include "fake_backend.hpp"
#include "headless_imgui.hpp"

namespace velarion::testing {

// Hands out texture id 1 for every image without uploading anything, so the plot views can draw
// with no graphics device behind them.
class NullUploader final : public ui::TextureUploader {
 public:
  ui::TextureId upload(const ui::RgbaImage&) override { return 1; }
};

namespace {
// The box of the item ImGui submitted last, corner to corner; it only describes a widget when read
// straight after that widget's call, which is why every wrapper calls it right after the inner
// call returns.
Box last_item() {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  return {min.x, min.y, max.x, max.y};
}
}  // namespace

// The ImGui widgets, noting where each one went.
class MeasuringWidgets final : public app::Widgets {
 public:
  // Every recording call forwards to the real ImGui widgets first and then files the item's box
  // under "kind:text" in boxes, so the same widget drawn in a later frame overwrites its old box;
  // separators, tooltips, rows, shortcuts and end_combo are forwarded without being recorded.
  explicit MeasuringWidgets(const ui::FontBook* fonts) : inner_(fonts) {}

  void heading(std::string_view text) override {
    inner_.heading(text);
    note("heading", text);
  }
  void label(std::string_view text) override {
    inner_.label(text);
    note("label", text);
  }
  void warning(std::string_view text) override {
    inner_.warning(text);
    note("warning", text);
  }
  void separator() override { inner_.separator(); }
  void tooltip(std::string_view text) override { inner_.tooltip(text); }
  bool shortcut_pressed(char letter) override { return inner_.shortcut_pressed(letter); }
  void begin_row() override { inner_.begin_row(); }
  void end_row() override { inner_.end_row(); }
  void text_edit(std::string_view id, std::string& value, bool enabled) override {
    inner_.text_edit(id, value, enabled);
    note("text_edit", id);
  }
  // An open combo clears its entry list so the selectables of this frame replace those of the
  // previous one; only a closed combo files its own box, so while it is open boxes keeps the box
  // from the last frame it was drawn closed.
  bool begin_combo(std::string_view id, std::string_view selected_text, bool enabled) override {
    const bool open = inner_.begin_combo(id, selected_text, enabled);
    if (open) {
      open_combo_ = id;
      entries[open_combo_].clear();
    } else {
      note("combo", id);
    }
    return open;
  }
  bool selectable(std::string_view text, bool selected) override {
    const bool clicked = inner_.selectable(text, selected);
    // Filed under the id of the combo opened most recently, since end_combo does not reset
    // open_combo_.
    entries[open_combo_].push_back(last_item());
    return clicked;
  }
  void end_combo() override { inner_.end_combo(); }
  bool button(std::string_view text, bool enabled) override {
    const bool clicked = inner_.button(text, enabled);
    note("button", text);
    return clicked;
  }
  bool checkbox(std::string_view text, bool& value) override {
    const bool toggled = inner_.checkbox(text, value);
    note("checkbox", text);
    return toggled;
  }
  bool progress_bar(float fraction, std::string_view text, bool alarm) override {
    const bool clicked = inner_.progress_bar(fraction, text, alarm);
    note("progress", text);
    return clicked;
  }
  bool channel_meters(std::span<const app::ChannelMeter> meters) override {
    const bool clicked = inner_.channel_meters(meters);
    // Meters carry no text, so their key is "meters:".
    note("meters", "");
    return clicked;
  }

  std::map<std::string, Box> boxes;
  std::map<std::string, std::vector<Box>> entries;

 private:
  void note(std::string_view kind, std::string_view text) {
    boxes[std::string(kind) + ":" + std::string(text)] = last_item();
  }

  app::ImGuiWidgets inner_;
  std::string open_combo_;
};

// The ImGui views, noting where each plot went.
class MeasuringViews final : public app::PlotViews {
 public:
  // Like MeasuringWidgets, but for the three plots, each filed under its own name after the real
  // view has drawn it.
  MeasuringViews(ui::TextureUploader& uploader, const ui::FontBook* fonts)
      : inner_(uploader, fonts) {}

  void waveform(std::span<const float> samples) override {
    inner_.waveform(samples);
    plots["waveform"] = last_item();
  }
  bool spectrum(std::span<const float> spectrum_db, std::span<const float> held_db, float floor_db,
                float ceiling_db, std::uint32_t sample_rate) override {
    const bool clicked = inner_.spectrum(spectrum_db, held_db, floor_db, ceiling_db, sample_rate);
    plots["spectrum"] = last_item();
    return clicked;
  }
  void spectrogram(std::span<const std::vector<float>> rows,
                   std::span<const ui::ReadoutClock::time_point> computed_at, float floor_db,
                   float ceiling_db, std::uint32_t sample_rate) override {
    inner_.spectrogram(rows, computed_at, floor_db, ceiling_db, sample_rate);
    plots["spectrogram"] = last_item();
  }

  std::map<std::string, Box> plots;

 private:
  app::ImGuiPlotViews inner_;
};

// Fake devices get the ids "d0", "d1" and so on, in the order of device_names; two frames run
// before the constructor returns, so boxes and plots are already filled when a test first asks.
PanelLayout::PanelLayout(float width, float height, std::vector<std::string> device_names,
                         backend::BackendChoice choice)
    : gui_(std::make_unique<HeadlessImGui>(width, height)),
      script_(std::make_shared<FakeBackendScript>()),
      uploader_(std::make_unique<NullUploader>()) {
  for (std::size_t i = 0; i < device_names.size(); ++i) {
    std::string id = "d";
    id += std::to_string(i);
    script_->devices.push_back(fake_device(id, device_names[i]));
  }
  app_ = std::make_unique<app::RecorderApp>(testing::fake_backend_factory(script_));
  app_->backend_choice = choice;
  // shell_ and views_ are given uploader_; being declared after it, they are destroyed before it.
  shell_ = std::make_unique<app::Shell>(*uploader_, gui_->fonts());
  widgets_ = std::make_unique<MeasuringWidgets>(gui_->fonts());
  views_ = std::make_unique<MeasuringViews>(*uploader_, gui_->fonts());
  // With no mouse, nothing is hovered or clicked in the frames that only lay out.
  gui_->no_mouse();
  frame();
  frame();
}

PanelLayout::~PanelLayout() = default;

void PanelLayout::frame() {
  gui_->frame([this] { shell_->update(*app_, *widgets_, *views_); });
}

std::optional<Box> PanelLayout::plot(const std::string& name) const {
  const auto it = views_->plots.find(name);
  if (it == views_->plots.end()) return std::nullopt;
  return it->second;
}

std::optional<Box> PanelLayout::widget(const std::string& key) const {
  const auto it = widgets_->boxes.find(key);
  if (it == widgets_->boxes.end()) return std::nullopt;
  return it->second;
}

// Presses and releases at the combo's centre over two frames, then takes the mouse away for a
// third frame so the open popup is laid out with nothing hovered; an empty list comes back when
// the combo has not been drawn closed yet.
std::vector<Box> PanelLayout::open_entries(const std::string& combo_id) {
  const auto combo = widget("combo:" + combo_id);
  if (!combo) return {};
  gui_->mouse(static_cast<float>(combo->x()), static_cast<float>(combo->y()), true);
  frame();
  gui_->mouse(static_cast<float>(combo->x()), static_cast<float>(combo->y()), false);
  frame();
  gui_->no_mouse();
  frame();
  // operator[] leaves an empty list for a combo that never opened.
  return widgets_->entries[combo_id];
}

// The entry's edge plus half the item spacing, rounded down: an ItemSpacing.x of 8 gives 4 pixels,
// one of 7 gives 3; it reads the style of whichever ImGui context is current.
float PanelLayout::entry_text_left(const Box& entry) {
  return entry.left + std::floor(ImGui::GetStyle().ItemSpacing.x * 0.5f);
}

float PanelLayout::entry_text_top(const Box& entry) {
  return entry.top + std::floor(ImGui::GetStyle().ItemSpacing.y * 0.5f);
}

// Measured with the text font at its scaled size and no wrapping, so a string of several lines
// gives the width of its widest line.
float PanelLayout::text_width(std::string_view text) const {
  ImFont* font = gui_->fonts()->text();
  return font
      ->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, 0.0f, text.data(),
                      text.data() + text.size())
      .x;
}

float PanelLayout::font_size() const {
  ImFont* font = gui_->fonts()->text();
  return font->FontSize * font->Scale;
}

float PanelLayout::frame_padding_x() const {
  return ImGui::GetStyle().FramePadding.x;
}

float PanelLayout::frame_padding_y() const {
  return ImGui::GetStyle().FramePadding.y;
}

}  // namespace velarion::testing
