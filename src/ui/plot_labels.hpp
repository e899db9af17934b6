// Plot labels laid out so none runs into another: the less important of two is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

inline constexpr Rgba kLabelColour{220, 220, 220, 255};
inline constexpr float kLabelSize = 10.0f;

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
  void add(Vec2 pos, float size, Rgba colour, std::string_view text, LabelPriority priority);

  // Paints, in the order they were added, the labels that keep clear of every label of
  // higher priority and of every label of the same priority added before them.
  void paint(Painter& painter) const;

 private:
  struct Label {
    Vec2 pos;
    float size;
    Rgba colour;
    std::string text;
    LabelPriority priority;
  };
  std::vector<bool> layout(Painter& painter) const;

  std::vector<Label> labels_;
};

}  // namespace velarion::ui
