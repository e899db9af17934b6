// Where the program's window puts its widgets, from the real panel laid out headless.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"

namespace velarion::app {
class RecorderApp;
class Shell;
}  // namespace velarion::app

namespace velarion::testing {

class HeadlessImGui;
class MeasuringWidgets;
class MeasuringViews;
struct FakeBackendScript;
class NullUploader;

// A widget's rectangle in window coordinates.
struct Box {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  int x() const { return static_cast<int>((left + right) / 2.0f); }
  int y() const { return static_cast<int>((top + bottom) / 2.0f); }
};

class PanelLayout {
 public:
  // The panel with `device_names` listed by the chosen backend, in a window of that size.
  PanelLayout(float width, float height, std::vector<std::string> device_names,
              backend::BackendChoice choice = backend::BackendChoice::DeviceInput);
  ~PanelLayout();
  PanelLayout(const PanelLayout&) = delete;
  PanelLayout& operator=(const PanelLayout&) = delete;

  // A widget by kind and text or id: "button:Start Recording", "text_edit:output_path",
  // "combo:device_combo".
  std::optional<Box> widget(const std::string& key) const;
  // The entries of a combo box, opened by a click as a user would.
  std::vector<Box> open_entries(const std::string& combo_id);
  // A plot's rectangle: "waveform", "spectrum" or "spectrogram".
  std::optional<Box> plot(const std::string& name) const;

  // Where an entry's text starts (entries reach half the item spacing beyond their text).
  static float entry_text_left(const Box& entry);
  static float entry_text_top(const Box& entry);

  // The interface font's measures.
  float text_width(std::string_view text) const;
  float font_size() const;
  float frame_padding_x() const;
  float frame_padding_y() const;

 private:
  void frame();

  std::unique_ptr<HeadlessImGui> gui_;
  std::shared_ptr<FakeBackendScript> script_;
  std::unique_ptr<app::RecorderApp> app_;
  std::unique_ptr<NullUploader> uploader_;
  std::unique_ptr<app::Shell> shell_;
  std::unique_ptr<MeasuringWidgets> widgets_;
  std::unique_ptr<MeasuringViews> views_;
};

}  // namespace velarion::testing
