/*
 * Makes and checks samples whose value encodes their frame and channel, so a sample read back from
 * a file shows where it came from. check_tagged_frames recovers each frame's number from its
 * channel 0 sample, compares the other channels with tagged_sample, and keeps the previous frame
 * to count gaps and reject repeats or reversals. It stops at the first error, with `frames`
 * counting the frames that passed.
 */
#include "tagged_frames.hpp"

namespace velarion::testing {

float tagged_sample(std::uint64_t frame, std::uint32_t channel, std::uint32_t channels) {
  // Example: with 2 channels, frame 3 channel 1 gives 3 × 2 + 1 = 7.
  return static_cast<float>(frame * channels + channel);
}

TaggedReport check_tagged_frames(std::span<const float> samples, std::uint32_t channels) {
  TaggedReport report;
  if (channels == 0 || samples.size() % channels != 0) {
    report.error = "the samples are not whole frames";
    return report;
  }
  bool first = true;
  std::uint64_t previous = 0;
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    const auto base = static_cast<std::uint64_t>(samples[at]);
    // Channel 0 must be a non-negative whole multiple of channels: with 2 channels, 6 gives frame
    // 3, while 7 or 6.5 is rejected.
    if (samples[at] < 0.0F || static_cast<float>(base) != samples[at] || base % channels != 0) {
      report.error = "frame " + std::to_string(report.frames) + " starts with sample " +
                     std::to_string(samples[at]) + ", which belongs to no channel 0";
      return report;
    }
    const std::uint64_t frame = base / channels;
    for (std::uint32_t c = 1; c < channels; ++c) {
      if (samples[at + c] != tagged_sample(frame, c, channels)) {
        report.error = "frame " + std::to_string(frame) + ": channel " + std::to_string(c) +
                       " holds " + std::to_string(samples[at + c]);
        return report;
      }
    }
    if (!first && frame <= previous) {
      report.error =
          "frame " + std::to_string(frame) + " follows frame " + std::to_string(previous);
      return report;
    }
    // Example: frame 4 after frame 1 adds 2 missing frames.
    if (!first) report.missing_frames += frame - previous - 1;
    first = false;
    previous = frame;
    ++report.frames;
  }
  return report;
}

}  // namespace velarion::testing
