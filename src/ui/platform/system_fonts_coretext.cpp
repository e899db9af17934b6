// Finding the window's fonts through Core Text (Apple systems only).
#include <CoreFoundation/CoreFoundation.h>
#include <CoreText/CoreText.h>

#include <optional>
#include <string>

#include "ui/fonts.hpp"

namespace velarion::ui {

namespace {

// Holds a Core Foundation reference from a Create or Copy call and releases it once on leaving
// scope; copying is deleted so no second release can happen, and a null reference is never passed
// to CFRelease.
template <typename T>
struct Owned {
  T ref = nullptr;
  explicit Owned(T r) : ref(r) {}
  ~Owned() {
    if (ref != nullptr) CFRelease(ref);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

std::string utf8(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex length = CFStringGetLength(text);
  // Sized for the longest UTF-8 form plus the terminating NUL; the resize below trims the string
  // to the bytes actually written.
  std::string out(static_cast<std::size_t>(
                      CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1),
                  '\0');
  if (!CFStringGetCString(text, out.data(), static_cast<CFIndex>(out.size()),
                          kCFStringEncodingUTF8)) {
    return {};
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The file of a font and the position of its face in that file (collections hold several).
std::optional<FontFace> face_of(CTFontRef font) {
  if (font == nullptr) return std::nullopt;
  // A font without a file URL yields no face.
  Owned<CFURLRef> url(static_cast<CFURLRef>(CTFontCopyAttribute(font, kCTFontURLAttribute)));
  if (url.ref == nullptr) return std::nullopt;
  // A path that does not fit this buffer makes the conversion fail, and the font is skipped.
  char path[4096];
  if (!CFURLGetFileSystemRepresentation(url.ref, true, reinterpret_cast<UInt8*>(path),
                                        sizeof path)) {
    return std::nullopt;
  }
  Owned<CFStringRef> name(CTFontCopyPostScriptName(font));
  const std::string wanted = utf8(name.ref);
  // Stays 0 when the file's descriptors cannot be read or none carries the font's PostScript name.
  int index = 0;
  Owned<CFArrayRef> faces(CTFontManagerCreateFontDescriptorsFromURL(url.ref));
  if (faces.ref != nullptr) {
    for (CFIndex i = 0; i < CFArrayGetCount(faces.ref); ++i) {
      const auto descriptor =
          static_cast<CTFontDescriptorRef>(CFArrayGetValueAtIndex(faces.ref, i));
      Owned<CFStringRef> face_name(static_cast<CFStringRef>(
          CTFontDescriptorCopyAttribute(descriptor, kCTFontNameAttribute)));
      // The first descriptor whose name equals the font's PostScript name gives the face's
      // position in the file.
      if (utf8(face_name.ref) == wanted) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  return FontFace{path, index};
}

std::optional<FontFace> named(CFStringRef postscript_name) {
  // The size only serves to create the font; the face returned carries nothing but the file and
  // index.
  Owned<CTFontRef> font(CTFontCreateWithName(postscript_name, 13.0, nullptr));
  return face_of(font.ref);
}

}  // namespace

SystemFonts find_system_fonts() {
  SystemFonts fonts;
  {
    // Looked up first so the interface face sits at the front of text; the inner block releases
    // the font right away.
    Owned<CTFontRef> system(CTFontCreateUIFontForLanguage(kCTFontUIFontSystem, 13.0, nullptr));
    if (auto face = face_of(system.ref)) fonts.text.push_back(*face);
  }
  // Faces with wide coverage for what the system face lacks (U+FFFD, rarer scripts).
  for (CFStringRef name : {CFSTR("LucidaGrande"), CFSTR("ArialUnicodeMS")}) {
    // Names that cannot be found are skipped; those found follow the system face in this order.
    if (auto face = named(name)) fonts.text.push_back(*face);
  }
  // Without this face, mono stays empty.
  if (auto face = named(CFSTR("Menlo-Regular"))) fonts.mono.push_back(*face);
  return fonts;
}

}  // namespace velarion::ui
