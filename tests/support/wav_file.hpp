#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velarion::testing {

// What libsndfile reports about a sound file, without its samples.
struct SoundInfo {
  std::int64_t frames = 0;
  int sample_rate = 0;
  int channels = 0;
  int format = 0;  // SF_FORMAT_* bits: major format | subtype
};

// A whole sound file as libsndfile decodes it: interleaved float samples.
struct SoundFile {
  std::int64_t frames = 0;
  int sample_rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;
};

// Opens `path` with libsndfile and reports its header; no samples are read.
std::expected<SoundInfo, std::string> read_sound_info(const std::string& path);

// Reads every frame of `path` through libsndfile (sf_readf_float, no normalisation).
std::expected<SoundFile, std::string> read_sound_file(const std::string& path);

// Seeks to `first_frame` and reads up to `count` frames; fewer come back at the end of the file.
std::expected<std::vector<float>, std::string> read_sound_frames(const std::string& path,
                                                                 std::int64_t first_frame,
                                                                 std::int64_t count);

// Raw bytes of a file: all of it, or at most `max_bytes` from `offset`.
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::string& path, std::uint64_t offset = 0, std::size_t max_bytes = SIZE_MAX);

// Little-endian integers at a byte offset; the offset must leave room for the value.
std::uint16_t le_u16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t le_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t le_u64(std::span<const std::uint8_t> bytes, std::size_t offset);
// The four ASCII bytes at `offset` as a string (chunk ids such as "RIFF").
std::string fourcc_at(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace velarion::testing
