// Keeping rectangles apart from other triangles in the draw commands.
#pragma once

#include <imgui.h>

namespace velarion::ui {

// Whether six indices draw one axis-aligned rectangle: two triangles over exactly four
// vertices, which stand on two x and two y positions, one on each corner.
bool is_rectangle(const ImDrawVert* vertices, const ImDrawIdx* six);

// Splits every drawing command of `data` into consecutive commands that hold either only
// rectangles or only other triangles, in their order; callbacks and everything else stay as they
// are, so the pixels do not change. Mesa's software renderer fills a rectangle along its fast
// path (several times cheaper a pixel) only when it comes in a draw call of rectangles alone, and
// the toolkit puts a widget's arrow or check mark into the same command as the text and frames
// around it.
void separate_rectangles(ImDrawData& data);

}  // namespace velarion::ui
