/*
 * Records each call the panel makes as a DrawnWidget appended to `drawn`, in call order, and
 * answers the interactive calls from queues of clicks, typed text and keys the test filled
 * beforehand. Each scripted action is erased when the widget it matches is drawn, so it acts once;
 * one that matches nothing stays queued for later frames. Combo entries depend on begin_combo
 * having set open_combo_ and reset entry_position_, so selectable belongs between begin_combo and
 * end_combo. The assertion helpers scan `drawn` front to back and give the first match.
 */
#include "scripted_widgets.hpp"

#include <algorithm>

namespace velarion::testing {

namespace {
// Only kind, text and id are set; enabled, selected, fraction and the rest keep the struct's
// defaults.
DrawnWidget widget(std::string kind, std::string text, std::string id = {}) {
  DrawnWidget w;
  w.kind = std::move(kind);
  w.text = std::move(text);
  w.id = std::move(id);
  return w;
}
}  // namespace

// The pointer is into `drawn`, so it stays valid only until that vector grows or is cleared.
const DrawnWidget* ScriptedWidgets::find(const std::string& kind, const std::string& text) const {
  for (const auto& w : drawn) {
    if (w.kind == kind && w.text == text) return &w;
  }
  return nullptr;
}

const DrawnWidget* ScriptedWidgets::find_combo(const std::string& id) const {
  for (const auto& w : drawn) {
    if (w.kind == "combo" && w.id == id) return &w;
  }
  return nullptr;
}

// Entries carry the id of the combo they were drawn in, so this lists every entry drawn under that
// id, across all the times that combo was opened, in drawing order.
std::vector<std::string> ScriptedWidgets::entries_of(const std::string& combo_id) const {
  std::vector<std::string> out;
  for (const auto& w : drawn) {
    if (w.kind == "entry" && w.id == combo_id) out.push_back(w.text);
  }
  return out;
}

bool ScriptedWidgets::has_text(const std::string& text) const {
  return std::any_of(drawn.begin(), drawn.end(), [&](const auto& w) { return w.text == text; });
}

void ScriptedWidgets::heading(std::string_view text) {
  drawn.push_back(widget("heading", std::string(text)));
}
void ScriptedWidgets::label(std::string_view text) {
  drawn.push_back(widget("label", std::string(text)));
}

void ScriptedWidgets::warning(std::string_view text) {
  drawn.push_back(widget("warning", std::string(text)));
}
void ScriptedWidgets::separator() {
  drawn.push_back(widget("separator", ""));
}
void ScriptedWidgets::begin_row() {
  drawn.push_back(widget("row", ""));
}
void ScriptedWidgets::end_row() {
  drawn.push_back(widget("end_row", ""));
}

// The widget records the value from before any typing. Only the first queued text for this id is
// used, and it is removed even when the edit is disabled, so a disabled edit discards it instead
// of keeping it for a later frame.
void ScriptedWidgets::text_edit(std::string_view id, std::string& value, bool enabled) {
  DrawnWidget w = widget("text_edit", value, std::string(id));
  w.enabled = enabled;
  drawn.push_back(w);
  const auto typed = std::find_if(typed_.begin(), typed_.end(),
                                  [&](const auto& entry) { return entry.first == id; });
  if (typed == typed_.end()) return;
  if (enabled) value = typed->second;
  typed_.erase(typed);
}

bool ScriptedWidgets::begin_combo(std::string_view id, std::string_view selected_text,
                                  bool enabled) {
  DrawnWidget w = widget("combo", std::string(selected_text), std::string(id));
  w.enabled = enabled;
  drawn.push_back(w);
  // A disabled combo returns false, so the panel draws no entries and no end_combo, and
  // open_combo_ keeps whatever it held.
  if (!enabled) return false;
  open_combo_ = id;
  // Positions count from 0 within each opening, so click_entry_at addresses the nth selectable
  // after this call.
  entry_position_ = 0;
  return true;
}

bool ScriptedWidgets::selectable(std::string_view text, bool selected) {
  DrawnWidget w = widget("entry", std::string(text), open_combo_);
  w.selected = selected;
  drawn.push_back(w);
  // Position clicks are tried before text clicks and a match consumes only itself. Example: after
  // click_entry_at("dev", 1), the second selectable drawn after begin_combo("dev") returns true.
  const std::size_t position = entry_position_++;
  auto at = std::find(entry_position_clicks_.begin(), entry_position_clicks_.end(),
                      std::pair<std::string, std::size_t>(open_combo_, position));
  if (at != entry_position_clicks_.end()) {
    entry_position_clicks_.erase(at);
    return true;
  }
  auto it = std::find(entry_clicks_.begin(), entry_clicks_.end(),
                      std::pair<std::string, std::string>(open_combo_, std::string(text)));
  if (it == entry_clicks_.end()) return false;
  entry_clicks_.erase(it);
  return true;
}

void ScriptedWidgets::end_combo() {
  // The entry-less id is recorded before open_combo_ is cleared, so the end marker names its
  // combo.
  drawn.push_back(widget("end_combo", "", open_combo_));
  open_combo_.clear();
}

// Buttons and check boxes share this queue: a click for text that both use goes to whichever is
// drawn first.
bool ScriptedWidgets::take_button_click(std::string_view text) {
  auto it = std::find(button_clicks_.begin(), button_clicks_.end(), text);
  if (it == button_clicks_.end()) return false;
  button_clicks_.erase(it);
  return true;
}

bool ScriptedWidgets::button(std::string_view text, bool enabled) {
  DrawnWidget w = widget("button", std::string(text));
  w.enabled = enabled;
  drawn.push_back(w);
  // The click is consumed even when the button is disabled, which then returns false.
  return take_button_click(text) && enabled;
}

// The recorded state is the value before the toggle.
bool ScriptedWidgets::checkbox(std::string_view text, bool& value) {
  DrawnWidget w = widget("checkbox", std::string(text));
  w.selected = value;
  drawn.push_back(w);
  if (!take_button_click(text)) return false;
  value = !value;
  return true;
}

void ScriptedWidgets::tooltip(std::string_view text) {
  // Attaches to the most recently drawn widget; with nothing drawn yet the tooltip is dropped.
  if (!drawn.empty()) drawn.back().tooltip = std::string(text);
}

bool ScriptedWidgets::shortcut_pressed(char letter) {
  // While a text field is focused the keys stay queued rather than being consumed.
  if (text_focused_) return false;
  const auto it = std::find(keys_.begin(), keys_.end(), letter);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

bool ScriptedWidgets::progress_bar(float fraction, std::string_view text, bool alarm) {
  DrawnWidget w = widget("progress", std::string(text));
  w.fraction = fraction;
  w.alarm = alarm;
  drawn.push_back(w);
  // Progress clicks are a count, not matched by text, so each one goes to the next progress bar
  // drawn.
  if (progress_clicks_ == 0) return false;
  --progress_clicks_;
  return true;
}

bool ScriptedWidgets::channel_meters(std::span<const app::ChannelMeter> meters) {
  DrawnWidget w = widget("meters", "");
  for (const app::ChannelMeter& m : meters) {
    w.meters.push_back({std::string(m.name), m.rms_db, m.peak_db, m.clipped});
  }
  drawn.push_back(w);
  if (meter_clicks_ == 0) return false;
  --meter_clicks_;
  return true;
}

}  // namespace velarion::testing
