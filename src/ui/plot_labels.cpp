// Laying out plot labels by priority: the ones that would run into a more important label go.
#include "ui/plot_labels.hpp"

#include <algorithm>
#include <numeric>

namespace velarion::ui {

namespace {

// Horizontal room kept between two labels, as a share of their sizes.
constexpr float kGapPerSize = 0.2f;

// The text box of one label in plot coordinates, with its text size; collide derives the
// horizontal gap from that size.
struct Box {
  float left;
  float top;
  float right;
  float bottom;
  float size;
};

bool collide(const Box& a, const Box& b) {
  // Boxes that touch only at an edge do not collide. Vertically there is no extra room. Two
  // 10-point labels need 0.2 × (10 + 10) = 4 points between them horizontally.
  const float gap = kGapPerSize * (a.size + b.size);
  return a.left < b.right + gap && b.left < a.right + gap && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void PlotLabels::add(Vec2 pos, float size, Rgba colour, std::string_view text,
                     LabelPriority priority) {
  labels_.push_back({pos, size, colour, std::string(text), priority});
}

Rect PlotLabels::plate(Vec2 pos, float size, float width) {
  return {pos.x - kPlatePadX, pos.y - kPlatePadY, pos.x + width + kPlatePadX,
          pos.y + size + kPlatePadY};
}

// Clamps the label into the area inside the frame and its plate padding. With plot left 0 and
// right 100, a 30-wide label may start from 3 to 67, so a label at x 80 moves to 67.
Vec2 PlotLabels::placed(const Label& l, float width) const {
  if (!plot_) return l.pos;
  // Inside the frame's one-point stroke; a label wider than the plot keeps its left side.
  const float left = plot_->left + 1.0f + kPlatePadX;
  const float right = plot_->right - 1.0f - kPlatePadX - width;
  const float top = plot_->top + 1.0f + kPlatePadY;
  const float bottom = plot_->bottom - 1.0f - kPlatePadY - l.size;
  return {std::max(std::min(l.pos.x, right), left), std::max(std::min(l.pos.y, bottom), top)};
}

// Each output entry has the same index as its label, which paint relies on. Every label is
// measured and placed first. Labels are then tried from highest priority down. The stable sort
// keeps the order they were added within a priority, so among equals the first added wins.
std::vector<PlotLabels::Placed> PlotLabels::layout(Painter& painter) const {
  std::vector<Placed> out;
  std::vector<Box> boxes;
  out.reserve(labels_.size());
  boxes.reserve(labels_.size());
  for (const Label& l : labels_) {
    const float width = painter.text_width(l.size, l.text);
    const Vec2 pos = placed(l, width);
    out.push_back({pos, width, false});
    boxes.push_back({pos.x, pos.y, pos.x + width, pos.y + l.size, l.size});
  }
  std::vector<std::size_t> order(labels_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return labels_[a].priority > labels_[b].priority;
  });
  std::vector<std::size_t> kept;
  for (const std::size_t i : order) {
    // Only kept labels are checked, so a dropped label never blocks a later one.
    const bool clear = std::none_of(kept.begin(), kept.end(),
                                    [&](std::size_t j) { return collide(boxes[i], boxes[j]); });
    if (!clear) continue;
    // keep starts false for every label; only labels that are clear here turn it on.
    out[i].keep = true;
    kept.push_back(i);
  }
  return out;
}

void PlotLabels::paint(Painter& painter) const {
  const std::vector<Placed> placed = layout(painter);
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (!placed[i].keep) continue;
    // All plates are painted before any text, so a later plate cannot hide an earlier label's
    // glyphs.
    painter.rect_filled(plate(placed[i].pos, labels_[i].size, placed[i].width), kLabelPlate);
  }
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const Label& l = labels_[i];
    if (placed[i].keep) painter.text(placed[i].pos, l.size, l.colour, l.text);
  }
}

}  // namespace velarion::ui
