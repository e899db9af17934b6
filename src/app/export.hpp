// Writing what the analyzer shows to files: the spectrum's CSV and the plot's PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::app {

// One column of the CSV: a trace's name and its levels in dB, one per display value.
struct CsvColumn {
  std::string_view name;
  std::span<const float> db;
};

// "frequency_hz,<name>,..." then one row per display value whose frequency lies within f_min to
// f_max, the frequency (value i of n spread from 0 Hz to `nyquist`) with one decimal, each
// level with two. Columns shorter than the first leave their cell empty.
std::string spectrum_csv_text(std::span<const CsvColumn> columns, float nyquist, float f_min,
                              float f_max);

// `stem` + "-spectrum" + ext in `folder`, or "-spectrum-2" and so on when that is taken.
std::filesystem::path free_export_path(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& ext);

// Writes `text` to `path`; an error text, empty on success.
std::string write_text_file(const std::filesystem::path& path, std::string_view text);

// Writes RGBA pixels whose rows run bottom to top (as OpenGL reads them) as a PNG, opaque; an
// error text, empty on success.
std::string write_png_bottom_up(const std::string& path, int width, int height,
                                std::span<const std::uint8_t> rgba);

}  // namespace velarion::app
