#include "io/file_markers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <span>

namespace velarion::io {

namespace {

std::uint32_t u32(std::span<const char> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::uint64_t u64(std::span<const char> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) |
         (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

bool is(std::span<const char> b, std::size_t at, const char (&id)[5]) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, id, 4) == 0;
}

// cue  chunk: a count, then 24 bytes a point (id, position, chunk id, chunk start, block start,
// sample offset).
std::vector<FileMarker> parse_cue(std::span<const char> body) {
  std::vector<FileMarker> markers;
  if (body.size() < 4) return markers;
  const std::uint32_t count = u32(body, 0);
  for (std::uint32_t i = 0; i < count && 4 + (i + 1) * std::size_t{24} <= body.size(); ++i) {
    const std::size_t at = 4 + i * std::size_t{24};
    markers.push_back({u32(body, at), u32(body, at + 20), ""});
  }
  return markers;
}

// LIST/adtl: sub-chunks; labl holds a cue id and a NUL-terminated text.
void parse_labels(std::span<const char> body, std::map<std::uint32_t, std::string>& labels) {
  if (!is(body, 0, "adtl")) return;
  std::size_t at = 4;
  while (at + 8 <= body.size()) {
    const std::uint32_t size = u32(body, at + 4);
    if (size > body.size() - at - 8) break;
    if (is(body, at, "labl") && size >= 4) {
      const std::span<const char> text = body.subspan(at + 12, size - 4);
      const auto end = std::find(text.begin(), text.end(), '\0');
      labels[u32(body, at + 8)] = std::string(text.begin(), end);
    }
    at += 8 + size + (size & 1U);
  }
}

}  // namespace

std::expected<std::vector<FileMarker>, std::string> read_file_markers(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open the file");
  file.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  std::array<char, 12> head{};
  if (!file.read(head.data(), head.size())) return std::unexpected("not a RIFF or RF64 file");
  const bool rf64 = is(head, 0, "RF64");
  if ((!rf64 && !is(head, 0, "RIFF")) || !is(head, 8, "WAVE")) {
    return std::unexpected("not a RIFF or RF64 WAVE file");
  }

  std::vector<FileMarker> markers;
  bool have_cue = false;
  std::map<std::uint32_t, std::string> labels;
  std::uint64_t data_size_64 = 0;
  std::uint64_t at = 12;
  while (at + 8 <= length) {
    std::array<char, 8> chunk{};
    file.seekg(static_cast<std::streamoff>(at));
    if (!file.read(chunk.data(), chunk.size())) break;
    std::uint64_t size = u32(chunk, 4);
    // RF64: the data chunk's size (and any other that outgrew 32 bits) is in ds64.
    if (rf64 && size == 0xFFFFFFFFu && is(chunk, 0, "data")) size = data_size_64;
    if (size > length - at - 8) {
      // The data chunk of a take cut short (or still being written) may claim more than the
      // file holds; markers come before or after it, and after it nothing can be found.
      if (is(chunk, 0, "data")) break;
      return std::unexpected("a chunk runs past the end of the file");
    }
    const bool wanted = is(chunk, 0, "cue ") || is(chunk, 0, "LIST") || is(chunk, 0, "ds64");
    if (wanted) {
      std::vector<char> body(static_cast<std::size_t>(size));
      if (!file.read(body.data(), static_cast<std::streamsize>(body.size()))) break;
      if (is(chunk, 0, "ds64") && body.size() >= 16) {
        data_size_64 = u64(body, 8);
      } else if (is(chunk, 0, "cue ")) {
        markers = parse_cue(body);
        have_cue = true;
      } else if (is(chunk, 0, "LIST")) {
        parse_labels(body, labels);
      }
    }
    at += 8 + size + (size & 1U);
  }
  if (!have_cue) return std::vector<FileMarker>{};
  for (FileMarker& marker : markers) {
    if (const auto label = labels.find(marker.id); label != labels.end()) {
      marker.label = label->second;
    }
  }
  std::stable_sort(markers.begin(), markers.end(),
                   [](const FileMarker& a, const FileMarker& b) { return a.frame < b.frame; });
  return markers;
}

}  // namespace velarion::io
