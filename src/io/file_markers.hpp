// The markers of a WAV or RF64 file: its `cue ` points and their `labl` names, read from the
// file's own chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velarion::io {

struct FileMarker {
  std::uint32_t id = 0;
  std::uint64_t frame = 0;  // the cue point's sample offset: frames from the data's start
  std::string label;        // its labl text ("" without one)
  bool operator==(const FileMarker&) const = default;
};

// Walks the RIFF or RF64 file's top-level chunks (RF64 sizes from its ds64 chunk) for a `cue `
// chunk and the `labl` entries of a LIST/adtl chunk, and returns the cue points in the order of
// their positions. A file without a `cue ` chunk has no markers; a file that is not RIFF/RF64
// WAVE, or whose chunks run past its end, is an error.
std::expected<std::vector<FileMarker>, std::string> read_file_markers(const std::string& path);

}  // namespace velarion::io
