// The spectrogram as one filled rectangle per cell: the raster's reference and baseline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ui/painter.hpp"

namespace velarion::ui {

// The grid, then one filled rectangle per cell (x0, y0) .. (max(x1, x0 + 1), y0 + ceil(row_h))
// by the cell rule, in painting order. Far too slow for every frame (up to ~184,000
// rectangles).
void paint_waterfall_cells_reference(Painter& painter, const Rect& rect,
                                     std::span<const std::vector<float>> rows, float floor_db,
                                     float ceiling_db, std::uint32_t sample_rate);

}  // namespace velarion::ui
