// How a frame's framebuffer is cleared before its draw lists are rendered.
#pragma once

#include <span>
#include <vector>

#include "ui/painter.hpp"

struct ImDrawData;

namespace velarion::ui {

// The pixels of `area` outside every one of `holes`, as disjoint boxes: the area is cut into
// rows at the holes' top and bottom edges, and a box that continues the same columns of the
// row above is joined to it.
std::vector<PixelBox> uncovered_boxes(const PixelBox& area, std::span<const PixelBox> holes);

struct FrameClear {
  Rgba colour;                     // the whole framebuffer is cleared to this first,
  std::vector<PixelBox> backdrop;  // then these boxes to the backdrop colour
};

// Plans the clear of a `width` x `height` pixel framebuffer for `data`, whose backdrop (the
// colour wherever nothing is drawn) is `backdrop`. A software renderer clears a whole framebuffer
// for almost nothing but charges per pixel for a rectangle, cleared or filled. So when opaque fills
// of one colour (commands that run `fill`) are each the first thing drawn over their area and
// together cover more than half the frame, the frame is cleared to their colour, only the rest is
// cleared to the backdrop, and those fills are turned into commands that do nothing. The pixels
// come out the same. Otherwise the plan is the backdrop colour and no boxes, and `data` is left as
// it was.
FrameClear plan_frame_clear(ImDrawData& data, int width, int height, Rgba backdrop,
                            OpaqueFill fill);

}  // namespace velarion::ui
