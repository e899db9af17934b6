/*
 * Implements PcmMixer. Each write copies whole frames into one shared float window at that input's
 * own position and adds them to what other inputs already put there; a trailing partial frame
 * waits in the input's carry. After every change, settle works out how many leading frames are
 * complete. That is the lowest position among started, unpaused inputs, moved up when the newest
 * frame is more than the maximum lead ahead. emit hands those frames to the callback, shifts the
 * rest to the window's start and moves every input's position back by the same count.
 */
#include "linux_mixer.hpp"

#include <algorithm>
#include <cstring>

namespace velarion::bridge {

// Channels are clamped to 1..32 so any frame fits the fixed carry buffer. Capacity is at least one
// frame so add_frames always makes progress. The lead can never exceed the window.
PcmMixer::PcmMixer(std::uint32_t channels, std::size_t capacity_frames, std::size_t max_lead_frames,
                   Emit emit)
    : channels_(std::clamp<std::uint32_t>(channels, 1, kMaxChannels)),
      frame_bytes_(channels_ * sizeof(float)),
      capacity_(std::max<std::size_t>(capacity_frames, 1)),
      max_lead_(std::min(max_lead_frames, capacity_)),
      emit_(std::move(emit)),
      window_(capacity_ * channels_, 0.0F) {
  inputs_.reserve(4);
}

// The first free slot is reused before the vector grows. A fresh input starts at position 0, the
// oldest frame not yet emitted.
std::size_t PcmMixer::add_input() {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (!inputs_[i].used) {
      inputs_[i] = Input{};
      inputs_[i].used = true;
      return i;
    }
  }
  inputs_.push_back(Input{});
  inputs_.back().used = true;
  return inputs_.size() - 1;
}

// Resetting the slot clears started and paused, so settle no longer waits for it and may release
// frames it held back.
void PcmMixer::remove_input(std::size_t input) {
  if (input >= inputs_.size()) return;
  inputs_[input] = Input{};
  settle();
}

void PcmMixer::set_paused(std::size_t input, bool paused) {
  if (input >= inputs_.size() || !inputs_[input].used) return;
  inputs_[input].paused = paused;
  settle();
}

void PcmMixer::write(std::size_t input, const void* bytes, std::size_t size) {
  if (input >= inputs_.size() || !inputs_[input].used) return;
  Input& in = inputs_[input];
  const auto* data = static_cast<const std::byte*>(bytes);
  // Example for stereo (8-byte frames): a 12-byte write adds one frame and carries 4 bytes. The
  // next 12-byte write takes 4 bytes to finish that frame, adds one more frame and carries
  // nothing.
  if (in.carried > 0) {
    const std::size_t take = std::min(frame_bytes_ - in.carried, size);
    std::memcpy(in.carry.data() + in.carried, data, take);
    in.carried += take;
    data += take;
    size -= take;
    if (in.carried < frame_bytes_) return;
    in.carried = 0;
    add_frames(in, in.carry.data(), 1);
  }
  const std::size_t frames = size / frame_bytes_;
  add_frames(in, data, frames);
  in.carried = size - frames * frame_bytes_;
  if (in.carried > 0) std::memcpy(in.carry.data(), data + frames * frame_bytes_, in.carried);
  settle();
}

void PcmMixer::write_silence(std::size_t input, std::size_t size) {
  if (input >= inputs_.size() || !inputs_[input].used) return;
  Input& in = inputs_[input];
  in.carried = 0;  // a gap breaks the frame a partial write had begun
  add_frames(in, nullptr, size / frame_bytes_);
  settle();
}

void PcmMixer::add_frames(Input& input, const std::byte* source, std::size_t frames) {
  while (frames > 0) {
    // A piece never exceeds the window. Example with capacity 100: an input at 90 writing 30
    // frames first emits 20, which drops it to 70, then fills 70..99.
    const std::size_t piece = std::min(frames, capacity_);
    // No room left in the window: the oldest frames leave now, whoever has not written them.
    if (input.position + piece > capacity_) emit(input.position + piece - capacity_);
    if (source != nullptr) {
      float* destination = window_.data() + input.position * channels_;
      const std::size_t samples = piece * channels_;
      for (std::size_t i = 0; i < samples; ++i) {
        float sample;
        std::memcpy(&sample, source + i * sizeof(float), sizeof(float));  // may be unaligned
        destination[i] += sample;
      }
      source += piece * frame_bytes_;
    }
    input.position += piece;
    input.started = true;
    // pending_ is the furthest any input has written.
    pending_ = std::max(pending_, input.position);
    frames -= piece;
  }
}

void PcmMixer::emit(std::size_t frames) {
  frames = std::min(frames, pending_);
  if (frames == 0) return;
  if (emit_) emit_(window_.data(), frames);
  // The survivors move to the front and the freed tail is zeroed, so later writes add onto
  // silence.
  const std::size_t kept = (pending_ - frames) * channels_;
  std::memmove(window_.data(), window_.data() + frames * channels_, kept * sizeof(float));
  std::fill(window_.begin() + static_cast<std::ptrdiff_t>(kept),
            window_.begin() + static_cast<std::ptrdiff_t>(pending_ * channels_), 0.0F);
  pending_ -= frames;
  for (auto& input : inputs_) {
    // An input that had written fewer frames than were emitted restarts at 0; those frames left
    // without it, as silence on its part.
    input.position = input.position > frames ? input.position - frames : 0;
  }
}

void PcmMixer::settle() {
  if (pending_ == 0) return;
  // Example: pending 50, inputs at 50 and 30 give ready 30; with a lead of 10, 50 - 30 exceeds it,
  // so ready becomes 40. With no started, unpaused input, everything pending leaves.
  std::size_t ready = pending_;
  for (const auto& input : inputs_) {
    if (input.used && input.started && !input.paused) ready = std::min(ready, input.position);
  }
  if (pending_ - ready > max_lead_) ready = pending_ - max_lead_;
  if (ready > 0) emit(ready);
}

}  // namespace velarion::bridge
