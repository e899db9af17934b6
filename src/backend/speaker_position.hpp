// Which speaker a device channel feeds, read from the name its library gives the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velarion::backend {

// The speaker positions a WAV file's channel mask can name. Each value is its bit's index in
// the mask, so their order is also the order a file with a mask holds its channels in.
// PulseAudio's "rear" positions are the file's "back" ones; "side" is side.
enum class SpeakerPosition : std::uint8_t {
  FrontLeft = 0,
  FrontRight,
  FrontCenter,
  LowFrequency,
  BackLeft,
  BackRight,
  FrontLeftOfCenter,
  FrontRightOfCenter,
  BackCenter,
  SideLeft,
  SideRight,
  TopCenter,
  TopFrontLeft,
  TopFrontCenter,
  TopFrontRight,
  TopBackLeft,
  TopBackCenter,
  TopBackRight,
};
inline constexpr std::size_t kSpeakerPositionCount = 18;

// The position a channel's name stands for, as libsoundio names channels ("Front Left",
// "Back Left", "LFE", "Front Left Center"), as libpulse does in words ("Rear Left",
// "Subwoofer", "Front Left-of-center", "Top Rear Center") and in its short form ("rear-left",
// "lfe", "center"), or abbreviated ("FL", "BR", "TFC"); case, spaces and dashes do not matter.
// Nothing for a name that places no speaker: mono, auxiliary channels, anything unknown.
std::optional<SpeakerPosition> speaker_position(std::string_view name);

// The position's bit in a WAV channel mask.
constexpr std::uint32_t speaker_mask_bit(SpeakerPosition position) {
  return std::uint32_t{1} << static_cast<unsigned>(position);
}

}  // namespace velarion::backend
