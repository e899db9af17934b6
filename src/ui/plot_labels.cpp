// Laying out plot labels by priority: the ones that would run into a more important label go.
#include "ui/plot_labels.hpp"

#include <algorithm>
#include <numeric>

namespace velarion::ui {

namespace {

// Horizontal room kept between two labels, as a share of their sizes.
constexpr float kGapPerSize = 0.2f;

struct Box {
  float left;
  float top;
  float right;
  float bottom;
  float size;
};

bool collide(const Box& a, const Box& b) {
  const float gap = kGapPerSize * (a.size + b.size);
  return a.left < b.right + gap && b.left < a.right + gap && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void PlotLabels::add(Vec2 pos, float size, Rgba colour, std::string_view text,
                     LabelPriority priority) {
  labels_.push_back({pos, size, colour, std::string(text), priority});
}

std::vector<bool> PlotLabels::layout(Painter& painter) const {
  std::vector<Box> boxes;
  boxes.reserve(labels_.size());
  for (const Label& l : labels_) {
    boxes.push_back(
        {l.pos.x, l.pos.y, l.pos.x + painter.text_width(l.size, l.text), l.pos.y + l.size, l.size});
  }
  std::vector<std::size_t> order(labels_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return labels_[a].priority > labels_[b].priority;
  });
  std::vector<bool> keep(labels_.size(), false);
  std::vector<std::size_t> placed;
  for (const std::size_t i : order) {
    const bool clear = std::none_of(placed.begin(), placed.end(),
                                    [&](std::size_t j) { return collide(boxes[i], boxes[j]); });
    if (!clear) continue;
    keep[i] = true;
    placed.push_back(i);
  }
  return keep;
}

void PlotLabels::paint(Painter& painter) const {
  const std::vector<bool> keep = layout(painter);
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (keep[i]) painter.text(labels_[i].pos, labels_[i].size, labels_[i].colour, labels_[i].text);
  }
}

}  // namespace velarion::ui
