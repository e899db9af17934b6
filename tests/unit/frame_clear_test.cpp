// Planning a frame's clear: the backdrop around opaque fills that the clear itself can paint.
#include "soft_render/frame_clear.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "headless_imgui.hpp"
#include "ui/painter.hpp"

namespace velarion::ui {

// gtest prints PixelBox values in failed comparisons through this overload, as the half-open
// ranges [x0, x1) and [y0, y1).
void PrintTo(const PixelBox& b, std::ostream* os) {
  *os << "[" << b.x0 << ", " << b.x1 << ") x [" << b.y0 << ", " << b.y1 << ")";
}
// Each channel goes through int{} so that a byte-sized channel prints as a number, not as a
// character.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "rgba(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ", " << int{c.a} << ")";
}

namespace {

// Which of `boxes` hold the pixel (x, y).
int boxes_holding(const std::vector<PixelBox>& boxes, int x, int y) {
  int n = 0;
  // The test is half-open: the box {10, 5, 30, 20} holds the pixel (10, 5) but not (30, 5).
  for (const PixelBox& b : boxes) n += (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) ? 1 : 0;
  return n;
}

// uncovered_boxes must split the area outside the holes into boxes that are not empty, stay inside
// the area and do not overlap. The cases add holes that overlap, that cross or miss the area, and
// one hole of zero width.
TEST(UncoveredBoxes, EveryPixelOutsideTheHolesIsInExactlyOneBox) {
  struct Case {
    const char* label;
    PixelBox area;
    std::vector<PixelBox> holes;
  };
  // Boxes are written {x0, y0, x1, y1}, as the expected results in the next test show.
  const std::vector<Case> cases = {
      {"no holes", {0, 0, 40, 30}, {}},
      {"one hole in the middle", {0, 0, 40, 30}, {{10, 5, 30, 20}}},
      {"three plots stacked", {0, 0, 40, 60}, {{2, 10, 38, 20}, {2, 22, 38, 35}, {2, 37, 38, 55}}},
      {"holes that overlap", {0, 0, 40, 30}, {{5, 5, 20, 20}, {15, 10, 30, 25}}},
      {"a hole over the edge", {0, 0, 40, 30}, {{-5, 20, 10, 40}}},
      {"a hole outside", {0, 0, 40, 30}, {{50, 0, 60, 10}}},
      {"an empty hole", {0, 0, 40, 30}, {{10, 10, 10, 20}}},
      {"the whole area", {0, 0, 40, 30}, {{0, 0, 40, 30}}},
      {"side by side", {3, 4, 40, 30}, {{5, 5, 15, 25}, {15, 5, 25, 25}, {30, 0, 35, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<PixelBox> boxes = uncovered_boxes(c.area, c.holes);
    for (const PixelBox& b : boxes) {
      EXPECT_FALSE(b.empty());
      EXPECT_GE(b.x0, c.area.x0);
      EXPECT_GE(b.y0, c.area.y0);
      EXPECT_LE(b.x1, c.area.x1);
      EXPECT_LE(b.y1, c.area.y1);
    }
    // Every pixel of the area is checked. A pixel inside a hole must be in no box, and any other
    // pixel must be in exactly one, so both gaps and overlaps fail.
    for (int y = c.area.y0; y < c.area.y1; ++y) {
      for (int x = c.area.x0; x < c.area.x1; ++x) {
        const bool in_hole = boxes_holding(c.holes, x, y) > 0;
        ASSERT_EQ(boxes_holding(boxes, x, y), in_hole ? 0 : 1) << x << "," << y;
      }
    }
  }
}

TEST(UncoveredBoxes, RowsWithTheSameColumnsAreOneBox) {
  // Above, left, right and below the hole: four clears, not one per row of pixels.
  const PixelBox hole{10, 5, 30, 20};
  // {&hole, 1} passes a one-box span. EXPECT_EQ compares vectors in order, so this also pins the
  // order: top band, left, right, bottom band.
  const std::vector<PixelBox> boxes = uncovered_boxes({0, 0, 40, 30}, {&hole, 1});
  const std::vector<PixelBox> want = {
      {0, 0, 40, 5}, {0, 5, 10, 20}, {30, 5, 40, 20}, {0, 20, 40, 30}};
  EXPECT_EQ(boxes, want);
}

// A stand-in for the renderer's opaque fill.
void fill_hook(const ImDrawList*, const ImDrawCmd*) {}

class FrameClearPlan : public ::testing::Test {
 protected:
  // The two colours differ, so clear.colour shows whether the clear took the plot's fill or fell
  // back to the backdrop.
  static constexpr Rgba kBackdrop = Rgba::gray(16);
  static constexpr Rgba kPlot = Rgba::gray(1);

  // The hook is installed for each test and removed in the destructor, so it does not stay set
  // after the fixture.
  FrameClearPlan() : gui_(400.0F, 300.0F, false) { set_opaque_fill(fill_hook); }
  ~FrameClearPlan() override { set_opaque_fill(nullptr); }

  // One frame drawn into a full-window draw list without a background; returns its plan.
  FrameClear plan(const std::function<void(ImGuiPainter&)>& draw, float scale = 1.0F) {
    gui_.bare_window_frame([&] {
      ImGuiPainter painter(ImGui::GetWindowDrawList());
      draw(painter);
    });
    ImDrawData& data = *ImGui::GetDrawData();
    // The scale is set after the frame is drawn, and the framebuffer passed on is 400·scale by
    // 300·scale. At 2, a fill at {10, 20, 390, 290} becomes the pixel box {20, 40, 780, 580}.
    data.FramebufferScale = {scale, scale};
    return plan_frame_clear(data, static_cast<int>(400 * scale), static_cast<int>(300 * scale),
                            kBackdrop, fill_hook);
  }

  // The fills still left to the renderer.
  static std::vector<Rgba> fills_left() {
    std::vector<Rgba> left;
    const ImDrawData& data = *ImGui::GetDrawData();
    for (int l = 0; l < data.CmdListsCount; ++l) {
      for (const ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
        // Only commands that still carry fill_hook are counted, in draw order. The tests expect
        // the fills the clear took over to be missing here.
        if (cmd.UserCallback == fill_hook) left.push_back(opaque_fill_colour(cmd));
      }
    }
    return left;
  }

  testing::HeadlessImGui gui_;
};

// The two plots cover 380·100 + 380·160 = 98800 of 120000 pixels. The line is drawn after the
// first plot, over it, so it does not stop the clear from taking that plot.
TEST_F(FrameClearPlan, LargeFirstFillsArePaintedByTheClearAndTheBackdropGoesAroundThem) {
  const FrameClear clear = plan([](ImGuiPainter& p) {
    p.rect_filled({10.0F, 20.0F, 390.0F, 120.0F}, kPlot);
    p.line({10.0F, 70.0F}, {390.0F, 70.0F}, 1.0F, Rgba::gray(90));  // drawn over the first plot
    p.rect_filled({10.0F, 130.0F, 390.0F, 290.0F}, kPlot);
  });
  EXPECT_EQ(clear.colour, kPlot);
  EXPECT_TRUE(fills_left().empty());
  const std::vector<PixelBox> plots = {{10, 20, 390, 120}, {10, 130, 390, 290}};
  EXPECT_EQ(clear.backdrop, uncovered_boxes({0, 0, 400, 300}, plots));
}

TEST_F(FrameClearPlan, PixelBoxesFollowTheFramebufferScale) {
  const FrameClear clear = plan(
      [](ImGuiPainter& p) {
        p.rect_filled({10.0F, 20.0F, 390.0F, 290.0F}, kPlot);
      },
      2.0F);
  EXPECT_EQ(clear.colour, kPlot);
  const PixelBox plot{20, 40, 780, 580};
  EXPECT_EQ(clear.backdrop, uncovered_boxes({0, 0, 800, 600}, {&plot, 1}));
}

// In every case the clear falls back to the backdrop colour with no boxes, and all the fills stay
// with the renderer.
TEST_F(FrameClearPlan, AFillIsLeftToTheRendererWhenSomethingIsDrawnUnderItFirst) {
  struct Case {
    const char* label;
    std::function<void(ImGuiPainter&)> draw;
    std::vector<Rgba> left;  // fills the renderer still draws
  };
  const Rgba red{200, 0, 0, 255};
  const std::vector<Case> cases = {
      {"a line drawn first crosses it",
       [](ImGuiPainter& p) {
         p.line({0.0F, 50.0F}, {400.0F, 50.0F}, 1.0F, Rgba::gray(200));
         p.rect_filled({0.0F, 0.0F, 400.0F, 300.0F}, kPlot);
       },
       {kPlot}},
      {"an earlier fill under it",
       [&](ImGuiPainter& p) {
         p.rect_filled({0.0F, 0.0F, 50.0F, 50.0F}, red);
         p.rect_filled({0.0F, 0.0F, 400.0F, 300.0F}, kPlot);
       },
       {red, kPlot}},
      {"a fill over less than half the frame",
       [](ImGuiPainter& p) {
         // Here 100·100 = 10000 pixels is below half of 120000, so the clear does not take this
         // fill.
         p.rect_filled({0.0F, 0.0F, 100.0F, 100.0F}, kPlot);
       },
       {kPlot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FrameClear clear = plan(c.draw);
    EXPECT_EQ(clear.colour, kBackdrop);
    EXPECT_TRUE(clear.backdrop.empty());
    EXPECT_EQ(fills_left(), c.left);
  }
}

// The text at y = 22, 13 px tall, reaches past y = 30, where the plot starts. The clip stops it at
// 30, so nothing is drawn under the plot.
TEST_F(FrameClearPlan, WhatWasDrawnEarlierOnlyCountsWhereItsClipLetsItDraw) {
  // The text reaches into the plot, but its clip rectangle ends above it.
  const FrameClear clear = plan([](ImGuiPainter& p) {
    p.push_clip({0.0F, 0.0F, 400.0F, 30.0F});
    p.text({10.0F, 22.0F}, 13.0F, Rgba::gray(220), "Recording");
    p.pop_clip();
    p.rect_filled({0.0F, 30.0F, 400.0F, 300.0F}, kPlot);
  });
  EXPECT_EQ(clear.colour, kPlot);
  EXPECT_TRUE(fills_left().empty());

  // Without that clip the same text is under the fill.
  const FrameClear unclipped = plan([](ImGuiPainter& p) {
    p.text({10.0F, 22.0F}, 13.0F, Rgba::gray(220), "Recording");
    p.rect_filled({0.0F, 30.0F, 400.0F, 300.0F}, kPlot);
  });
  EXPECT_EQ(unclipped.colour, kBackdrop);
  EXPECT_EQ(fills_left(), std::vector<Rgba>{kPlot});
}

// The gray-40 band covers 400·60 = 24000 pixels and the plot covers 380·220 = 83600. The plot
// wins, and the band stays a renderer fill inside the backdrop boxes.
TEST_F(FrameClearPlan, OnlyTheColourCoveringTheMostIsPaintedByTheClear) {
  const Rgba other = Rgba::gray(40);
  const FrameClear clear = plan([&](ImGuiPainter& p) {
    p.rect_filled({0.0F, 0.0F, 400.0F, 60.0F}, other);
    p.rect_filled({10.0F, 60.0F, 390.0F, 280.0F}, kPlot);
  });
  EXPECT_EQ(clear.colour, kPlot);
  EXPECT_EQ(fills_left(), std::vector<Rgba>{other});
  const PixelBox plot{10, 60, 390, 280};
  EXPECT_EQ(clear.backdrop, uncovered_boxes({0, 0, 400, 300}, {&plot, 1}));
}

}  // namespace
}  // namespace velarion::ui
