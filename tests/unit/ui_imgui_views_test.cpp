// The views drawn through a real, headless ImGui context (no renderer): they must produce
// draw data confined to their own area.
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/painter.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

// Fed into the painter to produce non-finite coordinates.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Counts uploads and returns a fixed id, so the waterfall's image can be picked out of the draw
// commands by its texture id.
class FakeUploader final : public TextureUploader {
 public:
  TextureId upload(const RgbaImage&) override {
    ++uploads;
    return 777;
  }
  int uploads = 0;
};

// SetUp opens a frame with one window covering the whole display, and TearDown closes it in
// reverse order: End, Render, then DestroyContext. Tests draw into draw_list_ in between and
// inspect its buffers.
class HeadlessImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No settings file or log file is read or written by the test context.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // NewFrame requires a display size and a positive frame time to be set first.
    io.DisplaySize = {1280.0f, 1000.0f};
    io.DeltaTime = 1.0f / 30.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Without a renderer backend nothing else builds the font atlas; fetching its texture data
    // builds it, and NewFrame needs it built.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::SetNextWindowSize(io.DisplaySize);
    // A fixed window with no decoration, so the content width that the views should fill is known
    // before each view is drawn.
    ImGui::Begin("plots", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw_list_ = ImGui::GetWindowDrawList();
  }

  void TearDown() override {
    ImGui::End();
    ImGui::Render();
    ImGui::DestroyContext(context_);
  }

  // Draw commands added since `first_cmd` whose clip rectangle is exactly `min`..`max`.
  std::vector<const ImDrawCmd*> commands_clipped_to(int first_cmd, ImVec2 min, ImVec2 max) const {
    std::vector<const ImDrawCmd*> found;
    for (int i = first_cmd; i < draw_list_->CmdBuffer.Size; ++i) {
      const ImDrawCmd& cmd = draw_list_->CmdBuffer[i];
      if (cmd.ElemCount > 0 && cmd.ClipRect.x == min.x && cmd.ClipRect.y == min.y &&
          cmd.ClipRect.z == max.x && cmd.ClipRect.w == max.y) {
        found.push_back(&cmd);
      }
    }
    return found;
  }

  ImGuiContext* context_ = nullptr;
  ImDrawList* draw_list_ = nullptr;
};

enum class View { Waveform, Spectrum, Waterfall };

struct ViewCase {
  const char* name;
  View view;
  float height;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ViewCase& c, std::ostream* os) {
  *os << c.name;
}

class ViewsInImGui : public HeadlessImGui, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ViewsInImGui, TakeTheFullWidthAndTheirHeightAndDrawInsideIt) {
  const ViewCase& c = GetParam();
  const std::vector<float> samples(4096, 0.25f);
  const std::vector<float> spectrum(1024, -60.0f);
  const std::vector<std::vector<float>> rows(180, std::vector<float>(1024, -30.0f));
  WaterfallView waterfall;
  FakeUploader uploader;

  // Read before drawing: each view must take exactly this width.
  const float available = ImGui::GetContentRegionAvail().x;
  const int first_vertex = draw_list_->VtxBuffer.Size;
  // Starts at the current last command, because vertices drawn with an unchanged clip and texture
  // may be appended to that command instead of a new one.
  const int first_cmd = draw_list_->CmdBuffer.Size - 1;
  switch (c.view) {
    case View::Waveform:
      draw_waveform(samples);
      break;
    case View::Spectrum:
      draw_spectrum(spectrum, -140.0f, 20.0f, 48000);
      break;
    case View::Waterfall:
      draw_waterfall(rows, -140.0f, 20.0f, 48000, waterfall, uploader);
      break;
  }
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  EXPECT_FLOAT_EQ(max.x - min.x, available);
  EXPECT_FLOAT_EQ(max.y - min.y, c.height);
  EXPECT_GT(draw_list_->VtxBuffer.Size, first_vertex);
  // The item must have drawn at least one command clipped to exactly its own rectangle.
  const auto clipped = commands_clipped_to(first_cmd, min, max);
  EXPECT_FALSE(clipped.empty());

  if (c.view == View::Waterfall) {
    EXPECT_EQ(uploader.uploads, 1);
    // One textured quad, drawn after (over) the grid lines and before (under) the labels,
    // which come last.
    int image_commands = 0;
    for (const ImDrawCmd* cmd : clipped) {
      if (cmd->TextureId == reinterpret_cast<ImTextureID>(TextureId{777})) {
        ++image_commands;
        // Six indices: two triangles, i.e. one quad.
        EXPECT_EQ(cmd->ElemCount, 6u);
        EXPECT_NE(cmd, clipped.back());
        EXPECT_NE(cmd, clipped.front());
      }
    }
    EXPECT_EQ(image_commands, 1);
    EXPECT_NE(clipped.back()->TextureId, reinterpret_cast<ImTextureID>(TextureId{777}));
  }
}

INSTANTIATE_TEST_SUITE_P(Views, ViewsInImGui,
                         ::testing::Values(ViewCase{"Waveform", View::Waveform, 160.0f},
                                           ViewCase{"Spectrum", View::Spectrum, 230.0f},
                                           ViewCase{"Waterfall", View::Waterfall, 240.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadlessImGui, ViewsStackDownwardsInTheLayout) {
  // Empty input and a sample rate of 0 must still lay out an item.
  draw_waveform({});
  const float waveform_bottom = ImGui::GetItemRectMax().y;
  draw_spectrum(std::vector<float>(1024, -140.0f), -140.0f, 20.0f, 0);
  const float spectrum_top = ImGui::GetItemRectMin().y;
  EXPECT_GE(spectrum_top, waveform_bottom);
}

// Bounding box of the vertices added since `first`.
struct Extent {
  float min_x, min_y, max_x, max_y;
};
Extent extent_since_until(const ImDrawList* list, int first, int end) {
  // Starts inverted so the first vertex sets all four bounds. With no vertices in the range it
  // stays inverted.
  Extent e{1e9f, 1e9f, -1e9f, -1e9f};
  for (int i = first; i < end; ++i) {
    const ImVec2 p = list->VtxBuffer[i].pos;
    // fmin and fmax return the other operand when one operand is NaN.
    e.min_x = std::fmin(e.min_x, p.x);
    e.min_y = std::fmin(e.min_y, p.y);
    e.max_x = std::fmax(e.max_x, p.x);
    e.max_y = std::fmax(e.max_y, p.y);
  }
  return e;
}

Extent extent_since(const ImDrawList* list, int first) {
  return extent_since_until(list, first, list->VtxBuffer.Size);
}

TEST_F(HeadlessImGui, OutlineStrokeStaysInsideTheEdgeForAnyWidth) {
  // ImGui's anti-aliased stroke reaches one point (its fade) beyond the stroke itself; with
  // the stroke inside the edge that fade ends exactly one point outside the rectangle.
  struct Case {
    Rect rect;
    float width;
  };
  ImGuiPainter painter(draw_list_);
  for (const Case& c :
       {Case{{100.0f, 200.0f, 300.0f, 260.0f}, 2.0f}, Case{{100.0f, 200.0f, 300.0f, 260.0f}, 3.0f},
        Case{{100.5f, 200.5f, 300.5f, 260.5f}, 1.0f}}) {
    SCOPED_TRACE(c.width);
    const int first = draw_list_->VtxBuffer.Size;
    painter.rect_outline(c.rect, c.width, Rgba::gray(110));
    const Extent e = extent_since(draw_list_, first);
    // For each width, including the half-point rectangle with a hairline, the box is the rectangle
    // grown by exactly the one-point fade.
    EXPECT_NEAR(e.min_x, c.rect.left - 1.0f, 0.01f);
    EXPECT_NEAR(e.min_y, c.rect.top - 1.0f, 0.01f);
    EXPECT_NEAR(e.max_x, c.rect.right + 1.0f, 0.01f);
    EXPECT_NEAR(e.max_y, c.rect.bottom + 1.0f, 0.01f);
  }
}

TEST_F(HeadlessImGui, AHairlineFrameOnWholePointsIsTheRowsAndColumnsJustInsideItsEdge) {
  // There the toolkit's fade covers nothing: the stroke is exactly those rows and columns, and
  // as plain rectangles (each pixel once) it looks the same.
  ImGuiPainter painter(draw_list_);
  const int first = draw_list_->VtxBuffer.Size;
  painter.rect_outline({100.0f, 200.0f, 300.0f, 260.0f}, 1.0f, Rgba::gray(110));
  // Sixteen vertices are four plain quads of four vertices each, with no anti-aliasing fringe.
  ASSERT_EQ(draw_list_->VtxBuffer.Size - first, 16);
  // One counter per point of the 200 × 60 rectangle at index (y - 200) × 200 + (x - 100); e.g.
  // point (299, 259) is 59 × 200 + 199 = 11999, the last entry.
  std::vector<int> covered(200 * 60, 0);  // how often each point of the rectangle is drawn
  for (int q = 0; q < 4; ++q) {
    const Extent e = extent_since_until(draw_list_, first + 4 * q, first + 4 * q + 4);
    // Each quad covers the whole points from its minimum up to, but not including, its maximum.
    // Any point outside the rectangle fails at once.
    for (int y = static_cast<int>(e.min_y); y < static_cast<int>(e.max_y); ++y) {
      for (int x = static_cast<int>(e.min_x); x < static_cast<int>(e.max_x); ++x) {
        ASSERT_TRUE(x >= 100 && x < 300 && y >= 200 && y < 260) << x << "," << y;
        ++covered[static_cast<std::size_t>((y - 200) * 200 + (x - 100))];
      }
    }
    for (int v = first + 4 * q; v < first + 4 * q + 4; ++v) {
      // The UV of the atlas's white pixel means an untextured solid fill; the colour must be
      // opaque gray 110.
      EXPECT_EQ(draw_list_->VtxBuffer[v].uv.x, ImGui::GetIO().Fonts->TexUvWhitePixel.x);
      EXPECT_EQ(draw_list_->VtxBuffer[v].col, IM_COL32(110, 110, 110, 255));
    }
  }
  for (int y = 200; y < 260; ++y) {
    for (int x = 100; x < 300; ++x) {
      // Only the outermost rows and columns inside the edge (x 100 and 299, y 200 and 259) are
      // drawn, each exactly once, so the corners are not covered twice.
      const bool edge = x == 100 || x == 299 || y == 200 || y == 259;
      EXPECT_EQ(covered[static_cast<std::size_t>((y - 200) * 200 + (x - 100))], edge ? 1 : 0)
          << x << "," << y;
    }
  }
}

TEST_F(HeadlessImGui, ShapesWithNonFiniteCoordinatesAreLeftOut) {
  ImGuiPainter painter(draw_list_);
  const int first = draw_list_->VtxBuffer.Size;
  // A line with NaN ends and text at a NaN position add no vertices at all.
  painter.line({10.0f, kNaN}, {10.0f, kNaN}, 1.0f, Rgba::gray(200));
  painter.text({kNaN, 5.0f}, 10.0f, Rgba::gray(200), "x");
  EXPECT_EQ(draw_list_->VtxBuffer.Size, first);

  // A polyline is drawn around its NaN points, in two runs, with finite vertices only.
  const std::vector<Vec2> points{{10, 10}, {20, 20}, {30, kNaN}, {40, 40}, {50, 50}};
  painter.polyline(points, 1.4f, Rgba::gray(200));
  EXPECT_GT(draw_list_->VtxBuffer.Size, first);
  const Extent e = extent_since(draw_list_, first);
  EXPECT_TRUE(std::isfinite(e.min_x) && std::isfinite(e.max_y));
  // The extent reaches about 10 on the left and 50 on the right, so both runs were drawn.
  EXPECT_LT(e.min_x, 11.0f);
  EXPECT_GT(e.max_x, 49.0f);
}

// Does nothing; its address alone marks the commands the painter routes through the hook.
void fake_opaque_fill(const ImDrawList*, const ImDrawCmd*) {}

TEST_F(HeadlessImGui, OpaqueFillsGoThroughTheRendererHookAsAnAreaAndAColour) {
  ImGuiPainter painter(draw_list_);
  const Rect area{100.0f, 200.0f, 300.0f, 260.0f};
  // The hook is process-wide state: every test that sets it resets it to nullptr, so later tests
  // draw plain quads.
  set_opaque_fill(fake_opaque_fill);

  const int first_vertex = draw_list_->VtxBuffer.Size;
  const int first_cmd = draw_list_->CmdBuffer.Size;
  painter.rect_filled(area, {10, 20, 30, 255});
  // An opaque fill with the hook set adds no vertices. It becomes a callback command whose clip
  // rectangle carries the area.
  EXPECT_EQ(draw_list_->VtxBuffer.Size, first_vertex);
  std::vector<const ImDrawCmd*> fills;
  // Starts one command back, because the callback may be placed in the current last command if
  // that command is still empty.
  for (int i = first_cmd - 1; i < draw_list_->CmdBuffer.Size; ++i) {
    if (draw_list_->CmdBuffer[i].UserCallback == fake_opaque_fill) {
      fills.push_back(&draw_list_->CmdBuffer[i]);
    }
  }
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0]->ClipRect.x, area.left);
  EXPECT_EQ(fills[0]->ClipRect.y, area.top);
  EXPECT_EQ(fills[0]->ClipRect.z, area.right);
  EXPECT_EQ(fills[0]->ClipRect.w, area.bottom);
  // The colour is read back from the command itself.
  EXPECT_EQ(opaque_fill_colour(*fills[0]), (Rgba{10, 20, 30, 255}));

  // A translucent fill needs what lies under it: it stays a blended quad.
  painter.rect_filled(area, {10, 20, 30, 200});
  // Alpha 200 is translucent, so this fill adds one ordinary quad of 4 vertices.
  EXPECT_EQ(draw_list_->VtxBuffer.Size, first_vertex + 4);

  // Without a hook an opaque fill is a quad too.
  set_opaque_fill(nullptr);
  painter.rect_filled(area, {10, 20, 30, 255});
  // 8 vertices in all: the translucent quad plus this one.
  EXPECT_EQ(draw_list_->VtxBuffer.Size, first_vertex + 8);
}

TEST_F(HeadlessImGui, AnOpaqueFillIsConfinedToTheCurrentClip) {
  ImGuiPainter painter(draw_list_);
  set_opaque_fill(fake_opaque_fill);
  // The clip 0..150 × 0..100 cut with the fill 100..300 × 50..260 leaves 100..150 × 50..100.
  painter.push_clip({0.0f, 0.0f, 150.0f, 100.0f});
  painter.rect_filled({100.0f, 50.0f, 300.0f, 260.0f}, Rgba::gray(1));
  painter.pop_clip();
  set_opaque_fill(nullptr);
  const ImDrawCmd* fill = nullptr;
  // Takes the last matching command, the one this fill added.
  for (const ImDrawCmd& cmd : draw_list_->CmdBuffer) {
    if (cmd.UserCallback == fake_opaque_fill) fill = &cmd;
  }
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->ClipRect.x, 100.0f);
  EXPECT_EQ(fill->ClipRect.y, 50.0f);
  EXPECT_EQ(fill->ClipRect.z, 150.0f);
  EXPECT_EQ(fill->ClipRect.w, 100.0f);
}

TEST_F(HeadlessImGui, HairlinesAcrossOrAlongTheAxesAreTheRowOrColumnUnderTheirCentre) {
  // ImGui centres a line half a point past its coordinates; the rectangle covers the points
  // that centre line runs through, end points included.
  struct Case {
    const char* label;
    Vec2 from, to;
    float width;
    Extent want;
  };
  // E.g. x 10.6 centres at 11.1, i.e. column 11, and y 39.4 centres at 39.9, the last row 39, so
  // max y is 40. For the horizontal case, y 30.7 centres at 31.2 (row 31) and x 5..15 centres at
  // 5.5..15.5 (columns 5 to 15). The order of the ends does not matter, and widths of 0.7 and 1.1
  // still count as hairlines.
  const Case cases[] = {
      {"vertical, whole points", {10.0f, 20.0f}, {10.0f, 40.0f}, 1.0f, {10, 20, 11, 41}},
      {"vertical, drawn upwards", {10.0f, 40.0f}, {10.0f, 20.0f}, 0.7f, {10, 20, 11, 41}},
      {"vertical, between points", {10.6f, 20.2f}, {10.6f, 39.4f}, 1.0f, {11, 20, 12, 40}},
      {"horizontal", {5.0f, 30.7f}, {15.0f, 30.7f}, 1.1f, {5, 31, 16, 32}},
  };
  ImGuiPainter painter(draw_list_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int first = draw_list_->VtxBuffer.Size;
    painter.line(c.from, c.to, c.width, Rgba::gray(90));
    // Four vertices: a plain quad instead of an anti-aliased stroke.
    EXPECT_EQ(draw_list_->VtxBuffer.Size, first + 4);
    const Extent e = extent_since(draw_list_, first);
    EXPECT_EQ(e.min_x, c.want.min_x);
    EXPECT_EQ(e.min_y, c.want.min_y);
    EXPECT_EQ(e.max_x, c.want.max_x);
    EXPECT_EQ(e.max_y, c.want.max_y);
  }
}

TEST_F(HeadlessImGui, OtherLinesStayAntiAliasedStrokes) {
  ImGuiPainter painter(draw_list_);
  const struct {
    const char* label;
    Vec2 from, to;
    float width;
    float min_extent_x;
  } cases[] = {
      {"diagonal", {10.0f, 20.0f}, {30.0f, 40.0f}, 1.0f, 20.0f},
      {"vertical but wide", {10.0f, 20.0f}, {10.0f, 40.0f}, 3.0f, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int first = draw_list_->VtxBuffer.Size;
    painter.line(c.from, c.to, c.width, Rgba::gray(90));
    const Extent e = extent_since(draw_list_, first);
    // The diagonal must span at least its 20 points across, and the wide vertical at least its
    // width of 3.
    EXPECT_GE(e.max_x - e.min_x, c.min_extent_x);
  }
}

TEST(CoveredPixels, AreThoseWhoseCentresLieInsideTheRectangle) {
  struct Case {
    const char* label;
    Rect rect;
    Vec2 origin, scale;
    PixelBox want;
  };
  // A point maps to pixel (p - origin) × scale, and a pixel counts when its centre (index + 0.5)
  // is inside. E.g. left 10.4 takes centre 10.5 (x0 10), while top 20.6 misses 20.5 (y0 21). At
  // scale 1.5 the top is 31.5, which is exactly pixel 31's centre (in); the bottom is 121.5, pixel
  // 121's centre (out). Every empty result equals a default PixelBox.
  const Case cases[] = {
      {"whole points", {10, 20, 110, 80}, {0, 0}, {1, 1}, {10, 20, 110, 80}},
      {"edges short of a centre", {10.4f, 20.6f, 110.4f, 80.6f}, {0, 0}, {1, 1}, {10, 21, 110, 81}},
      {"edges past a centre", {10.6f, 20.4f, 110.6f, 80.4f}, {0, 0}, {1, 1}, {11, 20, 111, 80}},
      {"two pixels a point", {10, 20, 110, 80}, {0, 0}, {2, 2}, {20, 40, 220, 160}},
      // Centres on the edge: in on the top and left, out on the bottom and right.
      {"one and a half", {10, 21, 110, 81}, {0, 0}, {1.5f, 1.5f}, {15, 31, 165, 121}},
      {"display moved", {110, 120, 210, 180}, {100, 100}, {1, 1}, {10, 20, 110, 80}},
      {"cut at the framebuffer", {-50, -10, 700, 500}, {0, 0}, {1, 1}, {0, 0, 640, 480}},
      {"outside", {700, 10, 800, 20}, {0, 0}, {1, 1}, {}},
      {"thinner than a pixel between centres", {10.6f, 10, 11.4f, 20}, {0, 0}, {1, 1}, {}},
      {"inverted", {50, 50, 40, 60}, {0, 0}, {1, 1}, {}},
      {"not finite", {kNaN, 10, 20, 20}, {0, 0}, {1, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The framebuffer is 640 × 480, so boxes are cut to it.
    const PixelBox box = covered_pixels(c.rect, c.origin, c.scale, 640, 480);
    EXPECT_EQ(box, c.want) << box.x0 << "," << box.y0 << " " << box.x1 << "," << box.y1;
    EXPECT_EQ(box.empty(), c.want.empty());
  }
}

TEST(KeepColumnExtremes, KeepsEachColumnsFirstLowestHighestAndLastInTheirOrder) {
  struct Case {
    const char* label;
    std::vector<Vec2> points;
    float scale;
    std::vector<Vec2> want;
  };
  // Columns are floor(x × scale). E.g. in the dense column, column 4 keeps its first point (4.0,
  // 5), largest y 9 at 4.2, smallest y 1 at 4.7 and last (4.9, 6), and 5.0 starts column 5. At
  // scale 2, 4.0..4.3 fall in column 8 and 4.6..4.9 in column 9. A point that is both first and an
  // extreme is kept only once.
  const Case cases[] = {
      {"one point a column stays", {{1, 5}, {2, 7}, {3, 1}}, 1.0f, {{1, 5}, {2, 7}, {3, 1}}},
      {"a dense column",
       {{4.0f, 5}, {4.2f, 9}, {4.4f, 2}, {4.5f, 8}, {4.7f, 1}, {4.9f, 6}, {5.0f, 3}},
       1.0f,
       {{4.0f, 5}, {4.2f, 9}, {4.7f, 1}, {4.9f, 6}, {5.0f, 3}}},
      {"extremes at the run's ends",
       {{4.0f, 1}, {4.3f, 5}, {4.6f, 9}},
       1.0f,
       {{4.0f, 1}, {4.6f, 9}}},
      {"two pixels a point split the column",
       {{4.0f, 5}, {4.1f, 6}, {4.2f, 9}, {4.3f, 0}, {4.6f, 2}, {4.8f, 8}, {4.9f, 7}},
       2.0f,
       {{4.0f, 5}, {4.2f, 9}, {4.3f, 0}, {4.6f, 2}, {4.8f, 8}, {4.9f, 7}}},
      {"a column visited twice stays two runs",
       {{4.1f, 1}, {5.1f, 2}, {4.2f, 3}},
       1.0f,
       {{4.1f, 1}, {5.1f, 2}, {4.2f, 3}}},
      {"nothing", {}, 1.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Vec2> points = c.points;
    // Returns how many points were kept. They are packed at the front in their original order, and
    // entries past that count are not checked.
    const std::size_t kept = keep_column_extremes(points, c.scale);
    ASSERT_EQ(kept, c.want.size());
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(points[i].x, c.want[i].x) << i;
      EXPECT_EQ(points[i].y, c.want[i].y) << i;
    }
  }
}

}  // namespace
}  // namespace velarion::ui
