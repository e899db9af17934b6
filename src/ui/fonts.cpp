// Loading the system's font files into the ImGui atlas at the window's sizes and scale.
#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <ostream>

#include <imgui.h>

namespace velarion::ui {

namespace {

constexpr std::pair<char32_t, char32_t> kTextRanges[] = {
    {0x0020, 0x007E},  // Basic Latin
    {0x00A0, 0x00FF},  // Latin-1 (× is U+00D7)
    {0x0100, 0x017F},  // Latin Extended-A
    {0x0180, 0x024F},  // Latin Extended-B
    {0x0250, 0x02FF},  // IPA, spacing modifiers
    {0x0300, 0x036F},  // combining diacritical marks
    {0x0370, 0x03FF},  // Greek
    {0x0400, 0x052F},  // Cyrillic and its supplement
    {0x0530, 0x058F},  // Armenian
    {0x0590, 0x05FF},  // Hebrew
    {0x10A0, 0x10FF},  // Georgian
    {0x1E00, 0x1EFF},  // Latin Extended Additional (Vietnamese)
    {0x2000, 0x206F},  // general punctuation (— and …)
    {0x2070, 0x209F},  // superscripts and subscripts
    {0x20A0, 0x20CF},  // currency
    {0x2100, 0x214F},  // letterlike symbols (™, №)
    {0x2190, 0x21FF},  // arrows
    {0x2C60, 0x2C7F},  // Latin Extended-C
    {0xA720, 0xA7FF},  // Latin Extended-D
    {0xFB00, 0xFB06},  // Latin ligatures
    {0xFFFD, 0xFFFD},  // replacement character, drawn for anything missing
};

// The heading shows the program's name; the plot labels show numbers and units.
constexpr ImWchar kHeadingRanges[] = {0x0020, 0x00FF, 0};
constexpr ImWchar kLabelRanges[] = {0x0020, 0x007E, 0xFFFD, 0xFFFD, 0};

const ImWchar* text_ranges_for_imgui() {
  static const std::vector<ImWchar> ranges = [] {
    std::vector<ImWchar> out;
    for (const auto& [first, last] : kTextRanges) {
      out.push_back(static_cast<ImWchar>(first));
      out.push_back(static_cast<ImWchar>(last));
    }
    out.push_back(0);
    return out;
  }();
  return ranges.data();
}

std::uint32_t big_endian_u32(std::span<const unsigned char> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

ImFontConfig text_config(float size_px, const ImWchar* ranges) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.SizePixels = size_px;
  config.GlyphRanges = ranges;
  config.OversampleH = 2;
  return config;
}

// Small digits: whole-pixel glyph positions keep their strokes crisp.
ImFontConfig label_config(float size_px) {
  ImFontConfig config = text_config(size_px, kLabelRanges);
  config.OversampleH = 1;
  config.PixelSnapH = true;
  return config;
}

}  // namespace

std::span<const std::pair<char32_t, char32_t>> text_character_ranges() {
  return kTextRanges;
}

bool is_font_file(std::span<const unsigned char> bytes, int index) {
  if (bytes.size() < 12 || index < 0) return false;
  const std::uint32_t tag = big_endian_u32(bytes, 0);
  constexpr std::uint32_t kTrueType = 0x00010000;
  constexpr std::uint32_t kApple = 0x74727565;       // 'true'
  constexpr std::uint32_t kOpenType = 0x4F54544F;    // 'OTTO'
  constexpr std::uint32_t kCollection = 0x74746366;  // 'ttcf'
  if (tag == kTrueType || tag == kApple || tag == kOpenType) return index == 0;
  if (tag != kCollection) return false;
  const std::uint32_t faces = big_endian_u32(bytes, 8);
  if (static_cast<std::uint32_t>(index) >= faces) return false;
  // The face's offset entry and the face's own header must lie inside the file.
  const std::size_t entry = 12 + 4 * static_cast<std::size_t>(index);
  if (entry + 4 > bytes.size()) return false;
  const std::uint32_t offset = big_endian_u32(bytes, entry);
  if (std::size_t{offset} + 12 > bytes.size()) return false;
  const std::uint32_t face_tag = big_endian_u32(bytes, offset);
  return face_tag == kTrueType || face_tag == kApple || face_tag == kOpenType;
}

FontBook::File* FontBook::load(const std::string& path) {
  for (const auto& file : files_) {
    if (file->path == path) return file.get();
  }
  if (std::find(unreadable_.begin(), unreadable_.end(), path) != unreadable_.end()) {
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) bytes.clear();
  if (bytes.empty()) {
    unreadable_.push_back(path);
    return nullptr;
  }
  files_.push_back(std::make_unique<File>(File{path, std::move(bytes)}));
  return files_.back().get();
}

std::vector<FontFace> FontBook::usable(const std::vector<FontFace>& faces) {
  std::vector<FontFace> out;
  for (const FontFace& face : faces) {
    const File* file = load(face.path);  // read once, kept for later builds
    if (file != nullptr && is_font_file(file->bytes, face.index)) out.push_back(face);
  }
  return out;
}

ImFont* FontBook::mono(float size) const {
  ImFont* best = text_;
  float best_distance = INFINITY;
  for (const auto& [nominal, font] : mono_) {
    const float distance = std::fabs(nominal - size);
    if (distance < best_distance) {
      best_distance = distance;
      best = font;
    }
  }
  return best;
}

void FontBook::build_built_in(ImFontAtlas& atlas) {
  atlas.Clear();
  // The built-in face is drawn for 13 pixels; other sizes are scaled copies of it.
  ImFontConfig config;
  config.OversampleH = 1;
  config.PixelSnapH = true;
  config.SizePixels = 13.0f * pixel_scale_;
  text_ = atlas.AddFontDefault(&config);
  config.SizePixels = 13.0f * 1.5f * pixel_scale_;
  heading_ = atlas.AddFontDefault(&config);
  mono_.clear();
  reserve_stroke_profiles(atlas);
  atlas.Build();
  built_in_ = true;
}

bool FontBook::build_from(ImFontAtlas& atlas, std::span<const FontFace> text,
                          const FontFace& mono) {
  atlas.Clear();
  const auto add = [&](const FontFace& face, ImFontConfig config) {
    File* file = load(face.path);
    config.FontNo = face.index;
    return atlas.AddFontFromMemoryTTF(file->bytes.data(), static_cast<int>(file->bytes.size()),
                                      config.SizePixels, &config, config.GlyphRanges);
  };
  // The first font added is the toolkit's default: the interface text, completed by the
  // faces that follow it.
  text_ = add(text.front(), text_config(kTextFontSize * pixel_scale_, text_ranges_for_imgui()));
  for (std::size_t i = 1; i < text.size(); ++i) {
    ImFontConfig config = text_config(kTextFontSize * pixel_scale_, text_ranges_for_imgui());
    config.MergeMode = true;
    add(text[i], config);
  }
  heading_ = add(text.front(), text_config(kHeadingFontSize * pixel_scale_, kHeadingRanges));
  mono_.clear();
  for (const float size : kPlotLabelSizes) {
    mono_.emplace_back(size, add(mono, label_config(size * pixel_scale_)));
  }
  reserve_stroke_profiles(atlas);
  return atlas.Build();
}

void FontBook::build(ImFontAtlas& atlas, const SystemFonts& faces, float pixel_scale,
                     std::ostream& warnings) {
  pixel_scale_ = pixel_scale > 0.0f && std::isfinite(pixel_scale) ? pixel_scale : 1.0f;
  built_in_ = false;
  const std::vector<FontFace> text = usable(faces.text);
  const std::vector<FontFace> mono = usable(faces.mono);

  // A face the rasteriser refuses fails the whole build: the labels then take the text
  // face, and failing that the next text face leads.
  bool built = false;
  for (std::size_t first = 0; first < text.size() && !built; ++first) {
    const auto rest = std::span(text).subspan(first);
    if (!mono.empty()) built = build_from(atlas, rest, mono.front());
    if (!built) built = build_from(atlas, rest, rest.front());
  }
  if (!built) {
    build_built_in(atlas);
    if (!warned_) {
      warnings << "Warning: no scalable system font could be loaded; using the built-in font\n";
      warnings.flush();
      warned_ = true;
    }
  }
  // Rasterised at pixel_scale times the size, drawn at the size in points.
  for (ImFont* font : atlas.Fonts) font->Scale = 1.0f / pixel_scale_;
  paint_stroke_profiles(atlas);
}

// A profile takes three rows: sampled along the middle one, it reads the same from any GPU's
// filtering as from a single row.
void FontBook::reserve_stroke_profiles(ImFontAtlas& atlas) {
  stroke_rects_.clear();
  strokes_.clear();
  for (const float width : kProfiledStrokeWidths) {
    const auto texels = static_cast<int>(stroke_profile(width, 1.0f).size());
    if (texels > 0) stroke_rects_.emplace_back(width, atlas.AddCustomRectRegular(texels, 3));
  }
}

void FontBook::paint_stroke_profiles(ImFontAtlas& atlas) {
  strokes_.clear();
  if (atlas.TexPixelsAlpha8 == nullptr || atlas.TexWidth <= 0 || atlas.TexHeight <= 0) return;
  const auto tex_w = static_cast<float>(atlas.TexWidth);
  const auto tex_h = static_cast<float>(atlas.TexHeight);
  for (const auto& [width, id] : stroke_rects_) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(id);
    const std::vector<std::uint8_t> alpha = stroke_profile(width, 1.0f);
    if (!rect->IsPacked() || static_cast<std::size_t>(rect->Width) != alpha.size()) continue;
    for (int row = 0; row < 3; ++row) {
      unsigned char* out = atlas.TexPixelsAlpha8 +
                           static_cast<std::size_t>(rect->Y + row) * atlas.TexWidth + rect->X;
      std::copy(alpha.begin(), alpha.end(), out);
      if (atlas.TexPixelsRGBA32 != nullptr) {  // already converted: keep the two alike
        unsigned int* rgba = atlas.TexPixelsRGBA32 +
                             static_cast<std::size_t>(rect->Y + row) * atlas.TexWidth + rect->X;
        for (const std::uint8_t a : alpha) *rgba++ = IM_COL32(255, 255, 255, a);
      }
    }
    // Texel centres: the first and the last of the middle row.
    const float v = (static_cast<float>(rect->Y) + 1.5f) / tex_h;
    strokes_.emplace_back(
        width, StrokeUv{{(static_cast<float>(rect->X) + 0.5f) / tex_w, v},
                        {(static_cast<float>(rect->X + rect->Width) - 0.5f) / tex_w, v}});
  }
}

const StrokeUv* FontBook::stroke_uv(float width) const {
  for (const auto& [w, uv] : strokes_) {
    if (w == width) return &uv;
  }
  return nullptr;
}

}  // namespace velarion::ui
