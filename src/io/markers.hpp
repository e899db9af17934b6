// Markers of a take: the cue and label chunks that follow a finalized file's data, and the label
// file that keeps them safe until then.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::io {

// A named moment in one file, at a frame counted from the file's first.
struct Marker {
  std::uint64_t frame = 0;
  std::string name;

  bool operator==(const Marker&) const = default;
};

// The chunks a finalized file carries after its data: a "cue " chunk with one point per marker
// (ids 1, 2, … in the given order, positions in frames) and a LIST/adtl chunk with each point's
// "labl" name. Empty for no markers. Positions past what the 32-bit fields hold are clamped.
std::vector<std::uint8_t> marker_chunks(std::span<const Marker> markers);

// One line of the label-track text format: start and end in seconds (both the marker's time)
// and the name, tab-separated, newline-terminated. Tabs and line breaks in the name become
// spaces, so a line always reads back as one label.
std::string label_line(const Marker& marker, std::uint32_t sample_rate);

// The label file that goes beside a take: "take.wav" → "take.labels.txt".
std::string label_file_path(std::string_view take_path);

// A take's label file, created with its first marker and written through at once: every line is
// on the disk before add() returns, so a crash keeps every marker made so far. It stays after
// the take is finalized. Never written over: a taken name gets a number.
class LabelFile {
 public:
  LabelFile(std::string take_path, std::uint32_t sample_rate);
  LabelFile(LabelFile&& other) noexcept;
  LabelFile& operator=(LabelFile&& other) noexcept;
  LabelFile(const LabelFile&) = delete;
  LabelFile& operator=(const LabelFile&) = delete;
  ~LabelFile();

  // Appends the marker's line and makes it durable; creates the file the first time.
  std::expected<void, std::string> add(const Marker& marker);
  // The file's name once created; empty before the first marker.
  const std::string& path() const { return path_; }

 private:
  std::string take_path_;
  std::string path_;
  std::uint32_t sample_rate_ = 0;
  int fd_ = -1;
};

}  // namespace velarion::io
