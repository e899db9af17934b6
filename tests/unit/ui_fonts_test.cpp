// The window's fonts: found on the system, covering the names they must show, rasterised at
// the sizes and scale used, and the built-in font with one warning when nothing loads.
#include "ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace velarion::ui {
namespace {

using testing::TempDir;

// Each test gets a fresh atlas and FontBook. The warnings stream collects everything build writes,
// so a test can require it to be empty or to hold one exact line.
class FontBookTest : public ::testing::Test {
 protected:
  std::unique_ptr<ImFontAtlas> atlas = std::make_unique<ImFontAtlas>();
  FontBook book;
  std::ostringstream warnings;
};

TEST(SystemFonts, FindsAScalableTextFaceAndAMonospaceFace) {
  // Every text face found must exist on disk, but only the first monospace face is checked.
  const SystemFonts fonts = find_system_fonts();
  ASSERT_FALSE(fonts.text.empty());
  ASSERT_FALSE(fonts.mono.empty());
  for (const FontFace& face : fonts.text) EXPECT_TRUE(std::filesystem::exists(face.path));
  EXPECT_TRUE(std::filesystem::exists(fonts.mono.front().path));
#ifndef __APPLE__
  // What the install script provides on Debian.
  EXPECT_EQ(std::filesystem::path(fonts.text.front().path).filename(), "DejaVuSans.ttf");
  EXPECT_EQ(std::filesystem::path(fonts.mono.front().path).filename(), "DejaVuSansMono.ttf");
#endif
}

TEST_F(FontBookTest, TheTextFontCoversEveryCharacterANameMayNeed) {
  book.build(*atlas, find_system_fonts(), 1.0f, warnings);
  // The warnings are the failure message, so a build that fell back to the built-in font reports
  // why.
  ASSERT_FALSE(book.built_in()) << warnings.str();
  EXPECT_TRUE(warnings.str().empty());
  struct Block {
    const char* name;
    ImWchar first;
    ImWchar last;
  };
  // Inclusive code point ranges. The Greek capitals skip U+03A2, which Unicode leaves unassigned.
  // General Punctuation skips U+2028 to U+202F, which include the line and paragraph separators
  // and the bidirectional controls.
  const Block blocks[] = {
      {"Basic Latin", 0x0020, 0x007E},
      {"Latin-1", 0x00A0, 0x00FF},
      {"Latin Extended-A", 0x0100, 0x017F},
      {"Latin Extended-B", 0x0180, 0x024F},
      {"Greek capitals", 0x0391, 0x03A1},
      {"Greek capitals", 0x03A3, 0x03A9},
      {"Greek small", 0x03B1, 0x03C9},
      {"Cyrillic", 0x0400, 0x04FF},
      {"General Punctuation", 0x2010, 0x2027},
      {"General Punctuation", 0x2030, 0x205E},
      {"times", 0x00D7, 0x00D7},
      {"replacement", 0xFFFD, 0xFFFD},
  };
  ImFont* text = book.text();
  ASSERT_NE(text, nullptr);
  for (const Block& b : blocks) {
    for (unsigned c = b.first; c <= b.last; ++c) {
      // FindGlyphNoFallback gives null for an absent glyph instead of substituting the fallback,
      // so every code point listed must really be in the atlas.
      EXPECT_NE(text->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << b.name << ": U+" << std::hex << c;
    }
  }
  // What a missing character is drawn as.
  ASSERT_NE(text->FallbackGlyph, nullptr);
  EXPECT_EQ(text->FallbackGlyph->Codepoint, 0xFFFDu);
}

TEST_F(FontBookTest, AMissingCharacterShowsAsOneGlyphAndTheRestOfTheNameFollows) {
  book.build(*atlas, find_system_fonts(), 1.0f, warnings);
  ImFont* text = book.text();
  const auto width = [text](const char* s) {
    // A wrap width of 0 turns wrapping off, so .x is the width of the whole string on one line.
    return text->CalcTextSizeA(text->FontSize, FLT_MAX, 0.0f, s).x;
  };
  // U+4E2D (CJK) and U+1F600 (beyond 16 bits) are not in the atlas.
  const float fallback = text->FallbackAdvanceX;
  EXPECT_GT(fallback, 0.0f);
  // The literal is split so that "cd" is not read as more hex digits of the preceding \x escape.
  EXPECT_FLOAT_EQ(width("Ab\xE4\xB8\xAD"
                        "cd"),
                  width("Ab") + fallback + width("cd"));
  EXPECT_FLOAT_EQ(width("Ab\xF0\x9F\x98\x80"
                        "cd"),
                  width("Ab") + fallback + width("cd"));
}

class FontBookScale : public FontBookTest, public ::testing::WithParamInterface<float> {};

TEST_P(FontBookScale, EverySizeIsRasterisedAtItsOwnSizeTimesTheScale) {
  const float scale = GetParam();
  book.build(*atlas, find_system_fonts(), scale, warnings);
  ASSERT_FALSE(book.built_in());
  // At scale 1.25, for example, the text font must be kTextFontSize × 1.25 pixels.
  EXPECT_FLOAT_EQ(book.pixel_scale(), scale);
  EXPECT_FLOAT_EQ(book.text()->FontSize, kTextFontSize * scale);
  EXPECT_FLOAT_EQ(book.heading()->FontSize, kHeadingFontSize * scale);
  for (const float size : kPlotLabelSizes) {
    ImFont* font = book.mono(size);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, size * scale) << size;
    // Monospace: the digits share one advance.
    EXPECT_FLOAT_EQ(font->FindGlyph('0')->AdvanceX, font->FindGlyph('1')->AdvanceX);
  }
  EXPECT_NE(book.mono(10.0f), book.mono(9.0f));
  // A size that has no font of its own gets the font of the nearest size: 9.4 gets the 9-point
  // font.
  EXPECT_EQ(book.mono(9.4f), book.mono(9.0f));  // the nearest size for others
  // Drawn at their sizes in points.
  for (ImFont* font : atlas->Fonts) EXPECT_FLOAT_EQ(font->Scale, 1.0f / scale);
  int width = 0;
  int height = 0;
  unsigned char* pixels = nullptr;
  // Fetching the texture data builds the atlas. At the largest scale (2.0) it must still fit
  // within 4096 × 4096.
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  EXPECT_LE(width, 4096);
  EXPECT_LE(height, 4096);
}

INSTANTIATE_TEST_SUITE_P(Scales, FontBookScale, ::testing::Values(1.0f, 1.25f, 1.5f, 2.0f));

TEST_F(FontBookTest, NothingLoadableFallsBackToTheBuiltInFontWithOneWarning) {
  TempDir dir;
  const std::string not_a_font = dir.file("notes.ttf");
  std::ofstream(not_a_font) << "these are not the glyphs you are looking for";
  // The text faces are one missing file and one file that exists but holds plain text; the only
  // monospace face is missing too, so nothing can be loaded.
  const SystemFonts faces{{{dir.file("missing.ttf"), 0}, {not_a_font, 0}},
                          {{dir.file("missing-mono.ttf"), 0}}};
  book.build(*atlas, faces, 1.0f, warnings);
  EXPECT_TRUE(book.built_in());
  ASSERT_NE(book.text(), nullptr);
  ASSERT_NE(book.heading(), nullptr);
  // With the built-in font, every monospace request is answered by the text font.
  EXPECT_EQ(book.mono(10.0f), book.text());
  // A rebuild (another scale) warns no more.
  book.build(*atlas, faces, 2.0f, warnings);
  EXPECT_TRUE(book.built_in());
  EXPECT_EQ(warnings.str(),
            "Warning: no scalable system font could be loaded; using the built-in font\n");
}

TEST_F(FontBookTest, NoFacesAtAllAlsoFallBack) {
  book.build(*atlas, SystemFonts{}, 1.0f, warnings);
  EXPECT_TRUE(book.built_in());
  EXPECT_FALSE(warnings.str().empty());
}

TEST_F(FontBookTest, AMissingMonospaceFaceLeavesTheLabelsToTheTextFace) {
  SystemFonts faces = find_system_fonts();
  // Only the monospace face is made unloadable. Build still uses system fonts, writes no warning,
  // and a 10-point label font at scale 1 still comes back 10 pixels high.
  faces.mono = {{"/nonexistent/mono.ttf", 0}};
  book.build(*atlas, faces, 1.0f, warnings);
  ASSERT_FALSE(book.built_in());
  EXPECT_TRUE(warnings.str().empty());
  EXPECT_FLOAT_EQ(book.mono(10.0f)->FontSize, 10.0f);
}

TEST(FontFile, RecognisesFontsAndCollectionsByTheirHeaders) {
  // Builds a buffer from the given bytes, padded with zeros to 64 bytes so the header is long
  // enough to read. Only the tag and the face index decide each case.
  const auto bytes = [](std::initializer_list<unsigned> list) {
    std::vector<unsigned char> out;
    for (const unsigned b : list) out.push_back(static_cast<unsigned char>(b));
    out.resize(std::max<std::size_t>(out.size(), 64), 0);
    return out;
  };
  EXPECT_TRUE(is_font_file(bytes({0, 1, 0, 0}), 0));
  EXPECT_TRUE(is_font_file(bytes({'O', 'T', 'T', 'O'}), 0));
  EXPECT_TRUE(is_font_file(bytes({'t', 'r', 'u', 'e'}), 0));
  EXPECT_FALSE(is_font_file(bytes({0, 1, 0, 0}), 1));  // a single face has only face 0
  // A WOFF tag is not accepted as a font file.
  EXPECT_FALSE(is_font_file(bytes({'w', 'O', 'F', 'F'}), 0));
  EXPECT_FALSE(is_font_file(std::vector<unsigned char>{0, 1, 0, 0}, 0));  // too short
  // A collection of two faces, the second at offset 20.
  auto collection =
      bytes({'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 20, 0, 1, 0, 0});
  EXPECT_TRUE(is_font_file(collection, 0));
  EXPECT_TRUE(is_font_file(collection, 1));
  // Index 2 is past the collection's two faces.
  EXPECT_FALSE(is_font_file(collection, 2));
  collection[19] = 200;  // the second face's offset lies past the end
  EXPECT_FALSE(is_font_file(collection, 1));
}

}  // namespace
}  // namespace velarion::ui
