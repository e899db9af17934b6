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

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class FakeUploader final : public TextureUploader {
 public:
  TextureId upload(const RgbaImage&) override {
    ++uploads;
    return 777;
  }
  int uploads = 0;
};

class HeadlessImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = {1280.0f, 1000.0f};
    io.DeltaTime = 1.0f / 30.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::SetNextWindowSize(io.DisplaySize);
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

  const float available = ImGui::GetContentRegionAvail().x;
  const int first_vertex = draw_list_->VtxBuffer.Size;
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
  const auto clipped = commands_clipped_to(first_cmd, min, max);
  EXPECT_FALSE(clipped.empty());

  if (c.view == View::Waterfall) {
    EXPECT_EQ(uploader.uploads, 1);
    // One textured quad, drawn after (over) the grid.
    int image_commands = 0;
    for (const ImDrawCmd* cmd : clipped) {
      if (cmd->TextureId == reinterpret_cast<ImTextureID>(TextureId{777})) {
        ++image_commands;
        EXPECT_EQ(cmd->ElemCount, 6u);
        EXPECT_EQ(cmd, clipped.back());
      }
    }
    EXPECT_EQ(image_commands, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Views, ViewsInImGui,
                         ::testing::Values(ViewCase{"Waveform", View::Waveform, 160.0f},
                                           ViewCase{"Spectrum", View::Spectrum, 230.0f},
                                           ViewCase{"Waterfall", View::Waterfall, 240.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadlessImGui, ViewsStackDownwardsInTheLayout) {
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
Extent extent_since(const ImDrawList* list, int first) {
  Extent e{1e9f, 1e9f, -1e9f, -1e9f};
  for (int i = first; i < list->VtxBuffer.Size; ++i) {
    const ImVec2 p = list->VtxBuffer[i].pos;
    e.min_x = std::fmin(e.min_x, p.x);
    e.min_y = std::fmin(e.min_y, p.y);
    e.max_x = std::fmax(e.max_x, p.x);
    e.max_y = std::fmax(e.max_y, p.y);
  }
  return e;
}

TEST_F(HeadlessImGui, OutlineStrokeStaysInsideTheEdgeForAnyWidth) {
  // ImGui's anti-aliased stroke reaches one point (its fade) beyond the stroke itself; with
  // the stroke inside the edge that fade ends exactly one point outside the rectangle.
  ImGuiPainter painter(draw_list_);
  for (const float width : {1.0f, 2.0f, 3.0f}) {
    const int first = draw_list_->VtxBuffer.Size;
    painter.rect_outline({100.0f, 200.0f, 300.0f, 260.0f}, width, Rgba::gray(110));
    const Extent e = extent_since(draw_list_, first);
    EXPECT_NEAR(e.min_x, 99.0f, 0.01f) << width;
    EXPECT_NEAR(e.min_y, 199.0f, 0.01f) << width;
    EXPECT_NEAR(e.max_x, 301.0f, 0.01f) << width;
    EXPECT_NEAR(e.max_y, 261.0f, 0.01f) << width;
  }
}

TEST_F(HeadlessImGui, ShapesWithNonFiniteCoordinatesAreLeftOut) {
  ImGuiPainter painter(draw_list_);
  const int first = draw_list_->VtxBuffer.Size;
  painter.line({10.0f, kNaN}, {10.0f, kNaN}, 1.0f, Rgba::gray(200));
  painter.text({kNaN, 5.0f}, 10.0f, Rgba::gray(200), "x");
  EXPECT_EQ(draw_list_->VtxBuffer.Size, first);

  // A polyline is drawn around its NaN points, in two runs, with finite vertices only.
  const std::vector<Vec2> points{{10, 10}, {20, 20}, {30, kNaN}, {40, 40}, {50, 50}};
  painter.polyline(points, 1.4f, Rgba::gray(200));
  EXPECT_GT(draw_list_->VtxBuffer.Size, first);
  const Extent e = extent_since(draw_list_, first);
  EXPECT_TRUE(std::isfinite(e.min_x) && std::isfinite(e.max_y));
  EXPECT_LT(e.min_x, 11.0f);
  EXPECT_GT(e.max_x, 49.0f);
}

}  // namespace
}  // namespace velarion::ui
