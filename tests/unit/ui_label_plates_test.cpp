// Plot labels a person can read: each sits on a dark plate that nothing drawn later crosses,
// inside its plot, with the waveform's and spectrum's end labels present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recording_painter.hpp"
#include "ui/level_range.hpp"
#include "ui/plot_labels.hpp"
#include "ui/waterfall.hpp"
#include "ui/waveform.hpp"

namespace velarion::ui {
namespace {

using testing::RecordingPainter;
namespace paint = testing::paint;

// The recording painter's text model: 0.6 of the size per character.
Rect text_box(const paint::Text& t) {
  // The box is 0.6 of the size per character wide and one size tall, so "corner" at size 10 spans
  // 36 by 10 points from its position.
  return {t.pos.x, t.pos.y, t.pos.x + 0.6f * t.size * static_cast<float>(t.text.size()),
          t.pos.y + t.size};
}

// Edges count as inside, so checking both directions, as expect_readable does, means the two
// rectangles are equal.
bool inside(const Rect& inner, const Rect& outer) {
  return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
         inner.bottom <= outer.bottom;
}

// The test is strict and the box grows by reach on every side, so a stroke of width 4 counts from
// 2 points outside the box.
bool point_in(Vec2 p, const Rect& r, float reach) {
  return p.x > r.left - reach && p.x < r.right + reach && p.y > r.top - reach &&
         p.y < r.bottom + reach;
}

// Whether a stroke of that width from a to b reaches into the box.
bool segment_touches(Vec2 a, Vec2 b, float width, const Rect& box) {
  // A segment with any non-finite endpoint never counts as touching, so a NaN sample's stroke
  // cannot fail the check.
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) {
    return false;
  }
  const float length = std::hypot(b.x - a.x, b.y - a.y);
  // About four samples per point of length, and at least one step: a segment 10 long is tested at
  // 41 points spaced 0.25 apart, and a zero-length one at its single point twice.
  const int steps = std::max(1, static_cast<int>(length * 4.0f));
  for (int i = 0; i <= steps; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(steps);
    if (point_in({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}, box, width / 2.0f)) return true;
  }
  return false;
}

// Lines and polylines are sampled, and images must overlap the box with area. Any other call, such
// as text or a filled rectangle, never touches, so later plates and labels are allowed over a
// label.
bool touches(const paint::Call& call, const Rect& box) {
  if (const auto* l = std::get_if<paint::Line>(&call)) {
    return segment_touches(l->from, l->to, l->width, box);
  }
  if (const auto* p = std::get_if<paint::Polyline>(&call)) {
    // A polyline with fewer than two points has no segment and never touches.
    for (std::size_t i = 1; i < p->points.size(); ++i) {
      if (segment_touches(p->points[i - 1], p->points[i], p->width, box)) return true;
    }
    return false;
  }
  if (const auto* image = std::get_if<paint::Image>(&call)) {
    const Rect& r = image->rect;
    // The inequalities are strict, so an image sharing only an edge with the label does not cross
    // it.
    return r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
  }
  return false;
}

// For every label: a plate of the plate colour reaching kPlatePadX / kPlatePadY beyond its box
// is painted before it, no line, curve or image painted after that plate reaches its box, and
// the plate lies inside the plot's one-point frame.
void expect_readable(const RecordingPainter& painter, const Rect& plot) {
  // The plot shrunk by its one-point frame on each side; a plate must fit here, not merely in the
  // plot.
  const Rect frame_inside{plot.left + 1.0f, plot.top + 1.0f, plot.right - 1.0f, plot.bottom - 1.0f};
  int labels = 0;
  for (std::size_t i = 0; i < painter.calls.size(); ++i) {
    const auto* text = std::get_if<paint::Text>(&painter.calls[i]);
    if (text == nullptr) continue;
    ++labels;
    const Rect box = text_box(*text);
    const Rect want_plate{box.left - kPlatePadX, box.top - kPlatePadY, box.right + kPlatePadX,
                          box.bottom + kPlatePadY};
    std::optional<std::size_t> plate;
    // Only calls before the text are searched, and the last matching plate wins. The crossing
    // check then starts just after the plate nearest the text.
    for (std::size_t j = 0; j < i; ++j) {
      const auto* r = std::get_if<paint::RectFilled>(&painter.calls[j]);
      if (r != nullptr && r->colour == kLabelPlate && inside(want_plate, r->rect) &&
          inside(r->rect, want_plate)) {
        plate = j;
      }
    }
    // ASSERT leaves this helper at the first missing plate; the remaining labels are not checked.
    ASSERT_TRUE(plate.has_value()) << "no plate behind " << text->text;
    EXPECT_TRUE(inside(want_plate, frame_inside))
        << text->text << " at " << text->pos << " leaves " << plot;
    // Everything after the plate is checked, including calls made after the text itself.
    for (std::size_t j = *plate + 1; j < painter.calls.size(); ++j) {
      EXPECT_FALSE(touches(painter.calls[j], box))
          << painter.calls[j] << " crosses the label " << text->text;
    }
  }
  // A view that paints no text at all fails here rather than passing vacuously.
  EXPECT_GT(labels, 0);
}

std::vector<std::string> texts(const RecordingPainter& painter) {
  std::vector<std::string> out;
  for (const auto& call : painter.calls) {
    if (const auto* t = std::get_if<paint::Text>(&call)) out.push_back(t->text);
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

class FakeUploader final : public TextureUploader {
 public:
  // The image's contents are not inspected; a fixed id is enough for the painter to record an
  // image call.
  TextureId upload(const RgbaImage&) override { return 7; }
};

// A loud, noisy signal whose strokes run across every label.
std::vector<float> loud_samples(std::size_t n) {
  std::vector<float> s(n);
  // Neighbouring samples have opposite signs, so each stroke spans from +a to -a. The amplitude a
  // = 0.98·|sin(0.01·i)| makes those strokes sweep over the whole height where labels sit.
  for (std::size_t i = 0; i < n; ++i) s[i] = (i % 2 == 0 ? 0.98f : -0.98f) * std::sin(0.01f * i);
  return s;
}

std::vector<float> busy_spectrum(std::size_t n) {
  std::vector<float> db(n);
  // Every third value is near the top (-2 dB) and the others are near the floor, giving tall
  // spikes across the whole width.
  for (std::size_t i = 0; i < n; ++i) db[i] = (i % 3 == 0) ? -2.0f : -115.0f;
  return db;
}

// The three plots cover a plot at the origin, one with fractional edges, and one only 300 wide.
const Rect kPlots[] = {
    {0.0f, 0.0f, 800.0f, 160.0f}, {13.5f, 40.25f, 1271.0f, 270.25f}, {5.0f, 5.0f, 305.0f, 125.0f}};

TEST(LabelPlates, WaveformLabelsAreOnPlatesInsideTheFrameWithBothEndsShown) {
  const auto samples = loud_samples(4096);
  for (const Rect& plot : kPlots) {
    // An empty span checks that the level labels and their plates appear even with no data.
    for (const bool with_samples : {false, true}) {
      RecordingPainter painter;
      paint_waveform(painter, plot,
                     with_samples ? std::span<const float>(samples) : std::span<const float>());
      expect_readable(painter, plot);
      const auto shown = texts(painter);
      for (const char* level : {"+1.0", "+0.5", "+0.0", "-0.5", "-1.0"}) {
        EXPECT_TRUE(has(shown, level)) << level << " in " << plot;
      }
    }
  }
}

TEST(LabelPlates, SpectrumLabelsAreOnPlatesInsideTheFrameUpTo20k) {
  const auto db = busy_spectrum(1024);
  const auto held = busy_spectrum(1024);
  for (const Rect& plot : kPlots) {
    for (const std::uint32_t rate : {48000u, 96000u, 44100u}) {
      RecordingPainter painter;
      paint_spectrum(painter, plot, db, kDisplayFloorDb, kDisplayCeilingDb, rate,
                     SpectrumOverlay{held, std::nullopt});
      expect_readable(painter, plot);
      // The end labels are required only for wide plots; of kPlots that excludes the 300-wide one.
      if (plot.width() >= 600.0f) {
        const auto shown = texts(painter);
        EXPECT_TRUE(has(shown, "20k")) << plot;
        EXPECT_TRUE(has(shown, "10k")) << plot;
        EXPECT_TRUE(has(shown, "0 dBFS")) << plot;
      }
    }
  }
}

TEST(LabelPlates, SpectrogramLabelsGoOverItsImage) {
  // Sixty identical rows of the spiky spectrum make one image under all labels.
  std::vector<std::vector<float>> rows(60, busy_spectrum(1024));
  for (const Rect& plot : kPlots) {
    WaterfallView view;
    FakeUploader uploader;
    RecordingPainter painter;
    view.paint(painter, plot, rows, kDisplayFloorDb, kDisplayCeilingDb, 48000, uploader);
    const auto image = std::find_if(painter.calls.begin(), painter.calls.end(), [](const auto& c) {
      return std::holds_alternative<paint::Image>(c);
    });
    ASSERT_NE(image, painter.calls.end());
    const auto first_text =
        std::find_if(painter.calls.begin(), painter.calls.end(),
                     [](const auto& c) { return std::holds_alternative<paint::Text>(c); });
    // If no text was painted, first_text is the end and this passes, but expect_readable then
    // fails on zero labels.
    EXPECT_LT(image - painter.calls.begin(), first_text - painter.calls.begin());
    expect_readable(painter, plot);
    if (plot.width() >= 600.0f) {
      const auto shown = texts(painter);
      for (const char* f : {"20", "100", "1k", "10k", "20k"}) EXPECT_TRUE(has(shown, f)) << f;
    }
  }
}

TEST(LabelPlates, ALabelIsMovedOnlyAsFarAsItsPlateNeedsToFit) {
  // The expected positions below imply a padding of 2 on each axis, with the 1-point frame: "up"
  // at x 12 moves to 10 + 1 + 2 = 13.
  const Rect plot{10.0f, 10.0f, 110.0f, 60.0f};
  PlotLabels labels(plot);
  labels.add({50.0f, 30.0f}, 10.0f, kLabelColour, "mid", LabelPriority::Level);      // stays
  labels.add({12.0f, 1.0f}, 10.0f, kLabelColour, "up", LabelPriority::Level);        // above
  labels.add({100.0f, 55.0f}, 10.0f, kLabelColour, "corner", LabelPriority::Level);  // right, below
  RecordingPainter painter;
  labels.paint(painter);
  std::vector<paint::Text> shown;
  for (const auto& call : painter.calls) {
    if (const auto* t = std::get_if<paint::Text>(&call)) shown.push_back(*t);
  }
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FLOAT_EQ(shown[0].pos.x, 50.0f);
  EXPECT_FLOAT_EQ(shown[0].pos.y, 30.0f);
  // Only the edge that the plate crosses moves the label; "mid" fits and is left unchanged.
  EXPECT_FLOAT_EQ(shown[1].pos.x, 13.0f);  // left + frame + padding
  EXPECT_FLOAT_EQ(shown[1].pos.y, 12.0f);  // top + frame + padding
  // 110 − 1 − kPlatePadX − 36, where 36 is the width of the six characters at size 10.
  EXPECT_FLOAT_EQ(shown[2].pos.x, 110.0f - 1.0f - kPlatePadX - 0.6f * 10.0f * 6.0f);
  EXPECT_FLOAT_EQ(shown[2].pos.y, 60.0f - 1.0f - kPlatePadY - 10.0f);
  // Plates first, texts after: no plate hides a neighbour's glyphs.
  for (std::size_t i = 0; i < 3; ++i) {
    // The three plates are the first three calls, so all plates precede every text.
    EXPECT_TRUE(std::holds_alternative<paint::RectFilled>(painter.calls[i]));
  }
}

}  // namespace
}  // namespace velarion::ui
