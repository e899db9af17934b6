// The window's fonts: scalable faces rasterised at every size the program draws text at.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "soft_render/stroke_profile.hpp"

struct ImFont;
struct ImFontAtlas;

namespace velarion::ui {

// One face of a font file (a collection file holds several, counted from 0).
struct FontFace {
  std::string path;
  int index = 0;

  bool operator==(const FontFace&) const = default;
};

// Faces found on the system. `text` starts with the interface face, followed by faces that
// supply characters it lacks; `mono` holds the monospace face of the plot labels. Either list
// may be empty.
struct SystemFonts {
  std::vector<FontFace> text;
  std::vector<FontFace> mono;
};

// Looks the faces up the platform's way: fontconfig on Linux, Core Text on Apple.
SystemFonts find_system_fonts();

// Sizes text is drawn at, in points: the widgets, the heading, and the plot labels (grid
// labels at 10 and 9, the pointer's readout at 12).
inline constexpr float kTextFontSize = 15.0f;
inline constexpr float kHeadingFontSize = 22.0f;
inline constexpr std::array<float, 3> kPlotLabelSizes{10.0f, 9.0f, 12.0f};

// Characters a device, application, window or file name may need, as inclusive ranges:
// Latin-1, Latin Extended-A/B and Additional, IPA, Greek, Cyrillic, Armenian, Hebrew,
// Georgian, general punctuation, currency, letterlike symbols, arrows, U+FFFD and more.
std::span<const std::pair<char32_t, char32_t>> text_character_ranges();

// The fonts of one ImGui atlas. Every font is rasterised at its size times the display's
// pixel scale and drawn at its size in points, so text stays sharp at any scale.
class FontBook {
 public:
  // Clears `atlas` and fills it with the faces at `pixel_scale`, then builds it. When no
  // face can be loaded, the toolkit's built-in font serves every size and one warning line
  // goes to `warnings` (the first time only).
  void build(ImFontAtlas& atlas, const SystemFonts& faces, float pixel_scale,
             std::ostream& warnings);

  ImFont* text() const { return text_; }
  ImFont* heading() const { return heading_; }
  // The monospace font rasterised for that size (the nearest one for other sizes).
  ImFont* mono(float size) const;
  float pixel_scale() const { return pixel_scale_; }
  // True when the built-in font stands in for missing system fonts.
  bool built_in() const { return built_in_; }
  // Where the atlas holds the alpha profile of a stroke of `width`, or null when it holds none.
  const StrokeUv* stroke_uv(float width) const;

 private:
  struct File {
    std::string path;
    std::vector<unsigned char> bytes;  // kept for the atlas, which only borrows them
  };
  File* load(const std::string& path);
  std::vector<FontFace> usable(const std::vector<FontFace>& faces);
  bool build_from(ImFontAtlas& atlas, std::span<const FontFace> text, const FontFace& mono);
  void build_built_in(ImFontAtlas& atlas);
  void reserve_stroke_profiles(ImFontAtlas& atlas);
  void paint_stroke_profiles(ImFontAtlas& atlas);

  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::string> unreadable_;
  ImFont* text_ = nullptr;
  ImFont* heading_ = nullptr;
  std::vector<std::pair<float, ImFont*>> mono_;
  float pixel_scale_ = 1.0f;
  bool built_in_ = false;
  bool warned_ = false;
  std::vector<std::pair<float, int>> stroke_rects_;  // width, the atlas's custom rectangle
  std::vector<std::pair<float, StrokeUv>> strokes_;
};

// Whether the bytes start like a font file that holds face `index` (TrueType, OpenType or a
// collection of them).
bool is_font_file(std::span<const unsigned char> bytes, int index);

}  // namespace velarion::ui
