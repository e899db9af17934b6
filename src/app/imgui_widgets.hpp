#pragma once

#include "app/widgets.hpp"

namespace velarion::app {

// Widgets drawn with Dear ImGui into the current window, with its default style.
class ImGuiWidgets final : public Widgets {
 public:
  void heading(std::string_view text) override;
  void label(std::string_view text) override;
  void separator() override;
  void begin_row() override;
  void end_row() override;
  void text_edit(std::string_view id, std::string& value) override;
  bool begin_combo(std::string_view id, std::string_view selected_text) override;
  bool selectable(std::string_view text, bool selected) override;
  void end_combo() override;
  bool button(std::string_view text, bool enabled) override;
  bool checkbox(std::string_view text, bool& value) override;
  void progress_bar(float fraction, std::string_view text) override;

 private:
  void place();  // keeps widgets of a row on one line

  bool in_row_ = false;
  bool row_has_item_ = false;
};

}  // namespace velarion::app
