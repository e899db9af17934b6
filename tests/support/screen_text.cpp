// Matching a screenshot's glyphs against the font atlas the program's fonts come from.
#include "screen_text.hpp"

#include <imgui.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "headless_imgui.hpp"

namespace velarion::testing {

namespace {
// Light on dark: a pixel is ink when its mean channel is at least half way up, the same cut as
// half coverage in the atlas.
bool light(const XConnection::Image& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return false;
  const unsigned char* p =
      &image.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                  static_cast<std::size_t>(x)) *
                 3];
  return p[0] + p[1] + p[2] >= 3 * 128;
}
}  // namespace

ScreenText::ScreenText(const HeadlessImGui& gui, float size, std::string_view alphabet) {
  if (gui.fonts() == nullptr) throw std::runtime_error("no font book");
  ImFont* font = gui.fonts()->mono(size);
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  // Drawn at `size` points from a font rasterised at its own size: glyph boxes scale by this.
  const float scale = size / font->FontSize;
  advance_ = static_cast<int>(std::lround(font->FindGlyph('0')->AdvanceX * scale));
  height_ = static_cast<int>(std::ceil(size)) + 2;
  std::string chars(alphabet);
  if (chars.find(' ') == std::string::npos) chars += ' ';
  for (const char c : chars) {
    Glyph glyph{std::vector<bool>(static_cast<std::size_t>(advance_ * height_), false)};
    const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
    if (g != nullptr && c != ' ') {
      for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < advance_; ++x) {
          // The texel this screen pixel's centre samples, if inside the glyph's quad.
          const float gx = (static_cast<float>(x) + 0.5f) / scale;
          const float gy = (static_cast<float>(y) + 0.5f) / scale;
          if (gx < g->X0 || gx >= g->X1 || gy < g->Y0 || gy >= g->Y1) continue;
          const float u = g->U0 + (g->U1 - g->U0) * (gx - g->X0) / (g->X1 - g->X0);
          const float v = g->V0 + (g->V1 - g->V0) * (gy - g->Y0) / (g->Y1 - g->Y0);
          const int tx = static_cast<int>(u * static_cast<float>(width));
          const int ty = static_cast<int>(v * static_cast<float>(height));
          const unsigned char alpha =
              pixels[(static_cast<std::size_t>(ty) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(tx)) *
                         4 +
                     3];
          glyph.ink[static_cast<std::size_t>(y * advance_ + x)] = alpha >= 128;
        }
      }
    }
    glyphs_[c] = std::move(glyph);
  }
}

std::string ScreenText::read(const XConnection::Image& image, int left, int top,
                             int max_chars) const {
  std::string text;
  for (int i = 0; i < max_chars; ++i) {
    const int x0 = left + i * advance_;
    char best = ' ';
    int best_misses = std::numeric_limits<int>::max();
    for (const auto& [c, glyph] : glyphs_) {
      int misses = 0;
      for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < advance_; ++x) {
          misses += light(image, x0 + x, top + y) !=
                    glyph.ink[static_cast<std::size_t>(y * advance_ + x)];
        }
      }
      if (misses < best_misses) {
        best_misses = misses;
        best = c;
      }
    }
    text += best;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace velarion::testing
