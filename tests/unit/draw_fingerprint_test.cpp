// The fingerprint that lets an idle window skip a frame that draws what it already shows.
#include "app/draw_fingerprint.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "headless_imgui.hpp"

namespace velarion::app {
namespace {

// What one frame draws: a rectangle and a line of text.
struct Picture {
  // These defaults are the base picture. Each case below changes one field by the smallest step
  // that still alters the draw list, e.g. left 20 → 21 or the blue channel 40 → 41.
  float left = 20.0F;
  ImU32 colour = IM_COL32(200, 40, 40, 255);
  std::string text = "Idle";
};

// Draws one window frame holding the text and the filled rectangle, then hashes the draw data
// ImGui just built. Each call is a separate frame on the same context.
std::uint64_t fingerprint_of(testing::HeadlessImGui& gui, const Picture& picture) {
  gui.window_frame([&] {
    ImGui::TextUnformatted(picture.text.c_str());
    ImGui::GetWindowDrawList()->AddRectFilled({picture.left, 60.0F}, {picture.left + 100.0F, 90.0F},
                                              picture.colour);
  });
  return draw_fingerprint(*ImGui::GetDrawData());
}

// Three frames of an unchanged picture must hash alike, so anything that varies from frame to
// frame while the picture stays put must stay out of the fingerprint.
TEST(DrawFingerprint, TheSamePictureGivesTheSameFingerprintFrameAfterFrame) {
  testing::HeadlessImGui gui(400.0F, 300.0F, false);
  const Picture picture;
  const std::uint64_t first = fingerprint_of(gui, picture);
  EXPECT_EQ(fingerprint_of(gui, picture), first);
  EXPECT_EQ(fingerprint_of(gui, picture), first);
}

// A one-letter swap ("Idlf") keeps the text length, while "Idle." adds a glyph, so both the
// content and the length of the text are exercised.
TEST(DrawFingerprint, AnyChangeToWhatIsDrawnChangesIt) {
  struct Case {
    const char* label;
    Picture picture;
  };
  const std::vector<Case> cases = {
      {"moved by a pixel", {.left = 21.0F}},
      {"another colour", {.colour = IM_COL32(200, 40, 41, 255)}},
      {"another status text", {.text = "Idlf"}},
      {"a longer text", {.text = "Idle."}},
  };
  testing::HeadlessImGui gui(400.0F, 300.0F, false);
  const std::uint64_t base = fingerprint_of(gui, Picture{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(fingerprint_of(gui, c.picture), base);
    // Redrawing the default after each changed picture must give the base hash again, so the
    // fingerprint depends only on the current frame.
    EXPECT_EQ(fingerprint_of(gui, Picture{}), base);  // and back
  }
}

// Does nothing; only the callback and its user data end up in the draw list.
void no_op_callback(const ImDrawList*, const ImDrawCmd*) {}

TEST(DrawFingerprint, ACallbacksDataIsPartOfIt) {
  // An opaque fill is a callback whose data is its colour.
  testing::HeadlessImGui gui(400.0F, 300.0F, false);
  // Records a frame whose own draw list holds only a callback, with the integer passed as its
  // user-data pointer.
  const auto with_callback_data = [&](std::uintptr_t data) {
    gui.window_frame([&] {
      ImGui::GetWindowDrawList()->AddCallback(no_op_callback, reinterpret_cast<void*>(data));
    });
    return draw_fingerprint(*ImGui::GetDrawData());
  };
  const std::uint64_t first = with_callback_data(0xFF010101U);
  EXPECT_EQ(with_callback_data(0xFF010101U), first);
  // These two data values differ only in the lowest bit, and that alone must change the hash.
  EXPECT_NE(with_callback_data(0xFF010102U), first);
}

// Two separate headless contexts draw the same picture at widths 400 and 401, so the display size
// must feed the hash.
TEST(DrawFingerprint, AnotherDisplaySizeChangesIt) {
  testing::HeadlessImGui small(400.0F, 300.0F, false);
  const std::uint64_t at_small = fingerprint_of(small, Picture{});
  testing::HeadlessImGui large(401.0F, 300.0F, false);
  EXPECT_NE(fingerprint_of(large, Picture{}), at_small);
}

}  // namespace
}  // namespace velarion::app
