/*
 * Reads sound files through libsndfile and raw bytes through stdio, for tests that check both the
 * decoded audio and the header layout. Each reader opens its own handle, owned by a unique_ptr so
 * it is closed on every return path, and reports failure as an error string rather than throwing.
 * The little-endian and chunk-id helpers read fields out of a byte span such as one
 * read_file_bytes returns, and throw std::out_of_range when a field would run past its end.
 */
#include "wav_file.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace velarion::testing {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// info is zeroed because libsndfile expects a zero format field when opening a non-raw file for
// reading; sf_strerror(nullptr) reports the error of the failed open.
std::expected<SndfilePtr, std::string> open_for_reading(const std::string& path, SF_INFO& info) {
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::unexpected("sf_open(" + path + "): " + sf_strerror(nullptr));
  return SndfilePtr(f);
}

template <typename T>
T le_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Written as two comparisons so offset plus size cannot overflow. Example: 10 bytes, offset 8, a
  // four-byte read: 2 < 4, so it throws.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    throw std::out_of_range("little-endian read past the end of the bytes");
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Byte i lands at bits 8i, so the bytes 01 02 read as a uint16 give 0x0201.
    value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  }
  return static_cast<T>(value);
}

}  // namespace

std::expected<SoundInfo, std::string> read_sound_info(const std::string& path) {
  SF_INFO info;
  auto file = open_for_reading(path, info);
  if (!file) return std::unexpected(file.error());
  return SoundInfo{info.frames, info.samplerate, info.channels, info.format};
}

std::expected<SoundFile, std::string> read_sound_file(const std::string& path) {
  SF_INFO info;
  auto file = open_for_reading(path, info);
  if (!file) return std::unexpected(file.error());
  SoundFile out{info.frames, info.samplerate, info.channels, info.format, {}};
  // Sized as frames × channels floats, because sf_readf_float counts whole frames, not samples.
  out.samples.resize(static_cast<std::size_t>(info.frames) *
                     static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file->get(), out.samples.data(), info.frames);
  // A short read is an error here; no partial samples are returned.
  if (got != info.frames) {
    return std::unexpected("sf_readf_float(" + path + ") read " + std::to_string(got) + " of " +
                           std::to_string(info.frames) + " frames");
  }
  return out;
}

std::expected<std::vector<float>, std::string> read_sound_frames(const std::string& path,
                                                                 std::int64_t first_frame,
                                                                 std::int64_t count) {
  SF_INFO info;
  auto file = open_for_reading(path, info);
  if (!file) return std::unexpected(file.error());
  // sf_seek returns the frame it reached, so any other value means the seek failed.
  if (sf_seek(file->get(), first_frame, SEEK_SET) != first_frame) {
    return std::unexpected("sf_seek(" + path + ", " + std::to_string(first_frame) +
                           "): " + sf_strerror(file->get()));
  }
  std::vector<float> samples(static_cast<std::size_t>(count) *
                             static_cast<std::size_t>(info.channels));
  // Fewer frames than `count` is not an error: the vector shrinks to the frames read, so a request
  // running past the end gives a shorter result.
  const sf_count_t got = sf_readf_float(file->get(), samples.data(), count);
  if (got < 0) return std::unexpected("sf_readf_float(" + path + ") failed");
  samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return samples;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::string& path,
                                                                      std::uint64_t offset,
                                                                      std::size_t max_bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected("open " + path + ": " + std::generic_category().message(errno));
  if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    return std::unexpected("seek " + path + ": " + std::generic_category().message(errno));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  // Reads in 64 KiB pieces until max_bytes or end of file. Example: max_bytes 100000 reads 65536,
  // then 34464. A short read ends the loop, and ferror then tells a read error from the end of the
  // file.
  while (bytes.size() < max_bytes) {
    const std::size_t want = std::min(sizeof chunk, max_bytes - bytes.size());
    const std::size_t got = std::fread(chunk, 1, want, f.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < want) break;
  }
  if (std::ferror(f.get())) return std::unexpected("read " + path + " failed");
  return bytes;
}

std::uint16_t le_u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return le_at<std::uint16_t>(bytes, offset);
}
std::uint32_t le_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return le_at<std::uint32_t>(bytes, offset);
}
std::uint64_t le_u64(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return le_at<std::uint64_t>(bytes, offset);
}

std::string fourcc_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The same overflow-safe bound as le_at, for a four-byte id; the bytes are copied as they are,
  // without checking them.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    throw std::out_of_range("chunk id read past the end of the bytes");
  }
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), 4);
}

}  // namespace velarion::testing
