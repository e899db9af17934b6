// The take: one recording from its specification to its outcome. It owns the ring, the
// statistics, the worker and the file's identity; the window and the command line are two
// clients of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "dsp/loudness.hpp"
#include "io/worker.hpp"

namespace velarion::take {

inline constexpr const char* kDefaultOutputPath = "recorded_rf64_auto.wav";
// The format a source that lists no rates or channel counts is recorded at.
inline constexpr std::uint32_t kFallbackSampleRate = 48000;
inline constexpr std::uint16_t kFallbackChannels = 2;

// What a take records from, where it writes and what it measures.
struct TakeSpec {
  backend::BackendChoice backend = backend::BackendChoice::default_choice();
  // The sources the take records, the first setting the take's clock. One today.
  std::vector<backend::AudioDeviceInfo> sources;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // The path as asked for: a relative one may go to the recordings folder, and a taken name
  // gets the next free number (Take::path tells the name used).
  std::string output;
  io::AnalysisSettings analysis;
  // Exactly this many frames, after which the take ends by itself.
  std::optional<std::uint64_t> frame_limit;
  // Written as contiguous numbered segments ("take-001.wav", …) of this length or size.
  io::SplitEvery split{};
};

// How a take ended.
enum class TakeEnd {
  Stopped,       // the client stopped it, and the file was finalized
  ReachedLimit,  // it wrote its frame limit and ended by itself
  StreamEnded,   // the source's stream ended on its own (TakeOutcome::cause says why)
  WriteFailed,   // writing failed part-way (a full disk, TakeOutcome::error); the file was
                 // finalized with what reached it
  WorkerFailed,  // writing or finalizing failed (TakeOutcome::error); the file keeps what it got
  StopFailed,    // stopping the stream failed (TakeOutcome::error); the file was finalized
};

// What a finished take left behind.
struct TakeOutcome {
  TakeEnd end = TakeEnd::Stopped;
  // The stream's own words when it ended on its own; may come with any `end`.
  std::optional<std::string> cause;
  // The failure's text for WorkerFailed and StopFailed.
  std::optional<std::string> error;
  std::string path;  // as absolute as it could be made
  backend::BackendChoice backend = backend::BackendChoice::default_choice();
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;  // frames in the file
  std::uint64_t bytes = 0;   // the file's length
  bool rf64 = false;
  // Whether frames and bytes are known: a file on disk, or what the worker wrote into a stream.
  bool length_known = false;
  // Written to a device, a pipe or standard output: a stream, not a file that stays.
  bool stream = false;
  std::uint64_t dropped_samples = 0;
  std::uint64_t lost_frames = 0;  // before the ring, at the take's rate
  std::uint64_t gaps = 0;
  std::uint64_t overflows = 0;
  // The file was deleted, or another file put in its place, during the take.
  bool missing = false;
  bool replaced = false;
  // The take's final loudness, when it was measured.
  std::optional<dsp::LoudnessReading> loudness;
  // Every file of the take in order, absolute: the one file, or the segments of a split take.
  std::vector<std::string> files;
  // The markers made during the take, and the label files that keep them beside the files.
  std::vector<io::TakeMarker> markers;
  std::vector<std::string> label_files;
  // Why a label file could not be written, if one could not (the cue chunks still hold them).
  std::optional<std::string> label_error;
};

// One running take. Moving it keeps it running; destroying it stops and finalizes it.
class Take {
 public:
  using Clock = std::chrono::steady_clock;
  // How often poll asks the backend whether the source is still listed.
  static constexpr auto kSourceCheckInterval = std::chrono::seconds(1);

  // Creates the file, then starts the stream: no stream without a file to write it to. The
  // backend must outlive the take. `cells` are the display cells the worker publishes to (the
  // window's; fresh ones otherwise); the take gives the worker its own stop flag. The error
  // says why it could not start; the file of a failed start is removed when nothing was written.
  static std::expected<Take, std::string> start(TakeSpec spec, backend::AudioBackend& backend,
                                                io::WorkerShared cells = io::make_worker_shared());

  Take(Take&&) noexcept;
  Take& operator=(Take&&) noexcept;
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;
  ~Take();

  // Whether and why the take ended on its own: the stream ended, the source left the list
  // (checked at most every kSourceCheckInterval), the frame limit was reached, or the worker
  // failed (WriteFailed when it still saved what reached the file). Nothing while it goes on.
  std::optional<TakeEnd> poll(Clock::time_point now = Clock::now());

  // Stops the stream, then lets the worker drain the ring and finalize the file, and returns the
  // outcome. The take is over afterwards; a second call returns the same outcome.
  TakeOutcome stop();

  const TakeSpec& spec() const;
  // The name the file got.
  const std::string& path() const;
  // The take's live statistics (the capture callback's cells).
  const backend::AudioStats& stats() const;
  // Samples that reached the file so far, in frames, and the file's length so far.
  std::uint64_t frames_written() const;
  std::uint64_t bytes_written() const;
  // Per channel, the highest sample magnitude written since the previous call (every sample
  // counts), linear.
  std::vector<float> take_channel_peaks();

  // Adds a marker: by default "Marker N" at the frame captured now (or at `made_at`, when the
  // request came earlier, such as a signal's arrival); with `take_frame`, at that frame of the
  // take, counted from its first (so a gap can be marked where it began). It goes into the
  // file it falls in, and into that file's label file at once.
  void add_marker(std::string name = {}, std::optional<std::uint64_t> take_frame = std::nullopt,
                  std::optional<Clock::time_point> made_at = std::nullopt);
  // The markers placed so far, in the order they were made.
  std::vector<io::TakeMarker> markers() const;
  // The take's files so far; all but the last are finalized.
  std::vector<io::SegmentFile> files() const;

 private:
  struct Running;
  explicit Take(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace velarion::take
