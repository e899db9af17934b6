#include "soft_render/rectangle_runs.hpp"

#include <array>
#include <vector>

namespace velarion::ui {

namespace {

// Adds `v` to the first `count` entries of `seen` unless it is there; false when there is no room.
template <typename T, std::size_t N>
bool remember(std::array<T, N>& seen, int& count, T v) {
  for (int i = 0; i < count; ++i) {
    if (seen[static_cast<std::size_t>(i)] == v) return true;
  }
  if (count == static_cast<int>(N)) return false;
  seen[static_cast<std::size_t>(count++)] = v;
  return true;
}

}  // namespace

bool is_rectangle(const ImDrawVert* vertices, const ImDrawIdx* six) {
  std::array<ImDrawIdx, 4> corners{};
  int count = 0;
  for (int i = 0; i < 6; ++i) {
    if (!remember(corners, count, six[i])) return false;
  }
  if (count != 4) return false;
  std::array<float, 2> xs{};
  std::array<float, 2> ys{};
  int nx = 0;
  int ny = 0;
  for (const ImDrawIdx c : corners) {
    if (!remember(xs, nx, vertices[c].pos.x) || !remember(ys, ny, vertices[c].pos.y)) return false;
  }
  if (nx != 2 || ny != 2) return false;
  // Four distinct vertices on a 2 x 2 grid of positions: each corner exactly once.
  for (const float x : xs) {
    for (const float y : ys) {
      int on = 0;
      for (const ImDrawIdx c : corners) {
        on += vertices[c].pos.x == x && vertices[c].pos.y == y ? 1 : 0;
      }
      if (on != 1) return false;
    }
  }
  // Both triangles must use three different corners, or they would not cover the rectangle.
  for (int t = 0; t < 6; t += 3) {
    if (six[t] == six[t + 1] || six[t + 1] == six[t + 2] || six[t] == six[t + 2]) return false;
  }
  return true;
}

void separate_rectangles(ImDrawData& data) {
  std::vector<ImDrawCmd> split;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    ImDrawList& list = *data.CmdLists[l];
    split.clear();
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr || cmd.ElemCount < 6) {
        split.push_back(cmd);
        continue;
      }
      const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
      unsigned int start = 0;
      int kind = -1;  // of the run from `start`: 1 rectangles, 0 other triangles
      const auto end_run = [&](unsigned int at) {
        if (at == start) return;
        ImDrawCmd piece = cmd;
        piece.IdxOffset = cmd.IdxOffset + start;
        piece.ElemCount = at - start;
        split.push_back(piece);
        start = at;
      };
      for (unsigned int at = 0; at < cmd.ElemCount;) {
        const bool rectangle = at + 6 <= cmd.ElemCount && is_rectangle(vertices, indices + at);
        if (static_cast<int>(rectangle) != kind) {
          end_run(at);
          kind = static_cast<int>(rectangle);
        }
        at += rectangle ? 6 : 3;
      }
      end_run(cmd.ElemCount);
    }
    if (split.size() == static_cast<std::size_t>(list.CmdBuffer.Size)) continue;
    list.CmdBuffer.resize(static_cast<int>(split.size()));
    for (std::size_t i = 0; i < split.size(); ++i) list.CmdBuffer[static_cast<int>(i)] = split[i];
  }
}

}  // namespace velarion::ui
