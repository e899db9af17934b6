/*
 * Works out how a take's file orders its channels from the device's channel names, and moves
 * interleaved frames into that order. file_channel_layout maps each name to a speaker position,
 * ORs their bits into the header mask and sorts the device indices by position to get
 * device_channel. reorder_frames applies that map to frames, and rearranges_channels tells whether
 * a map is a real permutation that moves something.
 */
#include "io/channel_layout.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "backend/speaker_position.hpp"
#include "dsp/loudness.hpp"

namespace velarion::io {

bool ChannelLayout::reorders() const {
  // The map's own size is passed as the count, so the empty map (device order) gives false, as
  // does any map that is not a permutation.
  return rearranges_channels(device_channel, static_cast<std::uint16_t>(device_channel.size()));
}

// Example with 2 channels: {1,0} gives true, {0,1} false (nothing moves), {0,0} false (repeat),
// {0,2} false (out of range).
bool rearranges_channels(std::span<const std::uint16_t> device_channel, std::uint16_t channels) {
  if (device_channel.size() != channels) return false;
  std::vector<bool> seen(channels, false);
  bool moved = false;
  for (std::size_t c = 0; c < device_channel.size(); ++c) {
    const std::uint16_t from = device_channel[c];
    if (from >= channels || seen[from]) return false;
    seen[from] = true;
    moved = moved || from != c;
  }
  return moved;
}

ChannelLayout file_channel_layout(std::uint16_t channels,
                                  std::span<const std::string> device_names) {
  ChannelLayout layout;
  const std::vector<std::string> names = dsp::channel_names(channels, device_names);
  layout.names = names;
  // Mono and stereo files carry no mask: their header says nothing of speakers.
  if (channels <= 2 || device_names.size() != channels) return layout;

  std::vector<backend::SpeakerPosition> positions;
  positions.reserve(channels);
  std::uint32_t mask = 0;
  for (const std::string& name : device_names) {
    const std::optional<backend::SpeakerPosition> position = backend::speaker_position(name);
    // Any unknown name returns the names in device order with mask 0 and an empty device_channel.
    if (!position) return layout;
    const std::uint32_t bit = backend::speaker_mask_bit(*position);
    if ((mask & bit) != 0) return layout;  // a speaker named twice places neither
    mask |= bit;
    positions.push_back(*position);
  }

  layout.channel_mask = mask;
  layout.device_channel.resize(channels);
  std::iota(layout.device_channel.begin(), layout.device_channel.end(), std::uint16_t{0});
  // Positions are distinct here (a repeat would have hit a set bit above), so no two indices
  // compare equal and the unstable sort still gives one order.
  std::sort(layout.device_channel.begin(), layout.device_channel.end(),
            [&](std::uint16_t a, std::uint16_t b) { return positions[a] < positions[b]; });
  // Names follow the sort: file channel c takes the name of device channel device_channel[c].
  for (std::size_t c = 0; c < channels; ++c) {
    layout.names[c] = names[layout.device_channel[c]];
  }
  return layout;
}

void reorder_frames(std::span<const float> in, std::span<float> out,
                    std::span<const std::uint16_t> device_channel) {
  const std::size_t channels = device_channel.size();
  if (channels == 0) return;
  // Frames are counted from the smaller span; a trailing partial frame is left untouched.
  const std::size_t frames = std::min(in.size(), out.size()) / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* from = in.data() + f * channels;
    float* to = out.data() + f * channels;
    for (std::size_t c = 0; c < channels; ++c) to[c] = from[device_channel[c]];
  }
}

}  // namespace velarion::io
