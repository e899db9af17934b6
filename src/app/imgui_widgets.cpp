// The control panel's widgets over Dear ImGui.
#include "app/imgui_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "ui/fonts.hpp"

namespace velarion::app {

namespace {

constexpr float kHeadingScale = 1.5F;
constexpr ImU32 kAlarmFill = IM_COL32(220, 40, 40, 255);
constexpr ImU32 kAlarmFrame = IM_COL32(110, 24, 24, 255);
// The meters: green up to -12 dBFS, amber up to -3, red above; the clip mark dark until lit.
constexpr ImU32 kMeterLow = IM_COL32(60, 185, 85, 255);
constexpr ImU32 kMeterMid = IM_COL32(225, 195, 60, 255);
constexpr ImU32 kMeterHigh = IM_COL32(225, 50, 45, 255);
constexpr ImU32 kMeterTick = IM_COL32(0, 0, 0, 150);
constexpr ImU32 kMeterPeak = IM_COL32(250, 250, 250, 255);
// Unlit, a clip mark is a neutral grey, so only a channel that clipped shows any red.
constexpr ImU32 kClipOff = IM_COL32(58, 58, 62, 255);
constexpr ImU32 kClipOn = IM_COL32(235, 40, 40, 255);
constexpr float kMeterAmberDb = -12.0F;
constexpr float kMeterRedDb = -3.0F;

// Lets a text field edit a std::string in place. Debian's prebuilt helper for this is compiled
// against one C++ library only, so the few lines it holds live here.
int resize_edited_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// The toolkit cuts a widget's label at "##"; names are drawn by hand instead, in full.
ImVec2 full_text_size(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
}

void draw_text(ImDrawList* draw_list, ImVec2 pos, std::string_view text,
               const ImVec4* clip = nullptr) {
  draw_list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, ImGui::GetColorU32(ImGuiCol_Text),
                     text.data(), text.data() + text.size(), 0.0F, clip);
}

}  // namespace

void ImGuiWidgets::place() {
  if (in_row_ && row_has_item_) ImGui::SameLine();
  row_has_item_ = true;
}

void ImGuiWidgets::heading(std::string_view text) {
  place();
  ImFont* font = fonts_ != nullptr ? fonts_->heading() : nullptr;
  if (font != nullptr) {
    ImGui::PushFont(font);
  } else {
    ImGui::SetWindowFontScale(kHeadingScale);
  }
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (font != nullptr) {
    ImGui::PopFont();
  } else {
    ImGui::SetWindowFontScale(1.0F);
  }
}

void ImGuiWidgets::label(std::string_view text) {
  place();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void ImGuiWidgets::warning(std::string_view text) {
  place();
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, kAlarmFill);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void ImGuiWidgets::separator() {
  separator_line();
}

void separator_line() {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int vertices = list->VtxBuffer.Size;
  const int indices = list->IdxBuffer.Size;
  ImGui::Separator();
  // The toolkit strokes the line as a quad textured with its baked anti-aliased line; on whole
  // pixels that is exactly one row of the separator's colour. As a plain rectangle it looks the
  // same, and a software renderer can fill the tiles it crosses on its fast path.
  if (list->VtxBuffer.Size != vertices + 4 || list->IdxBuffer.Size != indices + 6) return;
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const auto whole = [](float v) { return std::floor(v) == v; };
  if (scale.x != 1.0F || scale.y != 1.0F || !whole(min.x) || !whole(min.y) || !whole(max.x) ||
      max.y != min.y + 1.0F || max.x <= min.x) {
    return;
  }
  ImDrawVert* quad = list->VtxBuffer.Data + vertices;
  const ImU32 colour = quad[0].col;
  for (int i = 1; i < 4; ++i) {
    if (quad[i].col != colour) return;
  }
  // The same corners in the stroke's order: both ends' top, then bottom.
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  quad[0] = {{min.x, min.y}, white, colour};
  quad[1] = {{min.x, max.y}, white, colour};
  quad[2] = {{max.x, min.y}, white, colour};
  quad[3] = {{max.x, max.y}, white, colour};
}

void ImGuiWidgets::begin_row() {
  in_row_ = true;
  row_has_item_ = false;
}

void ImGuiWidgets::end_row() {
  in_row_ = false;
  row_has_item_ = false;
}

void ImGuiWidgets::text_edit(std::string_view id, std::string& value, bool enabled) {
  place();
  const std::string label = "##" + std::string(id);
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 24.0F);
  ImGui::BeginDisabled(!enabled);
  ImGui::InputText(label.c_str(), value.data(), value.capacity() + 1,
                   ImGuiInputTextFlags_CallbackResize, resize_edited_string, &value);
  ImGui::EndDisabled();
}

bool ImGuiWidgets::begin_combo(std::string_view id, std::string_view selected_text, bool enabled) {
  place();
  if (!enabled) ImGui::BeginDisabled();
  const std::string label = "##" + std::string(id);
  const float frame_height = ImGui::GetFrameHeight();
  const float width = full_text_size(selected_text).x + frame_height * 2.0F;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  ImGui::SetNextItemWidth(width);
  // No preview from the toolkit; the selected text goes in by hand, clipped before the arrow.
  bool open = ImGui::BeginCombo(label.c_str(), nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 clip(pos.x, pos.y, pos.x + width - frame_height, pos.y + frame_height);
  draw_text(draw_list, {pos.x + style.FramePadding.x, pos.y + style.FramePadding.y}, selected_text,
            &clip);
  if (open && !enabled) {
    // Opened before it was disabled: it closes rather than offer a choice it cannot take.
    ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
    open = false;
  }
  // Only once the popup (entered when open) has ended: the disabled state belongs to the panel.
  if (!enabled) ImGui::EndDisabled();
  entry_index_ = 0;
  return open;
}

bool ImGuiWidgets::selectable(std::string_view text, bool selected) {
  // The id is the entry's position, so entries with the same text stay distinct.
  ImGui::PushID(entry_index_++);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Selectable("##entry", selected, ImGuiSelectableFlags_SpanAvailWidth,
                                         ImVec2(full_text_size(text).x, 0.0F));
  if (selected) ImGui::SetItemDefaultFocus();
  ImGui::PopID();
  draw_text(ImGui::GetWindowDrawList(), pos, text);
  return clicked;
}

void ImGuiWidgets::end_combo() {
  ImGui::EndCombo();
}

bool ImGuiWidgets::button(std::string_view text, bool enabled) {
  place();
  const std::string label(text);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label.c_str());
  ImGui::EndDisabled();
  return clicked && enabled;
}

void ImGuiWidgets::tooltip(std::string_view text) {
  // Also over a disabled button, which is when its key's meaning matters most.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
  }
}

bool ImGuiWidgets::shortcut_pressed(char letter) {
  if (letter < 'A' || letter > 'Z') return false;
  const ImGuiIO& io = ImGui::GetIO();
  // A field being typed into has the keyboard; so does a modifier chord (another command).
  if (io.WantTextInput || io.KeyCtrl || io.KeyAlt || io.KeySuper) return false;
  // The window numbers its keys as GLFW does, a letter by its capital's character code.
  return ImGui::IsKeyPressed(static_cast<int>(letter), false);
}

bool ImGuiWidgets::checkbox(std::string_view text, bool& value) {
  place();
  const std::string label(text);
  return ImGui::Checkbox(label.c_str(), &value);
}

bool ImGuiWidgets::progress_bar(float fraction, std::string_view text, bool alarm) {
  place();
  const std::string overlay(text);
  if (alarm) {
    // Red fill on a dark red frame, so the whole bar reads red at any level.
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, kAlarmFill);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, kAlarmFrame);
  }
  ImGui::ProgressBar(fraction, ImVec2(-1.0F, 0.0F), overlay.c_str());
  if (alarm) ImGui::PopStyleColor(2);
  return ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

bool ImGuiWidgets::channel_meters(std::span<const ChannelMeter> meters) {
  place();
  if (meters.empty()) return false;
  const float font = ImGui::GetFontSize();
  // Two meters side by side from two channels on, so a stereo pair takes one line; up to
  // kFullMeterRows channels each row is a line of text tall, beyond that the rows are compact
  // and their names shrink with them, so many channels still fit and stay told apart.
  const std::size_t columns = meters.size() >= 2 ? 2 : 1;
  const std::size_t rows = (meters.size() + columns - 1) / columns;
  const bool compact = meters.size() > kFullMeterRows;
  const float row = compact ? std::max(std::floor(font * 0.55F), 7.0F) : std::floor(font - 1.0F);
  const float gap = compact ? 1.0F : 2.0F;
  const float name_size = compact ? row : font;
  const float name_scale = name_size / font;
  // The scale's numbers sit in the rows themselves, light on the trough and dark on the bar;
  // compact rows are too low for them and get a line of their own under the last row.
  const float number_size = compact ? std::floor(font * 0.75F) : row - 2.0F;
  const float scale_height = compact ? std::ceil(number_size + 1.0F) : 0.0F;
  float name_width = full_text_size("00").x * name_scale;
  for (const ChannelMeter& m : meters) {
    name_width = std::max(name_width, full_text_size(m.name).x * name_scale);
  }
  name_width = std::ceil(name_width + font * 0.5F);
  const float clip_width = compact ? row * 2.0F : std::ceil(full_text_size("CLIP").x + 8.0F);
  const float column_gap = font;
  const float minimum = name_width + clip_width + 60.0F;
  const float width =
      std::max(ImGui::GetContentRegionAvail().x, minimum * static_cast<float>(columns));
  const float column_width =
      (width - column_gap * static_cast<float>(columns - 1)) / static_cast<float>(columns);
  const float height = static_cast<float>(rows) * (row + gap) - gap + scale_height;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##channel_meters", ImVec2(width, height));
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);

  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 trough = ImGui::GetColorU32(ImGuiCol_FrameBg);
  const ImU32 number_on_trough = IM_COL32(170, 180, 195, 255);
  const ImU32 number_on_bar = IM_COL32(20, 20, 20, 255);
  struct Column {
    float bar_left;
    float bar_right;
  };
  const auto column_at = [&](std::size_t c) {
    const float left = origin.x + static_cast<float>(c) * (column_width + column_gap);
    return Column{std::floor(left + name_width),
                  std::floor(left + column_width - clip_width - 4.0F)};
  };
  const auto x_of = [](const Column& c, float db) {
    const float t = std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0F, 1.0F);
    return std::round(c.bar_left + t * (c.bar_right - c.bar_left));
  };
  // A tick's number, centred under its line and kept within the bar.
  const auto number = [&](const Column& c, float tick, float top, ImU32 colour) {
    char label[8];
    std::snprintf(label, sizeof label, "%.0f", static_cast<double>(tick));
    const float label_width = full_text_size(label).x * number_size / font;
    const float x = x_of(c, tick);
    const float left =
        std::clamp(x - label_width * 0.5F, c.bar_left + 2.0F, c.bar_right - label_width - 2.0F);
    list->AddText(ImGui::GetFont(), number_size, {std::round(left), top}, colour, label);
  };
  for (std::size_t i = 0; i < meters.size(); ++i) {
    const ChannelMeter& m = meters[i];
    const std::size_t r = i / columns;
    const Column c = column_at(i % columns);
    const float left = origin.x + static_cast<float>(i % columns) * (column_width + column_gap);
    const float top = origin.y + static_cast<float>(r) * (row + gap);
    const float bottom = top + row;
    list->AddText(ImGui::GetFont(), name_size, {left, top + (row - name_size) * 0.5F}, text,
                  m.name.data(), m.name.data() + m.name.size());
    list->AddRectFilled({c.bar_left, top}, {c.bar_right, bottom}, trough);
    // The RMS bar, coloured by the zone each part lies in.
    float level = c.bar_left;
    if (m.rms_db > kMeterFloorDb) {
      level = x_of(c, m.rms_db);
      const float amber = x_of(c, kMeterAmberDb);
      const float red = x_of(c, kMeterRedDb);
      list->AddRectFilled({c.bar_left, top}, {std::min(level, amber), bottom}, kMeterLow);
      if (level > amber)
        list->AddRectFilled({amber, top}, {std::min(level, red), bottom}, kMeterMid);
      if (level > red) list->AddRectFilled({red, top}, {level, bottom}, kMeterHigh);
    }
    for (const float tick : kMeterTicksDb) {
      const float x = x_of(c, tick);
      if (x > c.bar_left && x < c.bar_right)
        list->AddRectFilled({x, top}, {x + 1.0F, bottom}, kMeterTick);
      if (!compact) {
        number(c, tick, top + (row - number_size) * 0.5F,
               x_of(c, tick) < level ? number_on_bar : number_on_trough);
      }
    }
    if (m.peak_db > kMeterFloorDb) {
      const float x = std::min(x_of(c, m.peak_db), c.bar_right - 2.0F);
      list->AddRectFilled({x, top}, {x + 2.0F, bottom}, kMeterPeak);
    }
    const float clip_left = c.bar_right + 4.0F;
    const float clip_right = left + column_width;
    list->AddRectFilled({clip_left, top}, {clip_right, bottom}, m.clipped ? kClipOn : kClipOff);
    if (!compact) {
      const float clip_size = std::min(font, row);
      const float clip_text_width = full_text_size("CLIP").x * clip_size / font;
      const ImU32 clip_text =
          m.clipped ? IM_COL32(255, 255, 255, 255) : IM_COL32(135, 135, 140, 255);
      list->AddText(ImGui::GetFont(), clip_size,
                    {std::round((clip_left + clip_right - clip_text_width) * 0.5F),
                     top + (row - clip_size) * 0.5F},
                    clip_text, "CLIP");
    }
  }
  if (compact) {
    const float scale_top = origin.y + static_cast<float>(rows) * (row + gap) - gap + 1.0F;
    for (std::size_t col = 0; col < columns; ++col) {
      for (const float tick : kMeterTicksDb) number(column_at(col), tick, scale_top, text);
    }
  }
  return clicked;
}

}  // namespace velarion::app
