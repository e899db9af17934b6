// Samples that say where they belong, to show lost, repeated or shifted frames in a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velarion::testing {

// Sample `channel` of frame `frame`: frame × channels + channel, exact in float below 2^24.
float tagged_sample(std::uint64_t frame, std::uint32_t channel, std::uint32_t channels);

struct TaggedReport {
  std::uint64_t frames = 0;          // frames checked
  std::uint64_t missing_frames = 0;  // frames skipped between the first and the last
  std::string error;                 // empty when every frame is whole, in place and in order
};

// Checks interleaved tagged samples: every frame holds its channels in order, and frames come
// in strictly increasing order (gaps are counted, repeats and shifts are errors).
TaggedReport check_tagged_frames(std::span<const float> samples, std::uint32_t channels);

}  // namespace velarion::testing
