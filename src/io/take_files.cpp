/*
 * Works out how many frames fit in one segment of a split take, names each numbered segment file,
 * and queues marker requests for the worker. Requests go into the shared vector under the mutex,
 * and the count is raised only afterwards.
 */
#include "io/take_files.hpp"

#include "io/rf64_writer.hpp"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "io/rf64_writer.hpp"

namespace velarion::io {

std::uint64_t segment_frames(SplitEvery split, std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t frame_bytes = std::uint64_t{4} * (channels == 0 ? 1 : channels);
  switch (split.kind) {
    case SplitEvery::Kind::Off:
      return 0;
    case SplitEvery::Kind::Milliseconds:
      // A product under 1000 still gives 1 frame, since amount times rate is truncated after
      // dividing by 1000. For example, 1000 ms at 48000 Hz gives 48000 frames.
      return split.amount == 0 ? 0 : std::max<std::uint64_t>(1, split.amount * sample_rate / 1000);
    case SplitEvery::Kind::Bytes:
      if (split.amount == 0) return 0;
      // A size limit pays for the header first. The remaining bytes are divided by 4 bytes per
      // sample per channel, so stereo uses 8.
      return split.amount <= wav_header_bytes(channels) + frame_bytes
                 ? 1
                 : (split.amount - wav_header_bytes(channels)) / frame_bytes;
  }
  return 0;
}

std::string segment_path(std::string_view base, std::uint64_t index) {
  const std::filesystem::path path{std::string(base)};
  char number[24];
  // A zero-padded suffix of at least three digits: index 7 gives "-007", and 1234 gives "-1234".
  std::snprintf(number, sizeof number, "-%03llu", static_cast<unsigned long long>(index));
  std::filesystem::path name = path.stem();
  name += number;
  name += path.extension();
  return (path.parent_path() / name).string();
}

void request_marker(TakeFilesShared& files, std::string name,
                    std::optional<std::uint64_t> take_frame,
                    std::optional<std::chrono::steady_clock::time_point> made_at) {
  const auto now = made_at.value_or(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(files.mutex);
    files.requests.push_back(MarkerRequest{std::move(name), take_frame, now});
  }
  // Raised after the lock is released, so a worker that sees the new count finds the request
  // already in the vector.
  files.requested.fetch_add(1, std::memory_order_release);
}

}  // namespace velarion::io
