#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets.hpp"

namespace velarion::testing {

// One channel meter as the panel drew it.
struct DrawnMeter {
  std::string name;
  float rms_db = 0.0F;
  float peak_db = 0.0F;
  bool clipped = false;
};

// One widget as the panel drew it.
struct DrawnWidget {
  std::string kind;  // heading, label, warning, separator, row, end_row, text_edit, combo, entry,
                     // end_combo, button, checkbox, progress, meters (a disabled combo has
                     // no entries and no end_combo)
  std::string text;  // label text, combo selected text, entry text, overlay text
  std::string id;    // widget id of text edits and combo boxes; the combo of an entry
  bool enabled = true;
  bool selected = false;
  float fraction = 0.0F;           // progress bars
  bool alarm = false;              // progress bars drawn red
  std::vector<DrawnMeter> meters;  // channel meters
  std::string tooltip;             // the tooltip given for it
};

// Records every widget of a frame; clicks the entries, buttons and check boxes the
// test names (combo boxes are always open so their entries can be clicked).
class ScriptedWidgets final : public app::Widgets {
 public:
  // Clicks to make in the next frame: a button or check box by text, or an entry by
  // combo id and entry text.
  void click_button(std::string text) { button_clicks_.push_back(std::move(text)); }
  void click_entry(std::string combo_id, std::string text) {
    entry_clicks_.push_back({std::move(combo_id), std::move(text)});
  }
  // An entry by its position in the combo box (for entries that share their text).
  void click_entry_at(std::string combo_id, std::size_t position) {
    entry_position_clicks_.push_back({std::move(combo_id), position});
  }
  // Text typed into the text edit of that id in the next frame (replacing what it holds);
  // a disabled edit takes none.
  void type_text(std::string id, std::string text) {
    typed_.push_back({std::move(id), std::move(text)});
  }
  // A shortcut key pressed in the next frame (see Widgets::shortcut_pressed); with a text field
  // that has the keyboard it is typed there instead and no shortcut sees it.
  void press_key(char letter) { keys_.push_back(letter); }
  void focus_text_field(bool focused) { text_focused_ = focused; }
  // The next progress bar drawn, whatever its text.
  void click_progress_bar() { progress_clicks_ += 1; }
  // The next channel meters drawn.
  void click_meters() { meter_clicks_ += 1; }

  std::vector<DrawnWidget> drawn;

  // Helpers for assertions.
  const DrawnWidget* find(const std::string& kind, const std::string& text) const;
  const DrawnWidget* find_combo(const std::string& id) const;
  std::vector<std::string> entries_of(const std::string& combo_id) const;
  bool has_text(const std::string& text) const;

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
  bool channel_meters(std::span<const app::ChannelMeter> meters) override;

 private:
  bool take_button_click(std::string_view text);

  std::vector<std::string> button_clicks_;
  std::vector<std::pair<std::string, std::string>> entry_clicks_;
  std::vector<std::pair<std::string, std::size_t>> entry_position_clicks_;
  std::vector<std::pair<std::string, std::string>> typed_;
  std::vector<char> keys_;
  bool text_focused_ = false;
  int progress_clicks_ = 0;
  int meter_clicks_ = 0;
  std::string open_combo_;
  std::size_t entry_position_ = 0;
};

}  // namespace velarion::testing
