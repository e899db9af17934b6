// The plot labels of the idle program, from a screenshot: every label the views lay out is
// drawn on a plate no grid line crosses, inside its plot; the waveform's +1.0 and -1.0 and the
// spectrum's 20k are among them.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "headless_imgui.hpp"
#include "panel_layout.hpp"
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

// One label as a view handed it to the painter: the top-left corner where its text starts, and the
// text itself.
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
  // Only texts drawn at exactly ui::kLabelSize are kept as labels; text at any other size passes
  // through unrecorded.
  void text(ui::Vec2 pos, float size, ui::Rgba, std::string_view text) override {
    if (size == ui::kLabelSize) labels.push_back({pos, std::string(text)});
  }
  // Widths come from the real fonts, so a view that places labels by their measured width places
  // them here as it does on screen.
  float text_width(float size, std::string_view text) override {
    return fonts_.text_width(size, text);
  }
  void image(const ui::Rect&, ui::TextureId) override {}
  void push_clip(const ui::Rect&) override {}
  void pop_clip() override {}

  std::vector<Label> labels;

 private:
  // Held by reference: the painter passed in must outlive this one, as measure does for each loop
  // pass below.
  ui::Painter& fonts_;
};

// Hands out texture id 1 for every image and uploads nothing, so the waterfall can paint without a
// GPU.
class NoUpload final : public ui::TextureUploader {
 public:
  ui::TextureId upload(const ui::RgbaImage&) override { return 1; }
};

ui::Rect rect_of(const Box& box) {
  return {box.left, box.top, box.right, box.bottom};
}

TEST(PlotLabels, EveryLabelOfTheIdleWindowSitsOnAPlateNoLineCrosses) {
  TempDir dir;
  XConnection x;
  ASSERT_TRUE(x.ok());
  ChildProcess program(std::vector<std::string>{VELARION_PROGRAM}, dir.path().string(), {},
                       dir.file("out.txt"), dir.file("err.txt"));
  const auto window = x.wait_for_window("Velarion", 30s);
  ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("err.txt"));
  // Waits 1.5 s after the window appears so the screenshot is taken after the window has had that
  // time to draw.
  std::this_thread::sleep_for(1500ms);
  const Image image = take_screenshot(x, *window, "plot-labels");
  // The layout is rebuilt at the screenshot's size with one device name, "Device", to find the
  // same plot boxes the program drew.
  PanelLayout layout(static_cast<float>(image.width), static_cast<float>(image.height),
                     std::vector<std::string>{"Device"});

  HeadlessImGui gui{static_cast<float>(image.width), static_cast<float>(image.height)};
  std::vector<std::pair<std::string, Label>> labels;  // plot name, label
  std::map<std::string, float> widths;                // of each label's text
  // window_frame runs the lambda inside an ImGui window, so GetWindowDrawList and the fonts are
  // available to the measuring painter.
  gui.window_frame([&] {
    ui::ImGuiPainter measure(ImGui::GetWindowDrawList(), gui.fonts());
    // Each view is painted with empty data ({}), as the idle program shows it, and its labels are
    // tagged with the plot's name.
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
        // Keyed by text: equal texts in different plots share one entry, which holds because they
        // have the same size and so the same width.
        widths[l.text] = measure.text_width(ui::kLabelSize, l.text);
        EXPECT_GE(l.pos.x, plot.left) << l.text;
        EXPECT_LE(l.pos.x + measure.text_width(ui::kLabelSize, l.text), plot.right) << l.text;
        EXPECT_GE(l.pos.y, plot.top) << l.text;
        EXPECT_LE(l.pos.y + ui::kLabelSize, plot.bottom) << l.text;
      }
    }
  });

  // On the screen: each label's plate is plain dark all around the text, so no grid line or
  // curve reaches its glyphs, and the text within it is drawn.
  const auto level = [&](int x, int y) {
    const unsigned char* p = image.at(x, y);
    return static_cast<int>(std::max({p[0], p[1], p[2]}));
  };
  // Labels the window shows only when scrolled down are not on the screenshot.
  int clear = 0;
  int shown = 0;
  std::vector<std::string> texts;
  for (const auto& [plot, label] : labels) {
    texts.push_back(label.text);
    // The plate is rounded inwards: left 10.3 and right 40.7 give columns 11 to 39, so only whole
    // pixels inside it are sampled.
    const ui::Rect plate = ui::PlotLabels::plate(label.pos, ui::kLabelSize, widths[label.text]);
    const int x0 = static_cast<int>(std::ceil(plate.left));
    const int x1 = static_cast<int>(std::floor(plate.right));
    const int y0 = static_cast<int>(std::ceil(plate.top));
    const int y1 = static_cast<int>(std::floor(plate.bottom));
    // Only the right and bottom edges are checked, since plates cut off there lie below or beside
    // the captured area.
    if (y1 > image.height || x1 > image.width) continue;
    ++shown;
    int brightest_edge = 0;
    int ink = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // The one-pixel ring of the plate feeds brightest_edge; pixels inside it count as text
        // when their brightest channel is at least 128.
        const bool edge = x == x0 || x == x1 - 1 || y == y0 || y == y1 - 1;
        if (edge) {
          brightest_edge = std::max(brightest_edge, level(x, y));
        } else if (level(x, y) >= 128) {
          ++ink;
        }
      }
    }
    // A plate passes when its ring stays at 24 or below, so nothing bright crosses it, and at
    // least one text pixel is drawn inside.
    if (brightest_edge <= 24 && ink > 0) {
      ++clear;
    } else {
      ADD_FAILURE() << plot << " label \"" << label.text << "\" at (" << label.pos.x << ", "
                    << label.pos.y << "): plate edge up to " << brightest_edge << ", " << ink
                    << " text pixels";
    }
  }
  EXPECT_GE(shown, 20);
  EXPECT_EQ(clear, shown) << "screenshot: " << screenshot_path("plot-labels");
  // texts holds every label, shown or not, so these wanted texts are found even when their plot
  // lies below the screenshot.
  for (const char* wanted : {"+1.0", "-1.0", "20k", "0 dBFS", "10k"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end()) << wanted;
  }
  ASSERT_TRUE(x.request_close(*window));
  EXPECT_EQ(program.wait(20s), std::optional<int>(0)) << read_text_file(dir.file("err.txt"));
}

}  // namespace
}  // namespace velarion::testing
