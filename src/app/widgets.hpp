#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velarion::app {

// One channel's meter as the panel shows it: levels in dBFS (-infinity for silence).
struct ChannelMeter {
  std::string_view name;
  float rms_db;
  float peak_db;
  bool clipped;  // the channel's clip mark is lit
};

// The meters' dBFS scale and the levels that carry a tick.
inline constexpr float kMeterFloorDb = -60.0F;
inline constexpr float kMeterTicksDb[] = {-60.0F, -40.0F, -20.0F, -12.0F, -6.0F, -3.0F, 0.0F};
// Up to this many channels get full-height rows; more get compact ones.
inline constexpr std::size_t kFullMeterRows = 8;

// The widgets the control panel uses. The ImGui implementation draws them; tests use a
// scripted one that records every widget and clicks what the test asks for.
class Widgets {
 public:
  virtual ~Widgets() = default;

  virtual void heading(std::string_view text) = 0;
  virtual void label(std::string_view text) = 0;
  // A label in the alarm colour: something the user must act on soon.
  virtual void warning(std::string_view text) = 0;
  virtual void separator() = 0;
  // Widgets between begin_row and end_row are placed left to right.
  virtual void begin_row() = 0;
  virtual void end_row() = 0;
  // Single-line edit bound to `value`; every keystroke edits it directly. A disabled one is drawn
  // greyed and never edits `value`.
  virtual void text_edit(std::string_view id, std::string& value, bool enabled) = 0;
  // A combo box; true while it is open, then entries follow and end_combo closes it. A disabled
  // one is drawn greyed with its selection and never opens.
  virtual bool begin_combo(std::string_view id, std::string_view selected_text, bool enabled) = 0;
  // An entry of the open combo box; true when clicked.
  virtual bool selectable(std::string_view text, bool selected) = 0;
  virtual void end_combo() = 0;
  // True when clicked; a disabled button is never clicked.
  virtual bool button(std::string_view text, bool enabled) = 0;
  // Bound to `value`; true when the user toggled it in this frame.
  virtual bool checkbox(std::string_view text, bool& value) = 0;
  // The text shown while the pointer rests on the widget drawn last.
  virtual void tooltip(std::string_view text) = 0;
  // Whether the key for this letter ('A' to 'Z') went down in this frame while no text field
  // has the keyboard: a shortcut, never a letter typed into a field.
  virtual bool shortcut_pressed(char letter) = 0;
  // Drawn red when `alarm`; true when clicked.
  virtual bool progress_bar(float fraction, std::string_view text, bool alarm) = 0;
  // One meter per channel over a shared dBFS scale (kMeterFloorDb to 0): the RMS level as a bar,
  // the held peak as a mark, the name and a clip mark. True when clicked.
  virtual bool channel_meters(std::span<const ChannelMeter> meters) = 0;
};

}  // namespace velarion::app
