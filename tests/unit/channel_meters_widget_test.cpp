// The channel meters as the toolkit draws them: two side by side per row, full rows for up to
// eight channels, compact ones beyond; the peak mark where its level lies on the scale, the clip
// mark lit only where a channel clipped, a click reported.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/imgui_widgets.hpp"
#include "headless_imgui.hpp"

namespace velarion::app {
namespace {

using testing::HeadlessImGui;

struct Quad {
  float left;
  float top;
  float right;
  float bottom;
};

// Filled rectangles of one colour the window's draw list holds (four vertices each).
std::vector<Quad> quads_in(ImU32 colour) {
  const ImDrawList* list = ImGui::GetWindowDrawList();
  std::vector<Quad> out;
  for (int i = 0; i + 3 < list->VtxBuffer.Size; ++i) {
    if (list->VtxBuffer[i].col != colour) continue;
    Quad q{1e9f, 1e9f, -1e9f, -1e9f};
    for (int k = 0; k < 4; ++k) {
      const ImVec2 p = list->VtxBuffer[i + k].pos;
      q = {std::min(q.left, p.x), std::min(q.top, p.y), std::max(q.right, p.x),
           std::max(q.bottom, p.y)};
    }
    out.push_back(q);
    i += 3;
  }
  return out;
}

constexpr ImU32 kPeakMark = IM_COL32(250, 250, 250, 255);
constexpr ImU32 kClipLit = IM_COL32(235, 40, 40, 255);
constexpr ImU32 kClipUnlit = IM_COL32(58, 58, 62, 255);  // grey: no red where nothing clipped

struct Drawn {
  ImVec2 min;
  ImVec2 max;
  std::vector<Quad> peaks;
  std::vector<Quad> clips;
  std::vector<Quad> unlit_clips;
  bool clicked = false;
};

Drawn draw(HeadlessImGui& gui, const std::vector<ChannelMeter>& meters) {
  Drawn d;
  gui.window_frame([&] {
    ImGuiWidgets widgets(gui.fonts());
    d.clicked = widgets.channel_meters(meters);
    d.min = ImGui::GetItemRectMin();
    d.max = ImGui::GetItemRectMax();
    d.peaks = quads_in(kPeakMark);
    d.clips = quads_in(kClipLit);
    d.unlit_clips = quads_in(kClipUnlit);
  });
  return d;
}

std::vector<ChannelMeter> meters_of(std::size_t n, const std::vector<std::string>& names) {
  std::vector<ChannelMeter> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Every channel its own level: from -54 dB up in steps; every third one clipped.
    const float peak = -54.0F + 6.0F * static_cast<float>(i % 10);
    out.push_back({names[i], peak - 3.0F, peak, i % 3 == 0});
  }
  return out;
}

class ChannelMetersWidget : public ::testing::TestWithParam<std::size_t> {
 protected:
  HeadlessImGui gui{1280.0f, 1080.0f};
};

TEST_P(ChannelMetersWidget, OneRowPerChannelWithItsPeakAndClipMarks) {
  const std::size_t n = GetParam();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back(std::to_string(i + 1));
  const auto meters = meters_of(n, names);
  gui.no_mouse();
  const Drawn d = draw(gui, meters);
  ASSERT_EQ(d.peaks.size(), n);
  const float font = 13.0F;  // the default window's interface font is at least this tall
  // Two meters side by side from two channels on: meter i in column i % 2 of row i / 2.
  const std::size_t columns = n >= 2 ? 2 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Quad& p = d.peaks[i];
    const float row = p.bottom - p.top;
    // Readable rows up to eight channels, compact but distinct ones beyond.
    if (n <= kFullMeterRows) {
      EXPECT_GE(row, font) << i;
    } else {
      EXPECT_GE(row, 7.0F) << i;
      EXPECT_LT(row, font) << i;
    }
    if (i >= columns) {
      EXPECT_GE(p.top, d.peaks[i - columns].bottom) << "rows overlap at " << i;
    }
    if (i % columns == 1) {
      EXPECT_FLOAT_EQ(p.top, d.peaks[i - 1].top) << i;
      EXPECT_GT(p.left, d.peaks[i - 1].right) << i;
    }
    EXPECT_GE(p.top, d.min.y);
    EXPECT_LE(p.bottom, d.max.y);
  }
  // The marks of a column lie on one dBFS scale: equal steps in level, equal steps on screen.
  if (n >= 3 * columns) {
    const float step = d.peaks[columns].left - d.peaks[0].left;
    EXPECT_GT(step, 0.0F);
    EXPECT_NEAR(d.peaks[2 * columns].left - d.peaks[columns].left, step, 1.0F);
  }
  // Lit clip marks only on the channels that clipped, inside the meters.
  EXPECT_EQ(d.clips.size(), (n + 2) / 3);
  EXPECT_EQ(d.unlit_clips.size(), n - (n + 2) / 3);
  for (const Quad& c : d.clips) {
    EXPECT_GE(c.left, d.min.x);
    EXPECT_LE(c.right, d.max.x + 1.0F);
  }
  // Even 32 channels fit in the default window with the panel above them.
  // A stereo pair takes one line; even 32 channels fit in the default window with the panel.
  if (n <= 2) {
    EXPECT_LT(d.max.y - d.min.y, 2.0F * font);
  }
  EXPECT_LT(d.max.y - d.min.y, n <= kFullMeterRows ? 4 * 24.0F : 1080.0F * 0.3F);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelMetersWidget, ::testing::Values(1, 2, 6, 8, 9, 16, 32));

TEST(ChannelMetersWidgetClick, AClickOnTheMetersIsReportedOnce) {
  HeadlessImGui gui{1280.0f, 1080.0f};
  const std::vector<std::string> names{"L", "R"};
  const auto meters = meters_of(2, names);
  gui.no_mouse();
  const Drawn first = draw(gui, meters);
  EXPECT_FALSE(first.clicked);
  const float x = (first.min.x + first.max.x) / 2.0F;
  const float y = (first.min.y + first.max.y) / 2.0F;
  gui.mouse(x, y, true);
  EXPECT_TRUE(draw(gui, meters).clicked);
  gui.mouse(x, y, false);
  EXPECT_FALSE(draw(gui, meters).clicked);
}

TEST(ChannelMetersWidgetSilence, SilentChannelsShowNoPeakMark) {
  HeadlessImGui gui{1280.0f, 1080.0f};
  const float silent = -INFINITY;
  const std::vector<ChannelMeter> meters{{"L", -20.0F, -10.0F, false},
                                         {"R", silent, silent, false}};
  gui.no_mouse();
  const Drawn d = draw(gui, meters);
  EXPECT_EQ(d.peaks.size(), 1u);
  EXPECT_TRUE(d.clips.empty());
}

}  // namespace
}  // namespace velarion::app
