#include "app/imgui_widgets.hpp"

#include <imgui.h>

#include <cstddef>
#include <string>

namespace velarion::app {

namespace {
constexpr float kHeadingScale = 1.5F;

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
}  // namespace

void ImGuiWidgets::place() {
  if (in_row_ && row_has_item_) ImGui::SameLine();
  row_has_item_ = true;
}

void ImGuiWidgets::heading(std::string_view text) {
  place();
  ImGui::SetWindowFontScale(kHeadingScale);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::SetWindowFontScale(1.0F);
}

void ImGuiWidgets::label(std::string_view text) {
  place();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void ImGuiWidgets::separator() {
  ImGui::Separator();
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
  const std::string preview(selected_text);
  ImGui::SetNextItemWidth(ImGui::CalcTextSize(preview.c_str()).x + ImGui::GetFrameHeight() * 2.0F);
  return ImGui::BeginCombo(label.c_str(), preview.c_str());
}

bool ImGuiWidgets::selectable(std::string_view text, bool selected) {
  const std::string label(text);
  const bool clicked = ImGui::Selectable(label.c_str(), selected);
  if (selected) ImGui::SetItemDefaultFocus();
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

void ImGuiWidgets::progress_bar(float fraction, std::string_view text) {
  place();
  const std::string overlay(text);
  ImGui::ProgressBar(fraction, ImVec2(-1.0F, 0.0F), overlay.c_str());
}

}  // namespace velarion::app
