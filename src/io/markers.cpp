/*
 * Writes a take's markers in two forms: as RIFF "cue " and LIST/adtl chunk bytes, little-endian
 * with even-padded sub-chunks, and as lines of label-track text. LabelFile creates its text file
 * next to the take on the first add(), never over an existing file, then appends and syncs each
 * marker's line. Marker ids are the 1-based positions in the given list, which is how each labl
 * entry refers to its cue point.
 */
#include "io/markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "io/rf64_writer.hpp"

namespace velarion::io {

namespace {

constexpr std::uint32_t kCuePointBytes = 24;
// How many numbered names a label file tries before it gives up.
constexpr std::uint32_t kMaxNumberedLabelFiles = 1'000;

// Least significant byte first, as RIFF chunks store numbers.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// For example, frame 5,000,000,000 becomes 4,294,967,295.
std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFF));
}

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Loops over short writes and retries after EINTR. A write that accepts nothing is an error, so
// the loop cannot spin forever.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> marker_chunks(std::span<const Marker> markers) {
  std::vector<std::uint8_t> out;
  if (markers.empty()) return out;
  out.reserve(12 + kCuePointBytes * markers.size() + 12 + 16 * markers.size());
  const auto count = static_cast<std::uint32_t>(markers.size());
  put_tag(out, "cue ");
  // The count field plus one point per marker; three markers give 76.
  put_u32(out, 4 + kCuePointBytes * count);
  put_u32(out, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t frame = clamp_u32(markers[i].frame);
    put_u32(out, i + 1);  // the point's id, which its label names
    put_u32(out, frame);  // position in play order: there is no playlist, so the frame
    put_tag(out, "data");
    put_u32(out, 0);  // chunk start: the one data chunk
    put_u32(out, 0);  // block start: uncompressed
    put_u32(out, frame);
  }

  std::vector<std::uint8_t> list;
  put_tag(list, "adtl");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string& name = markers[i].name;
    // Counts the id, the name and its NUL. "Chorus" gives 11, so one pad byte follows that the
    // size does not count. "Intro" gives 10 and needs no pad.
    const auto size = static_cast<std::uint32_t>(4 + name.size() + 1);
    put_tag(list, "labl");
    put_u32(list, size);
    put_u32(list, i + 1);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    if (size % 2 != 0) list.push_back(0);  // chunks start on even offsets
  }
  put_tag(out, "LIST");
  // Counts the "adtl" tag and every padded labl sub-chunk.
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

std::string label_line(const Marker& marker, std::uint32_t sample_rate) {
  // A rate of 0 gives time 0 instead of dividing by zero; frame 72000 at 48000 Hz gives 1.500000.
  const double seconds =
      sample_rate == 0 ? 0.0 : static_cast<double>(marker.frame) / static_cast<double>(sample_rate);
  char time[48];
  std::snprintf(time, sizeof time, "%.6f\t%.6f\t", seconds, seconds);
  std::string name = marker.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return time + name + "\n";
}

std::string label_file_path(std::string_view take_path) {
  std::filesystem::path path{std::string(take_path)};
  // A path without an extension gets the suffix appended.
  path.replace_extension(".labels.txt");
  return path.string();
}

LabelFile::LabelFile(std::string take_path, std::uint32_t sample_rate)
    : take_path_(std::move(take_path)), sample_rate_(sample_rate) {}

LabelFile::LabelFile(LabelFile&& other) noexcept
    : take_path_(std::move(other.take_path_)),
      path_(std::move(other.path_)),
      sample_rate_(other.sample_rate_),
      fd_(std::exchange(other.fd_, -1)) {}

LabelFile& LabelFile::operator=(LabelFile&& other) noexcept {
  if (this != &other) {
    // Closes its own descriptor before taking the other's. The other is left with -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    take_path_ = std::move(other.take_path_);
    path_ = std::move(other.path_);
    sample_rate_ = other.sample_rate_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LabelFile::~LabelFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LabelFile::add(const Marker& marker) {
  if (fd_ < 0) {
    const std::string wanted = label_file_path(take_path_);
    // Attempts 0 through 1000 are made, each name coming from numbered_take_path. O_EXCL makes a
    // taken name fail with EEXIST, so no existing file is written over.
    for (std::uint32_t attempt = 0; fd_ < 0; ++attempt) {
      if (attempt > kMaxNumberedLabelFiles) {
        return std::unexpected("label file: no free name beside " + wanted);
      }
      const std::string name = numbered_take_path(wanted, attempt);
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = name;
        break;
      }
      // Any error other than a taken name ends the search at once.
      if (errno != EEXIST) return std::unexpected("label file: " + errno_text(errno));
    }
  }
  if (auto r = write_all(fd_, label_line(marker, sample_rate_)); !r) {
    return std::unexpected("label file: " + r.error());
  }
#ifdef __APPLE__
  const int synced = ::fsync(fd_);
#else
  const int synced = ::fdatasync(fd_);
#endif
  // EINVAL and EROFS mean this file cannot be synced, so they are let through as success. Any
  // other failure is reported, even though the line was already written.
  if (synced != 0 && errno != EINVAL && errno != EROFS) {
    return std::unexpected("label file: " + errno_text(errno));
  }
  return {};
}

}  // namespace velarion::io
