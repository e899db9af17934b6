// The plot labels of the idle program, read from a screenshot glyph by glyph: every label the
// views lay out reads as its text, on its plate, inside its plot; the waveform's +1.0 and -1.0
// and the spectrum's 20k are among them.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "headless_imgui.hpp"
#include "panel_layout.hpp"
#include "screen_text.hpp"
#include "temp_dir.hpp"
#include "ui/level_range.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Image = XConnection::Image;

struct Label {
  ui::Vec2 pos;
  std::string text;
};

// Keeps the texts a view paints, measured with the program's own fonts; paints nothing.
class LabelPainter final : public ui::Painter {
 public:
  explicit LabelPainter(ui::Painter& fonts) : fonts_(fonts) {}
  void rect_filled(const ui::Rect&, ui::Rgba) override {}
  void rect_outline(const ui::Rect&, float, ui::Rgba) override {}
  void line(ui::Vec2, ui::Vec2, float, ui::Rgba) override {}
  void polyline(std::span<const ui::Vec2>, float, ui::Rgba) override {}
  void text(ui::Vec2 pos, float size, ui::Rgba, std::string_view text) override {
    if (size == ui::kLabelSize) labels.push_back({pos, std::string(text)});
  }
  float text_width(float size, std::string_view text) override {
    return fonts_.text_width(size, text);
  }
  void image(const ui::Rect&, ui::TextureId) override {}
  void push_clip(const ui::Rect&) override {}
  void pop_clip() override {}

  std::vector<Label> labels;

 private:
  ui::Painter& fonts_;
};

class NoUpload final : public ui::TextureUploader {
 public:
  ui::TextureId upload(const ui::RgbaImage&) override { return 1; }
};

ui::Rect rect_of(const Box& box) {
  return {box.left, box.top, box.right, box.bottom};
}

TEST(PlotLabels, EveryLabelOfTheIdleWindowReadsAsItsText) {
  TempDir dir;
  XConnection x;
  ASSERT_TRUE(x.ok());
  ChildProcess program(std::vector<std::string>{VELARION_PROGRAM}, dir.path().string(), {},
                       dir.file("out.txt"), dir.file("err.txt"));
  const auto window = x.wait_for_window("Velarion", 30s);
  ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("err.txt"));
  std::this_thread::sleep_for(1500ms);
  const Image image = take_screenshot(x, *window, "plot-labels");
  PanelLayout layout(static_cast<float>(image.width), static_cast<float>(image.height),
                     std::vector<std::string>{"Device"});

  HeadlessImGui gui{static_cast<float>(image.width), static_cast<float>(image.height)};
  std::vector<std::pair<std::string, Label>> labels;  // plot name, label
  gui.window_frame([&] {
    ui::ImGuiPainter measure(ImGui::GetWindowDrawList(), gui.fonts());
    for (const char* name : {"waveform", "spectrum", "spectrogram"}) {
      const auto box = layout.plot(name);
      ASSERT_TRUE(box.has_value()) << name;
      LabelPainter painter(measure);
      const ui::Rect plot = rect_of(*box);
      if (std::string(name) == "waveform") {
        ui::paint_waveform(painter, plot, {});
      } else if (std::string(name) == "spectrum") {
        ui::paint_spectrum(painter, plot, {}, ui::kDisplayFloorDb, ui::kDisplayCeilingDb, 0);
      } else {
        ui::WaterfallView view;
        NoUpload uploader;
        view.paint(painter, plot, {}, ui::kDisplayFloorDb, ui::kDisplayCeilingDb, 0, uploader);
      }
      for (const Label& l : painter.labels) {
        labels.emplace_back(name, l);
        EXPECT_GE(l.pos.x, plot.left) << l.text;
        EXPECT_LE(l.pos.x + measure.text_width(ui::kLabelSize, l.text), plot.right) << l.text;
        EXPECT_GE(l.pos.y, plot.top) << l.text;
        EXPECT_LE(l.pos.y + ui::kLabelSize, plot.bottom) << l.text;
      }
    }
  });

  ScreenText reader(gui, ui::kLabelSize, "0123456789.-+kdB%");
  int read = 0;
  std::vector<std::string> texts;
  for (const auto& [plot, label] : labels) {
    texts.push_back(label.text);
    const int left = static_cast<int>(std::floor(label.pos.x));
    const int top = static_cast<int>(std::floor(label.pos.y));
    const int chars = static_cast<int>(label.text.size());
    // The pen may land a pixel either side of where the test's own rounding puts it.
    bool found = false;
    std::string seen;
    for (const int dx : {0, -1, 1}) {
      seen = reader.read(image, left + dx, top, chars);
      if (seen == label.text) {
        found = true;
        break;
      }
    }
    if (found) {
      ++read;
    } else {
      ADD_FAILURE() << plot << " label \"" << label.text << "\" at (" << label.pos.x << ", "
                    << label.pos.y << ") reads \"" << seen << "\"";
    }
  }
  EXPECT_EQ(read, static_cast<int>(labels.size()))
      << "screenshot: " << screenshot_path("plot-labels");
  for (const char* wanted : {"+1.0", "-1.0", "20k", "0 dB", "10k"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end()) << wanted;
  }
  ASSERT_TRUE(x.request_close(*window));
  EXPECT_EQ(program.wait(20s), std::optional<int>(0)) << read_text_file(dir.file("err.txt"));
}

}  // namespace
}  // namespace velarion::testing
