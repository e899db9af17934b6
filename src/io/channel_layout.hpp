// The order a take's file holds its channels in and the speaker mask its header names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velarion::io {

// How a take's channels go from the device into the file.
struct ChannelLayout {
  // The header's speaker mask (WAVE_FORMAT_EXTENSIBLE's dwChannelMask); 0 names no speakers.
  std::uint32_t channel_mask = 0;
  // File channel i is device channel device_channel[i]; empty: the device's own order.
  std::vector<std::uint16_t> device_channel;
  // The channels' names in the file's order (see dsp::channel_names).
  std::vector<std::string> names;

  // Whether frames must be rearranged on their way into the file.
  bool reorders() const;

  bool operator==(const ChannelLayout&) const = default;
};

// The file layout for `channels` channels whose device names are `device_names` (one per
// channel, in the device's order; any other count names nothing). With more than two channels,
// each naming a speaker (backend::speaker_position) and no speaker twice, the mask names them
// and the file holds them in the mask's order (front-left, front-right, front-center, LFE,
// back-left, back-right, ...). Otherwise (an unknown or repeated position, one or two
// channels) the mask is 0 and the device's order is kept.
ChannelLayout file_channel_layout(std::uint16_t channels,
                                  std::span<const std::string> device_names = {});

// Whether `device_channel` rearranges frames of `channels` channels: it holds each of 0 to
// channels-1 once, not in that order.
bool rearranges_channels(std::span<const std::uint16_t> device_channel, std::uint16_t channels);

// Rearranges whole interleaved frames of `in` into `out` (the same size): file channel c of each
// frame is device channel device_channel[c].
void reorder_frames(std::span<const float> in, std::span<float> out,
                    std::span<const std::uint16_t> device_channel);

}  // namespace velarion::io
