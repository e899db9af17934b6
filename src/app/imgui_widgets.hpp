// The control panel's widgets drawn with Dear ImGui into the current window.
#pragma once

#include "app/widgets.hpp"

namespace velarion::ui {
class FontBook;
}

namespace velarion::app {

// Widgets with the toolkit's default style. Combo entries are told apart by their position,
// not their text, and every text shows exactly as given ("##" and "%" included).
class ImGuiWidgets final : public Widgets {
 public:
  // The heading uses the book's heading font; without a book, the current font enlarged.
  explicit ImGuiWidgets(const ui::FontBook* fonts = nullptr) : fonts_(fonts) {}

  void heading(std::string_view text) override;
  void label(std::string_view text) override;
  void warning(std::string_view text) override;
  void separator() override;
  void begin_row() override;
  void end_row() override;
  void text_edit(std::string_view id, std::string& value, bool enabled) override;
  bool begin_combo(std::string_view id, std::string_view selected_text, bool enabled) override;
  bool selectable(std::string_view text, bool selected) override;
  void end_combo() override;
  bool button(std::string_view text, bool enabled) override;
  bool checkbox(std::string_view text, bool& value) override;
  void tooltip(std::string_view text) override;
  bool shortcut_pressed(char letter) override;
  bool progress_bar(float fraction, std::string_view text, bool alarm) override;
  bool channel_meters(std::span<const ChannelMeter> meters) override;

 private:
  void place();  // keeps widgets of a row on one line

  const ui::FontBook* fonts_;
  bool in_row_ = false;
  bool row_has_item_ = false;
  int entry_index_ = 0;  // position of the next entry in the open combo box
};

// The toolkit's full-width separator in the current window, drawn as a plain rectangle where
// that looks the same.
void separator_line();

}  // namespace velarion::app
