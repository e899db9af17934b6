// The spectrogram painted cell by cell, for checks and as a benchmark baseline.
#include "ui/waterfall_reference.hpp"

#include <algorithm>
#include <cmath>

#include "ui/frequency_axis.hpp"
#include "ui/waterfall.hpp"

namespace velarion::ui {

void paint_waterfall_cells_reference(Painter& painter, const Rect& rect,
                                     std::span<const std::vector<float>> rows, float floor_db,
                                     float ceiling_db, std::uint32_t sample_rate) {
  // Grid first, so the cells cover it as the raster's image covers it.
  paint_waterfall_grid(painter, rect);
  if (rows.empty()) return;
  const float nyquist = display_nyquist(sample_rate);
  // The same row height, row-length floor of 2 and cell spans as the raster, so the filled
  // rectangles follow the cell rule in painting order, later cells over earlier ones.
  const float row_h = rect.height() / static_cast<float>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.empty()) continue;
    const float y = rect.top + static_cast<float>(i) * row_h;
    const std::size_t n = std::max<std::size_t>(row.size(), 2);
    for (std::size_t j = 0; j < row.size(); ++j) {
      CellSpan span{};
      if (!waterfall_cell_span(rect, j, n, nyquist, span)) continue;
      painter.rect_filled({span.x0, y, span.x1, y + std::ceil(row_h)},
                          waterfall_colour(row[j], floor_db, ceiling_db));
    }
  }
}

}  // namespace velarion::ui
