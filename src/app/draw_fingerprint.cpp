/*
 * Hashes a frame's ImGui draw data into one 64-bit value: display geometry first, then each
 * command list's raw vertex and index bytes and every command's fields, all fed in order through
 * one Hasher whose state carries across calls.
 */
#include "app/draw_fingerprint.hpp"

#include <imgui.h>

#include <cstring>

namespace velarion::app {

namespace {

// Mixes bytes into the running hash eight at a time (a multiply and xor-shift per word).
class Hasher {
 public:
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    // Whole words are read with memcpy, so the buffer needs no alignment.
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      mix(word);
    }
    // The zero-padded tail is mixed even when empty, and with the size in its top byte, so "ab"
    // and "ab\0" hash differently.
    std::uint64_t tail = 0;
    if (i < size) std::memcpy(&tail, bytes + i, size - i);
    mix(tail ^ (static_cast<std::uint64_t>(size) << 56));
  }
  template <typename T>
  void add_value(const T& value) {
    add(&value, sizeof value);
  }
  std::uint64_t value() const { return state_; }

 private:
  void mix(std::uint64_t word) {
    state_ ^= word;
    state_ *= 0x9E3779B97F4A7C15ULL;
    state_ ^= state_ >> 29;
  }
  std::uint64_t state_ = 0xCBF29CE484222325ULL;
};

}  // namespace

std::uint64_t draw_fingerprint(const ImDrawData& data) {
  Hasher hash;
  hash.add_value(data.DisplayPos);
  hash.add_value(data.DisplaySize);
  hash.add_value(data.FramebufferScale);
  hash.add_value(data.CmdListsCount);
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    hash.add(list.VtxBuffer.Data,
             static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    hash.add(list.IdxBuffer.Data,
             static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    // The command count goes in before the commands so one list's commands cannot read as
    // another's.
    hash.add_value(list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      hash.add_value(cmd.ClipRect);
      hash.add_value(cmd.TextureId);
      hash.add_value(cmd.VtxOffset);
      hash.add_value(cmd.IdxOffset);
      hash.add_value(cmd.ElemCount);
      // A callback's data can be what it draws (an opaque fill's colour).
      const bool has_callback = cmd.UserCallback != nullptr;
      hash.add_value(has_callback);
      // The pointer value is hashed, not what it points to.
      if (has_callback) hash.add_value(cmd.UserCallbackData);
    }
  }
  return hash.value();
}

}  // namespace velarion::app
