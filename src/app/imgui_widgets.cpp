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
constexpr ImU32 kClipOff = IM_COL32(70, 30, 30, 255);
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

void ImGuiWidgets::text_edit(std::string_view id, std::string& value) {
  place();
  const std::string label = "##" + std::string(id);
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 24.0F);
  ImGui::InputText(label.c_str(), value.data(), value.capacity() + 1,
                   ImGuiInputTextFlags_CallbackResize, resize_edited_string, &value);
}

bool ImGuiWidgets::begin_combo(std::string_view id, std::string_view selected_text) {
  place();
  const std::string label = "##" + std::string(id);
  const float frame_height = ImGui::GetFrameHeight();
  const float width = full_text_size(selected_text).x + frame_height * 2.0F;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  ImGui::SetNextItemWidth(width);
  // No preview from the toolkit; the selected text goes in by hand, clipped before the arrow.
  const bool open = ImGui::BeginCombo(label.c_str(), nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 clip(pos.x, pos.y, pos.x + width - frame_height, pos.y + frame_height);
  draw_text(draw_list, {pos.x + style.FramePadding.x, pos.y + style.FramePadding.y}, selected_text,
            &clip);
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
  // Up to kFullMeterRows rows each as tall as a line of text; beyond that, compact rows whose
  // names shrink with them, so many channels still fit and stay told apart.
  const bool compact = meters.size() > kFullMeterRows;
  const float row = compact ? std::max(std::floor(font * 0.7F), 7.0F) : std::floor(font + 2.0F);
  const float gap = compact ? 1.0F : 3.0F;
  const float name_size = compact ? row : font;
  const float name_scale = name_size / font;
  float name_width = full_text_size("00").x * name_scale;
  for (const ChannelMeter& m : meters) {
    name_width = std::max(name_width, full_text_size(m.name).x * name_scale);
  }
  name_width = std::ceil(name_width + font * 0.5F);
  const float clip_width = compact ? row * 2.0F : std::ceil(full_text_size("CLIP").x + 8.0F);
  const float scale_height = std::ceil(font + 2.0F);
  const float width = std::max(ImGui::GetContentRegionAvail().x, name_width + clip_width + 60.0F);
  const float height = static_cast<float>(meters.size()) * (row + gap) + scale_height;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##channel_meters", ImVec2(width, height));
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);

  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 trough = ImGui::GetColorU32(ImGuiCol_FrameBg);
  const float bar_left = std::floor(origin.x + name_width);
  const float bar_right = std::floor(origin.x + width - clip_width - 4.0F);
  const auto x_of = [&](float db) {
    const float t = std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0F, 1.0F);
    return std::round(bar_left + t * (bar_right - bar_left));
  };
  for (std::size_t i = 0; i < meters.size(); ++i) {
    const ChannelMeter& m = meters[i];
    const float top = origin.y + static_cast<float>(i) * (row + gap);
    const float bottom = top + row;
    list->AddText(ImGui::GetFont(), name_size, {origin.x, top + (row - name_size) * 0.5F}, text,
                  m.name.data(), m.name.data() + m.name.size());
    list->AddRectFilled({bar_left, top}, {bar_right, bottom}, trough);
    // The RMS bar, coloured by the zone each part lies in.
    if (m.rms_db > kMeterFloorDb) {
      const float level = x_of(m.rms_db);
      const float amber = x_of(kMeterAmberDb);
      const float red = x_of(kMeterRedDb);
      list->AddRectFilled({bar_left, top}, {std::min(level, amber), bottom}, kMeterLow);
      if (level > amber)
        list->AddRectFilled({amber, top}, {std::min(level, red), bottom}, kMeterMid);
      if (level > red) list->AddRectFilled({red, top}, {level, bottom}, kMeterHigh);
    }
    for (const float tick : kMeterTicksDb) {
      const float x = x_of(tick);
      if (x > bar_left && x < bar_right)
        list->AddRectFilled({x, top}, {x + 1.0F, bottom}, kMeterTick);
    }
    if (m.peak_db > kMeterFloorDb) {
      const float x = std::min(x_of(m.peak_db), bar_right - 2.0F);
      list->AddRectFilled({x, top}, {x + 2.0F, bottom}, kMeterPeak);
    }
    const float clip_left = bar_right + 4.0F;
    const float clip_right = origin.x + width;
    list->AddRectFilled({clip_left, top}, {clip_right, bottom}, m.clipped ? kClipOn : kClipOff);
    if (!compact) {
      const ImVec2 size = full_text_size("CLIP");
      const ImU32 clip_text =
          m.clipped ? IM_COL32(255, 255, 255, 255) : IM_COL32(150, 110, 110, 255);
      list->AddText(
          {std::round((clip_left + clip_right - size.x) * 0.5F), top + (row - font) * 0.5F},
          clip_text, "CLIP");
    }
  }
  // The scale under the meters: each tick's level centred under it, kept within the bars.
  const float scale_top = origin.y + static_cast<float>(meters.size()) * (row + gap);
  for (const float tick : kMeterTicksDb) {
    char label[8];
    std::snprintf(label, sizeof label, "%.0f", static_cast<double>(tick));
    const float label_width = full_text_size(label).x;
    const float x = x_of(tick);
    const float left = std::clamp(x - label_width * 0.5F, bar_left, bar_right - label_width);
    list->AddRectFilled({x, scale_top}, {x + 1.0F, scale_top + 3.0F}, text);
    list->AddText({std::round(left), scale_top + 2.0F}, text, label);
  }
  return clicked;
}

}  // namespace velarion::app
