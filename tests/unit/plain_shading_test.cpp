// Which draw commands are shaded without the font atlas, and the switches marked around them.
#include "soft_render/plain_shading.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "headless_imgui.hpp"
#include "ui/painter.hpp"

namespace velarion::ui {
namespace {

// These hooks are never called here; only their distinct addresses matter, which entries()
// compares against to tell which switch mark_plain_runs inserted, while other_hook stands for an
// unrelated callback.
void plain_hook(const ImDrawList*, const ImDrawCmd*) {}
void opaque_hook(const ImDrawList*, const ImDrawCmd*) {}
void texture_hook(const ImDrawList*, const ImDrawCmd*) {}
void other_hook(const ImDrawList*, const ImDrawCmd*) {}

// The plain, opaque and texture hooks in that order; the marked list is then searched for these
// same addresses.
constexpr ShadingSwitches kSwitches{plain_hook, opaque_hook, texture_hook};

class PlainShading : public ::testing::Test {
 protected:
  PlainShading() : gui_(400.0F, 300.0F, false) {}

  // One frame drawn through a painter into a full-window draw list without a background;
  // returns that list.
  ImDrawList& draw(const std::function<void(ImGuiPainter&, ImDrawList&)>& paint) {
    // list_ is set inside the frame callback; the returned reference is only used before the next
    // call to draw replaces it.
    list_ = nullptr;
    gui_.bare_window_frame([&] {
      list_ = ImGui::GetWindowDrawList();
      ImGuiPainter painter(list_);
      paint(painter, *list_);
    });
    return *list_;
  }

  // The shading of every command that draws something, in order.
  static std::vector<Shading> shadings(const ImDrawList& list) {
    std::vector<Shading> out;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Empty commands without a callback draw nothing and are left out, so each case yields only
      // its real commands.
      if (cmd.UserCallback == nullptr && cmd.ElemCount == 0) continue;
      // command_shading judges each command against the font atlas texture and its white-pixel UV.
      out.push_back(command_shading(list, cmd, atlas(), white()));
    }
    return out;
  }

  static ImTextureID atlas() { return ImGui::GetIO().Fonts->TexID; }
  static ImVec2 white() { return ImGui::GetIO().Fonts->TexUvWhitePixel; }

  testing::HeadlessImGui gui_;
  ImDrawList* list_ = nullptr;
};

TEST_F(PlainShading, EachKindOfDrawingIsShadedAsItsPixelsAllow) {
  struct Case {
    const char* label;
    std::function<void(ImGuiPainter&)> paint;
    Shading want;
  };
  // Three points, so the polyline has one bend and is drawn anti-aliased.
  const std::vector<Vec2> curve = {{10.0F, 50.0F}, {60.0F, 20.0F}, {120.0F, 80.0F}};
  const std::vector<Case> cases = {
      {"grid rows and columns",
       [](ImGuiPainter& p) {
         // Axis-aligned lines in opaque gray, at widths 0.7 and 1.0, are expected to need neither
         // texture nor blending.
         p.line({10.0F, 40.0F}, {390.0F, 40.0F}, 0.7F, Rgba::gray(55));
         p.line({50.0F, 10.0F}, {50.0F, 290.0F}, 1.0F, Rgba::gray(35));
       },
       Shading::PlainOpaque},
      {"an anti-aliased curve",
       [&](ImGuiPainter& p) {
         // The same opaque green, but an anti-aliased polyline is expected as Plain, not
         // PlainOpaque, since its fringe fades to transparent.
         p.polyline(curve, 1.4F, {0, 255, 0, 255});
       },
       Shading::Plain},
      {"a translucent rectangle",
       [](ImGuiPainter& p) {
         // Alpha 200 makes the fill need blending, hence Plain rather than PlainOpaque.
         p.rect_filled({10.0F, 10.0F, 90.0F, 60.0F}, {0, 0, 0, 200});
       },
       Shading::Plain},
      {"text",
       [](ImGuiPainter& p) {
         // Glyphs are sampled from the font atlas, so text needs the full textured path.
         p.text({10.0F, 10.0F}, 13.0F, Rgba::gray(200), "-20 dB");
       },
       Shading::Textured},
      {"an image of its own texture",
       [](ImGuiPainter& p) {
         // Texture 7 is not the atlas and the image is untinted, so only the texture lookup is
         // needed.
         p.image({10.0F, 10.0F, 90.0F, 60.0F}, 7);
       },
       Shading::TextureOnly},
  };
  // Each case is drawn in its own frame and must give exactly one drawing command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ImDrawList& list = draw([&](ImGuiPainter& p, ImDrawList&) { c.paint(p); });
    EXPECT_EQ(shadings(list), std::vector<Shading>{c.want});
  }
  // A tint, however slight, needs the multiplication.
  const ImDrawList& tinted = draw([](ImGuiPainter&, ImDrawList& l) {
    // White at alpha 254, one below full: the vertex colour no longer leaves the texel unchanged,
    // so TextureOnly turns into Textured.
    l.AddImage(reinterpret_cast<ImTextureID>(std::intptr_t{7}), {10.0F, 10.0F}, {90.0F, 60.0F},
               {0.0F, 0.0F}, {1.0F, 1.0F}, IM_COL32(255, 255, 255, 254));
  });
  EXPECT_EQ(shadings(tinted), std::vector<Shading>{Shading::Textured});
}

TEST_F(PlainShading, ThePainterKeepsTextOutOfTheShapesCommands) {
  // Same clip and texture: without the painter's split ImGui would merge all of it into one
  // command, which the text alone would keep on the textured path.
  const ImDrawList& list = draw([](ImGuiPainter& p, ImDrawList&) {
    p.line({10.0F, 40.0F}, {390.0F, 40.0F}, 0.7F, Rgba::gray(55));
    p.text({14.0F, 31.0F}, 13.0F, Rgba::gray(200), "-20 dB");
    p.line({10.0F, 80.0F}, {390.0F, 80.0F}, 0.7F, Rgba::gray(55));
    p.line({20.0F, 10.0F}, {20.0F, 290.0F}, 1.0F, {173, 216, 230, 255});
  });
  // The two lines after the text share one command, so three commands are expected, not four.
  const std::vector<Shading> want = {Shading::PlainOpaque, Shading::Textured, Shading::PlainOpaque};
  EXPECT_EQ(shadings(list), want);
}

TEST_F(PlainShading, ACommandWithOneTexturedVertexIsTextured) {
  const ImDrawList& list = draw([](ImGuiPainter&, ImDrawList& l) {
    // The filled rectangle uses the white-pixel UV and would be plain on its own.
    l.AddRectFilled({10.0F, 10.0F}, {50.0F, 50.0F}, IM_COL32(255, 0, 0, 255));
    l.PrimReserve(3, 3);
    l.PrimWriteVtx({60.0F, 10.0F}, white(), IM_COL32(255, 0, 0, 255));
    // The one vertex whose UV is not the white pixel; it shares the rectangle's command and makes
    // all of it Textured.
    l.PrimWriteVtx({90.0F, 10.0F}, {0.0F, 0.0F}, IM_COL32(255, 0, 0, 255));
    l.PrimWriteVtx({90.0F, 40.0F}, white(), IM_COL32(255, 0, 0, 255));
    // PrimWriteVtx has already advanced _VtxCurrentIdx by three, so subtracting 3 indexes the
    // triangle just written.
    for (int i = 0; i < 3; ++i) l.PrimWriteIdx(static_cast<ImDrawIdx>(l._VtxCurrentIdx - 3 + i));
  });
  EXPECT_EQ(shadings(list), std::vector<Shading>{Shading::Textured});
}

// What mark_plain_runs leaves: per command, its callback or its shading.
enum class Entry {
  // Stands for ImDrawCallback_ResetRenderState, ImGui's marker asking the renderer backend to
  // reset its state.
  Reset,
  PlainSwitch,
  OpaqueSwitch,
  TextureSwitch,
  Other,
  Textured,
  Plain,
  PlainOpaque,
  TextureOnly
};

// Callbacks are checked before drawing commands, and empty commands without a callback are
// skipped, as in shadings().
std::vector<Entry> entries(const ImDrawList& list) {
  std::vector<Entry> out;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
      out.push_back(Entry::Reset);
    } else if (cmd.UserCallback == plain_hook) {
      out.push_back(Entry::PlainSwitch);
    } else if (cmd.UserCallback == opaque_hook) {
      out.push_back(Entry::OpaqueSwitch);
    } else if (cmd.UserCallback == texture_hook) {
      out.push_back(Entry::TextureSwitch);
    } else if (cmd.UserCallback != nullptr) {
      out.push_back(Entry::Other);
    } else if (cmd.ElemCount != 0) {
      const Shading s = command_shading(list, cmd, ImGui::GetIO().Fonts->TexID,
                                        ImGui::GetIO().Fonts->TexUvWhitePixel);
      switch (s) {
        case Shading::Textured:
          out.push_back(Entry::Textured);
          break;
        case Shading::Plain:
          out.push_back(Entry::Plain);
          break;
        case Shading::PlainOpaque:
          out.push_back(Entry::PlainOpaque);
          break;
        case Shading::TextureOnly:
          out.push_back(Entry::TextureOnly);
          break;
      }
    }
  }
  return out;
}

// Expected trace: the text stays unmarked; the first line opens an opaque run; the clipped line
// continues it without a new switch; the curve switches to plain; a reset precedes the other
// callback; the next line opens a new opaque run; the image switches straight to texture-only; a
// final reset closes the list.
TEST_F(PlainShading, RunsAreSwitchedIntoAndTheRendererResetAfterThem) {
  const std::vector<Vec2> curve = {{10.0F, 50.0F}, {60.0F, 20.0F}, {120.0F, 80.0F}};
  ImDrawList& list = draw([&](ImGuiPainter& p, ImDrawList& l) {
    p.text({14.0F, 31.0F}, 13.0F, Rgba::gray(200), "0 dB");
    p.line({10.0F, 40.0F}, {390.0F, 40.0F}, 0.7F, Rgba::gray(55));
    // A new clip starts a new command of the same run.
    p.push_clip({0.0F, 100.0F, 400.0F, 200.0F});
    p.line({20.0F, 110.0F}, {20.0F, 190.0F}, 1.0F, Rgba::gray(35));
    p.pop_clip();
    p.polyline(curve, 1.4F, {0, 255, 0, 255});
    l.AddCallback(other_hook, nullptr);  // another callback ends a run
    p.line({10.0F, 240.0F}, {390.0F, 240.0F}, 0.7F, Rgba::gray(55));
    p.image({10.0F, 250.0F, 390.0F, 290.0F}, 7);
  });
  const std::vector<Entry> before = entries(list);
  // mark_plain_runs edits the whole draw data of the frame just drawn, which contains the list
  // inspected here.
  ImDrawData& data = *ImGui::GetDrawData();
  mark_plain_runs(data, ImGui::GetIO().Fonts->TexID, ImGui::GetIO().Fonts->TexUvWhitePixel,
                  kSwitches);
  const std::vector<Entry> want = {Entry::Textured,    Entry::OpaqueSwitch,  Entry::PlainOpaque,
                                   Entry::PlainOpaque, Entry::PlainSwitch,   Entry::Plain,
                                   Entry::Reset,       Entry::Other,         Entry::OpaqueSwitch,
                                   Entry::PlainOpaque, Entry::TextureSwitch, Entry::TextureOnly,
                                   Entry::Reset};
  EXPECT_EQ(entries(list), want);
  // Only switches were added: the drawing commands are the same, in the same order.
  std::vector<Entry> drawn;
  // Dropping every inserted entry must leave exactly the sequence recorded before marking.
  for (const Entry e : entries(list)) {
    if (e != Entry::Reset && e != Entry::PlainSwitch && e != Entry::OpaqueSwitch &&
        e != Entry::TextureSwitch)
      drawn.push_back(e);
  }
  EXPECT_EQ(drawn, before);
}

TEST_F(PlainShading, AListWithoutPlainShapesIsLeftAsItWas) {
  // Text and a gray-tinted image are both Textured, so no run starts and no command is added.
  ImDrawList& list = draw([](ImGuiPainter& p, ImDrawList& l) {
    p.text({14.0F, 31.0F}, 13.0F, Rgba::gray(200), "Status: Idle");
    l.AddImage(reinterpret_cast<ImTextureID>(std::intptr_t{7}), {10.0F, 60.0F}, {90.0F, 120.0F},
               {0.0F, 0.0F}, {1.0F, 1.0F}, IM_COL32(200, 200, 200, 255));
  });
  const int commands = list.CmdBuffer.Size;
  mark_plain_runs(*ImGui::GetDrawData(), ImGui::GetIO().Fonts->TexID,
                  ImGui::GetIO().Fonts->TexUvWhitePixel, kSwitches);
  EXPECT_EQ(list.CmdBuffer.Size, commands);
}

}  // namespace
}  // namespace velarion::ui
