// Thick anti-aliased strokes as one textured strip: the profile across the stroke, the strip's
// vertices against the toolkit's own stroke, and the profile's place in the font atlas.
#include "soft_render/stroke_profile.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "headless_imgui.hpp"
#include "ui/fonts.hpp"
#include "ui/painter.hpp"

namespace velarion::ui {
namespace {

TEST(StrokeProfile, IsAnOpaqueCoreBetweenTwoOneFringeFades) {
  struct Case {
    float width;
    std::size_t samples;  // every tenth of the fringe over width + fringe
    std::size_t core_first, core_last;
  };
  for (const Case& c : {Case{1.4f, 25, 10, 14}, Case{2.0f, 31, 10, 20}, Case{3.5f, 46, 10, 35}}) {
    SCOPED_TRACE(c.width);
    const std::vector<std::uint8_t> alpha = stroke_profile(c.width, 1.0f);
    ASSERT_EQ(alpha.size(), c.samples);
    for (std::size_t i = 0; i < alpha.size(); ++i) {
      // The fades rise a tenth of full alpha a sample; the core is opaque.
      const std::size_t from_edge = std::min(i, alpha.size() - 1 - i);
      const int want = from_edge >= 10 ? 255 : static_cast<int>(std::lround(from_edge * 25.5));
      EXPECT_EQ(alpha[i], want) << i;
    }
    EXPECT_EQ(alpha[c.core_first], 255);
    EXPECT_EQ(alpha[c.core_last], 255);
    EXPECT_LT(alpha[c.core_first - 1], 255);
    EXPECT_LT(alpha[c.core_last + 1], 255);
  }
  // Not thicker than the fringe: the toolkit draws those as thin strokes, without a core.
  EXPECT_TRUE(stroke_profile(1.0f, 1.0f).empty());
  EXPECT_TRUE(stroke_profile(0.5f, 1.0f).empty());
  EXPECT_TRUE(stroke_profile(NAN, 1.0f).empty());
}

// One window of a frame in a headless context with the program's fonts, open for the test.
class StrokeInImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::NewFrame();
    ImGui::Begin("strokes", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    list_ = ImGui::GetWindowDrawList();
  }
  void TearDown() override {
    ImGui::End();
    ImGui::Render();
  }

  velarion::testing::HeadlessImGui gui_{800.0f, 600.0f};
  const FontBook& book_ = *gui_.fonts();
  ImDrawList* list_ = nullptr;
};

// The toolkit's thick anti-aliased polyline has four vertices a point, outermost first and
// last; the strip must have those two, in that order, at the same places.
TEST_F(StrokeInImGui, TheStripHasTheToolkitsOuterVerticesAndTwoTrianglesASegment) {
  const std::vector<std::vector<ImVec2>> shapes{
      {{10, 100}, {60, 100}},                                // one straight segment
      {{10, 100}, {11, 60}, {12, 140}, {13, 90}, {40, 95}},  // a spiky, noisy run
      {{10, 100}, {50, 20}, {90, 100}},                      // a sharp peak
      {{10, 100}, {30, 100}, {30, 100}, {50, 120}},          // a repeated point
  };
  const StrokeUv uv{{0.25f, 0.5f}, {0.75f, 0.5f}};
  const ImU32 colour = IM_COL32(144, 238, 144, 255);
  for (const auto& points : shapes) {
    SCOPED_TRACE(points.size());
    const int theirs = list_->VtxBuffer.Size;
    list_->AddPolyline(points.data(), static_cast<int>(points.size()), colour, ImDrawFlags_None,
                       1.4f);
    const int ours = list_->VtxBuffer.Size;
    const int ours_idx = list_->IdxBuffer.Size;
    add_profiled_polyline(*list_, points, colour, 1.4f, uv);
    const int n = static_cast<int>(points.size());
    ASSERT_EQ(ours - theirs, 4 * n);
    ASSERT_EQ(list_->VtxBuffer.Size - ours, 2 * n);
    ASSERT_EQ(list_->IdxBuffer.Size - ours_idx, 6 * (n - 1));
    for (int i = 0; i < n; ++i) {
      const ImDrawVert& plus = list_->VtxBuffer[ours + 2 * i];
      const ImDrawVert& minus = list_->VtxBuffer[ours + 2 * i + 1];
      // The toolkit's normals come from an approximate reciprocal square root: a hundredth.
      EXPECT_NEAR(plus.pos.x, list_->VtxBuffer[theirs + 4 * i].pos.x, 0.01f) << i;
      EXPECT_NEAR(plus.pos.y, list_->VtxBuffer[theirs + 4 * i].pos.y, 0.01f) << i;
      EXPECT_NEAR(minus.pos.x, list_->VtxBuffer[theirs + 4 * i + 3].pos.x, 0.01f) << i;
      EXPECT_NEAR(minus.pos.y, list_->VtxBuffer[theirs + 4 * i + 3].pos.y, 0.01f) << i;
      EXPECT_EQ(plus.uv.x, uv.outer_plus.x);
      EXPECT_EQ(minus.uv.x, uv.outer_minus.x);
      EXPECT_EQ(plus.col, colour);
      EXPECT_EQ(minus.col, colour);
    }
    // Each segment: its two points' four outer vertices, as two triangles sharing a diagonal.
    const ImDrawIdx base = list_->IdxBuffer[ours_idx];
    for (int s = 0; s + 1 < n; ++s) {
      std::vector<int> used;
      for (int k = 0; k < 6; ++k) used.push_back(list_->IdxBuffer[ours_idx + 6 * s + k] - base);
      std::sort(used.begin(), used.end());
      EXPECT_EQ(used, (std::vector<int>{2 * s, 2 * s, 2 * s + 1, 2 * s + 2, 2 * s + 3, 2 * s + 3}))
          << s;
    }
  }
}

TEST_F(StrokeInImGui, TheAtlasCarriesTheProfileWhereTheBookSays) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const StrokeUv* uv = book_.stroke_uv(1.4f);
  ASSERT_NE(uv, nullptr);
  EXPECT_EQ(book_.stroke_uv(2.5f), nullptr);
  const std::vector<std::uint8_t> want = stroke_profile(1.4f, 1.0f);
  // The two uvs are texel centres of one row, as many texels apart as the profile is long.
  const float x0 = uv->outer_plus.x * static_cast<float>(atlas.TexWidth) - 0.5f;
  const float x1 = uv->outer_minus.x * static_cast<float>(atlas.TexWidth) - 0.5f;
  const float y = uv->outer_plus.y * static_cast<float>(atlas.TexHeight) - 0.5f;
  ASSERT_EQ(uv->outer_minus.y, uv->outer_plus.y);
  ASSERT_EQ(x0, std::floor(x0));
  ASSERT_EQ(y, std::floor(y));
  ASSERT_EQ(static_cast<std::size_t>(x1 - x0) + 1, want.size());
  // The texture the renderer uploads: white, with the profile's alpha, on the row and the rows
  // either side of it.
  for (const int row : {-1, 0, 1}) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::size_t at =
          (static_cast<std::size_t>(y) + row) * atlas.TexWidth + static_cast<std::size_t>(x0) + i;
      EXPECT_EQ(atlas.TexPixelsRGBA32[at], IM_COL32(255, 255, 255, want[i])) << row << " " << i;
    }
  }
}

TEST(StrokeBuiltInFont, TheBuiltInFontsAtlasCarriesTheProfileToo) {
  auto atlas = std::make_unique<ImFontAtlas>();
  FontBook book;
  std::ostringstream warnings;
  book.build(*atlas, SystemFonts{}, 2.0f, warnings);
  ASSERT_TRUE(book.built_in());
  const StrokeUv* uv = book.stroke_uv(1.4f);
  ASSERT_NE(uv, nullptr);
  const std::size_t x = static_cast<std::size_t>(uv->outer_plus.x * atlas->TexWidth);
  const std::size_t y = static_cast<std::size_t>(uv->outer_plus.y * atlas->TexHeight);
  const std::vector<std::uint8_t> want = stroke_profile(1.4f, 1.0f);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(atlas->TexPixelsAlpha8[y * atlas->TexWidth + x + i], want[i]) << i;
  }
}

TEST_F(StrokeInImGui, ThePainterStripsWidthsTheAtlasProfilesAndStrokesTheRest) {
  ImGuiPainter painter(list_, &book_);
  const std::vector<Vec2> points{{10, 100}, {40, 50}, {70, 120}, {100, 80}};
  struct Case {
    float width;
    int vertices_per_point;
  };
  // 2.5 has no profile; the toolkit strokes it with four vertices a point (whole widths it
  // draws from its own baked lines, two a point).
  for (const Case c : {Case{1.4f, 2}, Case{2.5f, 4}}) {
    SCOPED_TRACE(c.width);
    const int first = list_->VtxBuffer.Size;
    painter.polyline(points, c.width, {144, 238, 144, 255});
    EXPECT_EQ(list_->VtxBuffer.Size - first, c.vertices_per_point * 4);
  }
  // Without a book there is no profile: the toolkit's stroke.
  ImGuiPainter bookless(list_);
  const int first = list_->VtxBuffer.Size;
  bookless.polyline(points, 1.4f, {144, 238, 144, 255});
  EXPECT_EQ(list_->VtxBuffer.Size - first, 16);
}

}  // namespace
}  // namespace velarion::ui
