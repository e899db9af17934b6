// The files one take is written into: numbered segments when it is split, and the markers made
// during it, shared between the worker and whoever asks for markers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::io {

// When a take starts its next segment: never, after a time or after a file size.
struct SplitEvery {
  enum class Kind : std::uint8_t { Off, Milliseconds, Bytes };
  Kind kind = Kind::Off;
  std::uint64_t amount = 0;  // milliseconds or bytes

  bool operator==(const SplitEvery&) const = default;
};

// Frames per segment for a format; 0 when the take is not split. A size limit counts the
// header (wav_header_bytes), and a segment holds at least one frame.
std::uint64_t segment_frames(SplitEvery split, std::uint32_t sample_rate, std::uint16_t channels);

// The file of segment `index` (from 1) of a take at `base`: "take.wav" → "take-001.wav".
std::string segment_path(std::string_view base, std::uint64_t index);

// A marker someone asked for: at the frame captured when it was asked for (the worker works it
// out), or at a frame of the take given by the caller.
struct MarkerRequest {
  std::string name;  // empty: "Marker N", numbered in order
  std::optional<std::uint64_t> take_frame;
  std::chrono::steady_clock::time_point made_at;
};

// A marker the worker placed.
struct TakeMarker {
  std::string name;
  std::uint64_t take_frame = 0;  // from the take's first frame
  std::size_t segment = 0;       // index into TakeFilesShared::segments
  std::uint64_t frame = 0;       // from the segment's first frame
  double seconds = 0.0;          // take_frame at the take's rate
};

// One file of the take.
struct SegmentFile {
  std::string path;
  bool finalized = false;
  bool rf64 = false;
  std::string label_path = {};  // the label file beside it, once a marker fell into it
};

struct TakeFilesShared {
  std::mutex mutex;
  // Under mutex: what was asked for and not yet placed; what was placed; the files so far.
  std::vector<MarkerRequest> requests;
  std::vector<TakeMarker> markers;
  std::vector<SegmentFile> segments;
  // The first label file error, if any: the take goes on without the crash copy.
  std::string label_error;
  // Raised with each request, so the worker looks at the requests only when there are new ones.
  std::atomic<std::uint64_t> requested = 0;
};
using TakeFilesCell = std::shared_ptr<TakeFilesShared>;

// Asks the cell's worker for a marker (see MarkerRequest); any thread. The worker places it at
// its next pass; WorkerHandle::request_marker also wakes it.
// `made_at`: when it was asked for, if earlier than now (a signal's arrival).
void request_marker(TakeFilesShared& files, std::string name = {},
                    std::optional<std::uint64_t> take_frame = std::nullopt,
                    std::optional<std::chrono::steady_clock::time_point> made_at = std::nullopt);

}  // namespace velarion::io
