// Headless ImGui frames for tests.
#include "headless_imgui.hpp"

#include <imgui.h>

#include <cfloat>
#include <iostream>

namespace velarion::testing {

HeadlessImGui::HeadlessImGui(float width, float height, bool with_fonts)
    : context_(ImGui::CreateContext()), with_fonts_(with_fonts) {
  ImGuiIO& io = ImGui::GetIO();
  // Null file names keep ImGui from reading or writing settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = {width, height};
  // A fixed frame time makes timing-dependent widget behaviour repeatable.
  io.DeltaTime = 1.0f / 30.0f;
  // This flag lets ImGui use vertex offsets, so a draw list is not limited to 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ImGui::StyleColorsDark();
  if (with_fonts_) fonts_.build(*io.Fonts, ui::find_system_fonts(), 1.0f, std::cerr);
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  // Builds the font atlas's pixel data; ImGui's NewFrame expects the atlas to be built.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

HeadlessImGui::~HeadlessImGui() {
  ImGui::DestroyContext(context_);
}

void HeadlessImGui::mouse(float x, float y, bool down) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = {x, y};
  io.MouseDown[0] = down;
}

void HeadlessImGui::no_mouse() {
  ImGuiIO& io = ImGui::GetIO();
  // -FLT_MAX on both axes is ImGui's value for a mouse that is not available.
  io.MousePos = {-FLT_MAX, -FLT_MAX};
  io.MouseDown[0] = false;
}

void HeadlessImGui::frame(const std::function<void()>& draw) {
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

namespace {

void full_window_frame(HeadlessImGui& gui, const std::function<void()>& draw, int flags) {
  gui.frame([&] {
    // The window covers the whole display from the origin, so widget positions equal screen
    // coordinates.
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test_window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | flags);
    draw();
    ImGui::End();
  });
}

}  // namespace

void HeadlessImGui::window_frame(const std::function<void()>& draw) {
  full_window_frame(*this, draw, ImGuiWindowFlags_None);
}

void HeadlessImGui::bare_window_frame(const std::function<void()>& draw) {
  full_window_frame(*this, draw, ImGuiWindowFlags_NoBackground);
}

// An ImGui button reports a click on release, so two frames are needed: one with the button
// pressed and one with it released.
void HeadlessImGui::click(float x, float y, const std::function<void()>& draw) {
  mouse(x, y, true);
  window_frame(draw);
  mouse(x, y, false);
  window_frame(draw);
}

}  // namespace velarion::testing
