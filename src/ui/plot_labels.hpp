// Plot labels laid out so none runs into another: the less important of two is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

inline constexpr Rgba kLabelColour{220, 220, 220, 255};
inline constexpr float kLabelSize = 10.0f;
// The dark plate under each label, so no grid line or curve touches its glyphs: it reaches
// this far beyond the label's box on either side, and above and below.
inline constexpr Rgba kLabelPlate{12, 12, 12, 255};
inline constexpr float kPlatePadX = 2.0f;
inline constexpr float kPlatePadY = 1.0f;

// Which labels stay when space runs out, highest first.
enum class LabelPriority {
  Minor = 0,       // grid frequencies between the ones below, time tenths
  HalfDecade = 1,  // 50, 200, 500, 2k, 5k
  AxisEnd = 2,     // 20 Hz and 20 kHz
  Level = 3,       // decibel and amplitude levels
  Decade = 4,      // 100, 1k, 10k
};

class PlotLabels {
 public:
  PlotLabels() = default;
  // Labels of a plot with a one-point frame: each is moved, as little as needed, so its plate
  // lies inside the frame.
  explicit PlotLabels(const Rect& plot) : plot_(plot) {}

  void add(Vec2 pos, float size, Rgba colour, std::string_view text, LabelPriority priority);

  // Paints, in the order they were added, the labels that keep clear of every label of
  // higher priority and of every label of the same priority added before them: first every
  // kept label's plate, then their texts, so no plate covers another label.
  void paint(Painter& painter) const;

  // The plate behind a label at `pos` of that size and width.
  static Rect plate(Vec2 pos, float size, float width);

 private:
  struct Label {
    Vec2 pos;
    float size;
    Rgba colour;
    std::string text;
    LabelPriority priority;
  };
  struct Placed {
    Vec2 pos;     // where it goes, inside the plot
    float width;  // of its text
    bool keep;    // clear of every label that ranks before it
  };
  Vec2 placed(const Label& label, float width) const;
  std::vector<Placed> layout(Painter& painter) const;

  std::optional<Rect> plot_;
  std::vector<Label> labels_;
};

}  // namespace velarion::ui
