// The control panel's widgets over Dear ImGui.
#include "app/imgui_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "ui/fonts.hpp"

namespace velarion::app {

namespace {

constexpr float kHeadingScale = 1.5F;
constexpr ImU32 kAlarmFill = IM_COL32(220, 40, 40, 255);
constexpr ImU32 kAlarmFrame = IM_COL32(110, 24, 24, 255);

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

}  // namespace velarion::app
