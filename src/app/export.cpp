// The spectrum's CSV and the plot's PNG.
#include "app/export.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#if __has_include(<stb/stb_image_write.h>)
#include <stb/stb_image_write.h>
#define VELARION_HAS_PNG 1
#endif

#include "ui/frequency_axis.hpp"

namespace velarion::app {

// Writes a header row, then one row per bin whose frequency lies within [f_min, f_max]; the first
// column's length sets the bin count.
std::string spectrum_csv_text(std::span<const CsvColumn> columns, float nyquist, float f_min,
                              float f_max) {
  std::string text = "frequency_hz";
  for (const CsvColumn& column : columns) {
    text += ',';
    text += column.name;
  }
  text += '\n';
  if (columns.empty()) return text;
  const std::size_t n = columns.front().db.size();
  // Fewer than two bins give the header alone.
  if (n < 2) return text;
  char cell[32];
  for (std::size_t i = 0; i < n; ++i) {
    const float f = ui::value_frequency(i, n, nyquist);
    if (f < f_min || f > f_max) continue;
    std::snprintf(cell, sizeof cell, "%.1f", static_cast<double>(f));
    text += cell;
    for (const CsvColumn& column : columns) {
      text += ',';
      // A column shorter than the first leaves an empty cell, so every row keeps the same number
      // of commas.
      if (i < column.db.size()) {
        std::snprintf(cell, sizeof cell, "%.2f", static_cast<double>(column.db[i]));
        text += cell;
      }
    }
    text += '\n';
  }
  return text;
}

// Tries "take-spectrum.csv", then "take-spectrum-2.csv" and so on up to 9999, returning the last
// name tried even if it exists; an error from exists() ends the search at that name.
std::filesystem::path free_export_path(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& ext) {
  std::error_code error;
  std::filesystem::path path = folder / (stem + "-spectrum" + ext);
  for (int n = 2; std::filesystem::exists(path, error) && n < 10000; ++n) {
    path = folder / (stem + "-spectrum-" + std::to_string(n) + ext);
  }
  return path;
}

// Returns an empty string on success, otherwise the message.
std::string write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot create " + path.string();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Buffered data is flushed on close, so a write failure can show up only in this check.
  out.close();
  if (!out) return "cannot write " + path.string();
  return {};
}

// Input rows run bottom row first and are written top row first, every pixel made opaque.
std::string write_png_bottom_up(const std::string& path, int width, int height,
                                std::span<const std::uint8_t> rgba) {
  if (width <= 0 || height <= 0 ||
      rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return "no pixels to write";
  }
#if defined(VELARION_HAS_PNG)
  std::vector<std::uint8_t> top_down(rgba.begin(), rgba.end());
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // Output row y takes input row height-1-y: with height 4, row 0 comes from row 3.
    const std::uint8_t* from = rgba.data() + static_cast<std::size_t>(height - 1 - y) * row;
    std::uint8_t* to = top_down.data() + static_cast<std::size_t>(y) * row;
    for (std::size_t i = 0; i < row; i += 4) {
      to[i] = from[i];
      to[i + 1] = from[i + 1];
      to[i + 2] = from[i + 2];
      to[i + 3] = 255;  // the framebuffer's alpha is no part of the picture
    }
  }
  // stbi_write_png returns 0 on failure; the stride is one row's bytes.
  if (stbi_write_png(path.c_str(), width, height, 4, top_down.data(), static_cast<int>(row)) == 0) {
    return "cannot write " + path;
  }
  return {};
#else
  (void)path;
  return "this build cannot write PNG files";
#endif
}

}  // namespace velarion::app
