// Reads a line of monospace text the program drew from a screenshot, glyph by glyph, against
// the same font rasterised here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "x11_window.hpp"

namespace velarion::testing {

class HeadlessImGui;

class ScreenText {
 public:
  // The plot font of that size in `gui`'s font book (the program's fonts at scale 1), for the
  // characters of `alphabet` (a space is always one of them).
  ScreenText(const HeadlessImGui& gui, float size, std::string_view alphabet);

  // The text whose first glyph's pen starts at (left, top), as ImGui places text drawn there:
  // each character cell is matched against every glyph's ink (light pixels on a dark ground)
  // and the closest one taken. Trailing spaces are dropped.
  std::string read(const XConnection::Image& image, int left, int top, int max_chars) const;

  // Width of one character cell.
  int advance() const { return advance_; }

 private:
  struct Glyph {
    // Ink of the glyph's cell, `advance` wide and `height_` high, from the pen position.
    std::vector<bool> ink;
  };
  int advance_ = 0;
  int height_ = 0;
  std::map<char, Glyph> glyphs_;
};

}  // namespace velarion::testing
