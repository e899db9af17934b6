// Finding the window's fonts through fontconfig (every system but Apple's).
#include <fontconfig/fontconfig.h>

#include <memory>
#include <optional>
#include <vector>

#include "ui/fonts.hpp"

namespace velarion::ui {

namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct CharSetFree {
  void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
using CharSet = std::unique_ptr<FcCharSet, CharSetFree>;

// A few characters of every script and symbol block a name must show.
constexpr FcChar32 kMustHave[] = {0x00D7, 0x00E9, 0x0151, 0x0192, 0x0218, 0x0391, 0x03C9,
                                  0x0416, 0x044F, 0x2014, 0x2026, 0x201C, 0xFFFD};

Pattern scalable_pattern(const char* family) {
  Pattern pattern(FcPatternCreate());
  if (family != nullptr) {
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  }
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  return pattern;
}

void prepare(FcConfig* config, FcPattern* pattern) {
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
}

// The face a matched pattern names, when it is a scalable font file.
std::optional<FontFace> face_of(FcPattern* font) {
  FcBool scalable = FcFalse;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) {
    return std::nullopt;
  }
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
    return std::nullopt;
  }
  if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  // The low 16 bits are the face; the rest selects a named instance of a variable font.
  return FontFace{reinterpret_cast<const char*>(file), index & 0xFFFF};
}

Pattern best_match(FcConfig* config, const char* family, bool monospace) {
  Pattern pattern = scalable_pattern(family);
  if (monospace) FcPatternAddInteger(pattern.get(), FC_SPACING, FC_MONO);
  prepare(config, pattern.get());
  FcResult result = FcResultNoMatch;
  return Pattern(FcFontMatch(config, pattern.get(), &result));
}

// The characters of kMustHave that `font` lacks.
CharSet missing_from(FcPattern* font) {
  CharSet missing(FcCharSetCreate());
  FcCharSet* has = nullptr;
  const bool known = FcPatternGetCharSet(font, FC_CHARSET, 0, &has) == FcResultMatch;
  for (const FcChar32 c : kMustHave) {
    if (!known || !FcCharSetHasChar(has, c)) FcCharSetAddChar(missing.get(), c);
  }
  return missing;
}

// Faces that supply what the main face lacks, best covering first.
std::vector<FontFace> fillers(FcConfig* config, FcCharSet* missing) {
  std::vector<FontFace> out;
  Pattern pattern = scalable_pattern("sans-serif");
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, missing);
  prepare(config, pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetFree> sorted(
      FcFontSort(config, pattern.get(), FcTrue, nullptr, &result));
  if (!sorted) return out;
  CharSet still(FcCharSetCopy(missing));
  for (int i = 0; i < sorted->nfont && FcCharSetCount(still.get()) > 0 && out.size() < 3; ++i) {
    Pattern font(FcFontRenderPrepare(config, pattern.get(), sorted->fonts[i]));
    FcCharSet* has = nullptr;
    if (!font || FcPatternGetCharSet(font.get(), FC_CHARSET, 0, &has) != FcResultMatch) continue;
    if (FcCharSetIntersectCount(still.get(), has) == 0) continue;
    const auto face = face_of(font.get());
    if (!face) continue;
    out.push_back(*face);
    still.reset(FcCharSetSubtract(still.get(), has));
  }
  return out;
}

}  // namespace

SystemFonts find_system_fonts() {
  SystemFonts fonts;
  // A configuration of our own, released afterwards: the library's shared one is never freed.
  std::unique_ptr<FcConfig, ConfigFree> owned(FcInitLoadConfigAndFonts());
  if (!owned) return fonts;
  FcConfig* config = owned.get();
  if (Pattern text = best_match(config, "DejaVu Sans", false)) {
    if (auto face = face_of(text.get())) {
      fonts.text.push_back(*face);
      CharSet missing = missing_from(text.get());
      if (FcCharSetCount(missing.get()) > 0) {
        for (const FontFace& filler : fillers(config, missing.get())) {
          if (filler != fonts.text.front()) fonts.text.push_back(filler);
        }
      }
    }
  }
  if (Pattern mono = best_match(config, "DejaVu Sans Mono", true)) {
    int spacing = 0;
    // Fontconfig answers with its nearest face even when no monospace one exists.
    if (FcPatternGetInteger(mono.get(), FC_SPACING, 0, &spacing) == FcResultMatch &&
        spacing == FC_MONO) {
      if (auto face = face_of(mono.get())) fonts.mono.push_back(*face);
    }
  }
  return fonts;
}

}  // namespace velarion::ui
