// The control panel's widgets in a real, headless ImGui context: combo entries are told apart
// by position, and every name is drawn exactly as given.
#include "app/imgui_widgets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "headless_imgui.hpp"

namespace velarion::app {
namespace {

using testing::HeadlessImGui;

struct Box {
  ImVec2 min;
  ImVec2 max;
  ImVec2 centre() const { return {(min.x + max.x) / 2.0f, (min.y + max.y) / 2.0f}; }
};

Box last_item() {
  return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

// One device combo box over `names`, as the panel draws it.
class DeviceCombo {
 public:
  explicit DeviceCombo(std::vector<std::string> names, const ui::FontBook* fonts)
      : names_(std::move(names)), widgets_(fonts) {}

  void draw() {
    widgets_.begin_row();
    widgets_.label("Device:");
    if (widgets_.begin_combo("device_combo", names_[selected], true)) {
      entries.clear();
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (widgets_.selectable(names_[i], selected == i)) {
          selected = i;
          ++clicks;
        }
        entries.push_back(last_item());
      }
      widgets_.end_combo();
    } else {
      combo = last_item();
    }
    widgets_.end_row();
  }

  std::size_t selected = 0;
  int clicks = 0;
  Box combo{};
  std::vector<Box> entries;

 private:
  std::vector<std::string> names_;
  ImGuiWidgets widgets_;
};

class ImGuiWidgetsTest : public ::testing::TestWithParam<bool> {
 protected:
  HeadlessImGui gui{800.0f, 600.0f, GetParam()};
};

TEST_P(ImGuiWidgetsTest, TheSecondOfTwoSameNamedEntriesCanBeChosen) {
  DeviceCombo combo(
      {"[Window] editor \u2014 Untitled", "[Window] editor \u2014 Untitled", "[App] editor"},
      gui.fonts());
  const auto draw = [&] { combo.draw(); };
  gui.no_mouse();
  gui.window_frame(draw);
  gui.click(combo.combo.centre().x, combo.combo.centre().y, draw);
  gui.no_mouse();
  gui.window_frame(draw);
  ASSERT_EQ(combo.entries.size(), 3u) << "the combo box did not open";
  // The two entries are separate items, one below the other.
  EXPECT_GT(combo.entries[1].min.y, combo.entries[0].min.y);

  gui.click(combo.entries[1].centre().x, combo.entries[1].centre().y, draw);
  EXPECT_EQ(combo.selected, 1u);
  EXPECT_EQ(combo.clicks, 1);

  // Open again: now the first one can be chosen back.
  gui.no_mouse();
  gui.window_frame(draw);
  gui.click(combo.combo.centre().x, combo.combo.centre().y, draw);
  gui.no_mouse();
  gui.window_frame(draw);
  ASSERT_EQ(combo.entries.size(), 3u);
  gui.click(combo.entries[0].centre().x, combo.entries[0].centre().y, draw);
  EXPECT_EQ(combo.selected, 0u);
  EXPECT_EQ(combo.clicks, 2);
}

// Vertices a draw adds to the current window's draw list: four for every glyph drawn.
int vertices_added(const std::function<void()>& draw) {
  const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
  draw();
  return ImGui::GetWindowDrawList()->VtxBuffer.Size - before;
}

TEST_P(ImGuiWidgetsTest, NamesWithHashesAndPercentSignsShowInFull) {
  ImGuiWidgets widgets(gui.fonts());
  // Same glyph count, with and without the toolkit's special characters.
  const std::string special = "Mic ##2 at 100%d %s";
  const std::string plain = "Mic XX2 at 100Yd Ys";
  int special_preview = 0;
  int plain_preview = 0;
  int special_label = 0;
  int plain_label = 0;
  gui.no_mouse();
  gui.window_frame([&] {
    special_preview = vertices_added([&] { widgets.begin_combo("a", special, true); });
    plain_preview = vertices_added([&] { widgets.begin_combo("b", plain, true); });
    special_label = vertices_added([&] { widgets.label(special); });
    plain_label = vertices_added([&] { widgets.label(plain); });
  });
  EXPECT_GT(plain_preview, 4 * 10);
  EXPECT_EQ(special_preview, plain_preview);
  EXPECT_EQ(special_label, plain_label);

  // The entries of an open combo box.
  DeviceCombo combo({special, plain}, gui.fonts());
  const auto draw = [&] { combo.draw(); };
  gui.window_frame(draw);
  gui.click(combo.combo.centre().x, combo.combo.centre().y, draw);
  int special_entry = 0;
  int plain_entry = 0;
  gui.no_mouse();
  gui.window_frame([&] {
    ImGuiWidgets entries(gui.fonts());
    ASSERT_TRUE(entries.begin_combo("device_combo", special, true));
    special_entry = vertices_added([&] { entries.selectable(special, false); });
    plain_entry = vertices_added([&] { entries.selectable(plain, false); });
    entries.end_combo();
  });
  EXPECT_GT(plain_entry, 4 * 10);
  EXPECT_EQ(special_entry, plain_entry);
}

// Whether the window's draw list holds a vertex of that colour.
bool drawn_in(ImU32 colour) {
  const ImDrawList* list = ImGui::GetWindowDrawList();
  for (int i = 0; i < list->VtxBuffer.Size; ++i) {
    if (list->VtxBuffer[i].col == colour) return true;
  }
  return false;
}

// The peak bar: red while alarmed, and a click on it is reported once.
TEST_P(ImGuiWidgetsTest, AnAlarmedBarIsRedAndAClickOnTheBarIsReported) {
  ImGuiWidgets widgets(gui.fonts());
  constexpr ImU32 kRed = IM_COL32(220, 40, 40, 255);
  bool clicked = false;
  bool red = false;
  Box bar{};
  const auto draw = [&](bool alarm) {
    return [&, alarm] {
      clicked = widgets.progress_bar(0.5f, "Input Peak: 0.500 - Clipped", alarm);
      bar = last_item();
      red = drawn_in(kRed);
    };
  };
  gui.no_mouse();
  gui.window_frame(draw(false));
  EXPECT_FALSE(clicked);
  EXPECT_FALSE(red);
  gui.window_frame(draw(true));
  EXPECT_TRUE(red);
  EXPECT_FALSE(clicked);

  // Pressed on the bar: reported in that frame only.
  gui.mouse(bar.centre().x, bar.centre().y, true);
  gui.window_frame(draw(true));
  EXPECT_TRUE(clicked);
  gui.mouse(bar.centre().x, bar.centre().y, false);
  gui.window_frame(draw(true));
  EXPECT_FALSE(clicked);
  // Beside it, nothing.
  gui.mouse(bar.centre().x, bar.max.y + 20.0f, true);
  gui.window_frame(draw(true));
  EXPECT_FALSE(clicked);
}

// The separator takes the toolkit's place in the layout and draws the row its line covers.
TEST_P(ImGuiWidgetsTest, TheSeparatorIsTheToolkitsOneRowAsAPlainRectangle) {
  ImGuiWidgets widgets(gui.fonts());
  Box theirs{};
  Box ours{};
  float after_theirs = 0.0f;
  float after_ours = 0.0f;
  std::vector<ImDrawVert> quad;
  gui.bare_window_frame([&] {
    ImGui::SetCursorPos({8.0f, 40.0f});
    ImGui::Separator();
    theirs = last_item();
    after_theirs = ImGui::GetCursorPosY();
    ImGui::SetCursorPos({8.0f, 40.0f});
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int first = list->VtxBuffer.Size;
    widgets.separator();
    ours = last_item();
    after_ours = ImGui::GetCursorPosY();
    quad.assign(list->VtxBuffer.Data + first, list->VtxBuffer.Data + list->VtxBuffer.Size);
  });
  EXPECT_EQ(after_ours, after_theirs);
  EXPECT_EQ(ours.min.x, theirs.min.x);
  EXPECT_EQ(ours.min.y, theirs.min.y);
  EXPECT_EQ(ours.max.x, theirs.max.x);
  EXPECT_EQ(ours.max.y, theirs.max.y);
  ASSERT_EQ(quad.size(), 4u);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  for (const ImDrawVert& v : quad) {
    EXPECT_TRUE(v.pos.x == ours.min.x || v.pos.x == ours.max.x) << v.pos.x;
    EXPECT_TRUE(v.pos.y == ours.min.y || v.pos.y == ours.min.y + 1.0f) << v.pos.y;
    EXPECT_EQ(v.uv.x, white.x);
    EXPECT_EQ(v.uv.y, white.y);
    EXPECT_EQ(v.col, ImGui::GetColorU32(ImGuiCol_Separator));
  }
  EXPECT_NE(quad[0].pos.x, quad[2].pos.x);
  EXPECT_NE(quad[0].pos.y, quad[1].pos.y);
}

INSTANTIATE_TEST_SUITE_P(Fonts, ImGuiWidgetsTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "SystemFonts" : "BuiltInFont");
                         });

}  // namespace
}  // namespace velarion::app
