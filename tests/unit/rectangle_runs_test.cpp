// Rectangles found among a command's triangles, and commands split into runs of them.
#include "soft_render/rectangle_runs.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <vector>

#include "headless_imgui.hpp"

namespace velarion::ui {
namespace {

// Only the position is set; the rest of the vertex is value-initialised, so is_rectangle sees
// nothing but geometry.
ImDrawVert at(float x, float y) {
  ImDrawVert v{};
  v.pos = {x, y};
  return v;
}

TEST(Rectangle, SixIndicesAreARectangleOnlyOverFourCornersOfAnAxisAlignedBox) {
  struct Case {
    const char* label;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> six;
    bool want;
  };
  // A 40 by 20 axis-aligned box, corners listed clockwise from (10,10), shared by the cases that
  // only change the index order.
  const std::vector<ImDrawVert> box = {at(10, 10), at(50, 10), at(50, 30), at(10, 30)};
  const std::vector<Case> cases = {
      {"the toolkit's order", box, {0, 1, 2, 0, 2, 3}, true},
      {"split along the other diagonal", box, {0, 1, 3, 1, 2, 3}, true},
      {"a line's order (a strip of two)", box, {3, 0, 1, 1, 2, 3}, true},
      {"a diamond", {at(30, 0), at(60, 30), at(30, 60), at(0, 30)}, {0, 1, 2, 0, 2, 3}, false},
      {"a trapezoid", {at(10, 10), at(50, 10), at(60, 30), at(10, 30)}, {0, 1, 2, 0, 2, 3}, false},
      {"two triangles over the same three corners", box, {0, 1, 2, 0, 1, 2}, false},
      {"a degenerate triangle", box, {0, 0, 2, 1, 2, 3}, false},
      {"two separate triangles",
       {at(0, 0), at(10, 0), at(10, 10), at(20, 20), at(30, 20), at(30, 30)},
       {0, 1, 2, 3, 4, 5},
       false},
      {"two corners on one point",
       {at(10, 10), at(50, 10), at(50, 30), at(50, 30)},
       {0, 1, 2, 0, 2, 3},
       false},
  };
  // Each case passes the vertex array and a pointer to its six indices; the label tags any
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_rectangle(c.vertices.data(), c.six.data()), c.want);
  }
}

// Renders into a headless 400 by 300 window, then inspects the draw list that frame produced.
class RectangleRuns : public ::testing::Test {
 protected:
  RectangleRuns() : gui_(400.0F, 300.0F, false) {}

  // list_ is reset first and set inside the frame, so the reference returned is the window's draw
  // list of this frame; tests then reach the same list through ImGui::GetDrawData().
  ImDrawList& draw(const std::function<void(ImDrawList&)>& paint) {
    list_ = nullptr;
    gui_.bare_window_frame([&] {
      list_ = ImGui::GetWindowDrawList();
      paint(*list_);
    });
    return *list_;
  }

  // Per command that draws: whether all of it is rectangles (checked six indices at a time).
  static std::vector<bool> runs(const ImDrawList& list) {
    std::vector<bool> out;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Callbacks and empty commands are left out, so the result has one entry per drawing
      // command. A count that is not a multiple of six cannot be all rectangles.
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      bool all = cmd.ElemCount % 6 == 0;
      // The loop stops at the first six indices that are not a rectangle; indices are read from
      // IdxOffset + i, and vertices from VtxOffset.
      for (unsigned int i = 0; all && i < cmd.ElemCount; i += 6) {
        all = is_rectangle(list.VtxBuffer.Data + cmd.VtxOffset,
                           list.IdxBuffer.Data + cmd.IdxOffset + i);
      }
      out.push_back(all);
    }
    return out;
  }

  testing::HeadlessImGui gui_;
  ImDrawList* list_ = nullptr;
};

// Glyphs are drawn as quads and pass as rectangles, so the expected runs are: frame and text, then
// the anti-aliased triangle, then the second frame and its text.
TEST_F(RectangleRuns, AWidgetsArrowIsSplitFromTheTextAndFramesAroundIt) {
  ImDrawList& list = draw([](ImDrawList& l) {
    l.AddRectFilled({10, 10}, {200, 30}, IM_COL32(40, 70, 110, 255));
    l.AddText({14, 12}, IM_COL32_WHITE, "48000 Hz");
    l.AddTriangleFilled({180, 14}, {196, 14}, {188, 26}, IM_COL32_WHITE);  // anti-aliased
    l.AddRectFilled({10, 40}, {200, 60}, IM_COL32(40, 70, 110, 255));
    l.AddText({14, 42}, IM_COL32_WHITE, "2");
  });
  // The toolkit puts all of it into one command.
  ASSERT_EQ(runs(list), std::vector<bool>{false});
  // A copy, taken before separate_rectangles rewrites CmdBuffer, so the pieces can be checked
  // against it.
  const ImDrawCmd whole = list.CmdBuffer[0];
  separate_rectangles(*ImGui::GetDrawData());
  EXPECT_EQ(runs(list), (std::vector<bool>{true, false, true}));
  // The pieces cover the command's indices once, in order, with its clip and texture.
  unsigned int next = whole.IdxOffset;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.ElemCount == 0) continue;
    EXPECT_EQ(cmd.IdxOffset, next);
    EXPECT_EQ(cmd.VtxOffset, whole.VtxOffset);
    EXPECT_EQ(cmd.TextureId, whole.TextureId);
    EXPECT_EQ(cmd.ClipRect.x, whole.ClipRect.x);
    EXPECT_EQ(cmd.ClipRect.w, whole.ClipRect.w);
    next += cmd.ElemCount;
  }
  // The pieces end exactly where the whole command ended.
  EXPECT_EQ(next, whole.IdxOffset + whole.ElemCount);
}

TEST_F(RectangleRuns, CallbacksStayAndAListOfRectanglesIsLeftAsItWas) {
  const auto hook = [](const ImDrawList*, const ImDrawCmd*) {};
  ImDrawList& list = draw([&](ImDrawList& l) {
    l.AddRectFilled({10, 10}, {200, 30}, IM_COL32(40, 70, 110, 255));
    l.AddCallback(hook, nullptr);
    l.AddText({14, 42}, IM_COL32_WHITE, "Status: Idle");
  });
  const int commands = list.CmdBuffer.Size;
  separate_rectangles(*ImGui::GetDrawData());
  EXPECT_EQ(list.CmdBuffer.Size, commands);
  // The callback is still the second command, between the two drawing ones.
  EXPECT_EQ(list.CmdBuffer[1].UserCallback, static_cast<ImDrawCallback>(hook));
  // Both drawing commands are already all rectangles (a filled box; glyph quads), so the command
  // count is unchanged.
  EXPECT_EQ(runs(list), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace velarion::ui
