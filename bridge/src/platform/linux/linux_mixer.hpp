// Sums several streams of interleaved 32-bit float frames that arrive each at its own pace into
// one stream. Every input writes into a shared window at its own position; frames leave once
// every input that is expected to contribute has written them, or once the newest frame is more
// than a maximum lead ahead (an input that falls silent then counts as silence). With one input
// its frames leave as soon as they arrive. All memory is taken up front: writing allocates
// nothing. Not thread-safe: one thread uses it (the capture's main loop thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velarion::bridge {

class PcmMixer {
 public:
  static constexpr std::uint32_t kMaxChannels = 32;

  // `emit` receives each run of mixed frames; the pointer is valid only during the call.
  using Emit = std::function<void(const float* samples, std::size_t frames)>;

  PcmMixer(std::uint32_t channels, std::size_t capacity_frames, std::size_t max_lead_frames,
           Emit emit);

  // A new input, starting at the oldest frame not yet emitted. Returns its handle.
  std::size_t add_input();
  // Frames it wrote stay in the mix; it no longer holds anything back.
  void remove_input(std::size_t input);
  // A paused input (a stream that is corked or broken) is not waited for.
  void set_paused(std::size_t input, bool paused);

  // Bytes of interleaved float frames; a partial frame at the end is kept for the next write.
  void write(std::size_t input, const void* bytes, std::size_t size);
  // A gap of `size` bytes the input's source reported: silence in its place.
  void write_silence(std::size_t input, std::size_t size);

  std::uint32_t channels() const noexcept { return channels_; }
  std::size_t pending_frames() const noexcept { return pending_; }

 private:
  static constexpr std::size_t kMaxFrameBytes = kMaxChannels * sizeof(float);

  struct Input {
    bool used = false;
    bool started = false;  // has written something: from then on it is waited for
    bool paused = false;
    std::size_t position = 0;  // frames written into the window
    std::array<std::byte, kMaxFrameBytes> carry{};
    std::size_t carried = 0;
  };

  // Adds whole frames (silence when `source` is null) at the input's position.
  void add_frames(Input& input, const std::byte* source, std::size_t frames);
  void emit(std::size_t frames);
  // Emits what every waited-for input has written, or what lies beyond the maximum lead.
  void settle();

  const std::uint32_t channels_;
  const std::size_t frame_bytes_;
  const std::size_t capacity_;
  const std::size_t max_lead_;
  Emit emit_;
  std::vector<float> window_;
  std::size_t pending_ = 0;  // frames in the window that hold data
  std::vector<Input> inputs_;
};

}  // namespace velarion::bridge
