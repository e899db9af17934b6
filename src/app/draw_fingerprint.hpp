// Whether a frame would draw the same picture as the one on screen.
#pragma once

#include <cstdint>

struct ImDrawData;

namespace velarion::app {

// A fingerprint of everything a frame draws: its display size, and every command list's
// vertices, indices and commands (clip rectangles, textures, element ranges). Frames with equal
// fingerprints draw the same picture as long as their textures hold the same pixels.
std::uint64_t draw_fingerprint(const ImDrawData& data);

}  // namespace velarion::app
