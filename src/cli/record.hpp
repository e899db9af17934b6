// `velarion record`: one take through the same take the window records with, a status line on
// a terminal and a summary at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "take/take.hpp"

namespace velarion::cli {

struct RecordOptions {
  std::optional<std::string> source;  // exact id, else text in the name
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> channels;
  std::string output = take::kDefaultOutputPath;
  std::optional<double> duration_seconds;
  // Written as numbered segments of this length or size.
  io::SplitEvery split{};
  bool quiet = false;
};

// Where a take's messages go, and what it records from.
struct RecordContext {
  std::ostream& out;  // the summary
  std::ostream& err;  // the status line, errors and candidates
  backend::BackendFactory factory;
  // Show the refreshed status line (standard error is a terminal and --quiet was not given).
  bool status_line = false;
};

// Exit status: 0 when the take ran to its end or a signal stopped it, 1 when recording failed
// or the source was lost, 2 when the options name no single source or a format it lacks.
int run_record(const RecordOptions& options, const RecordContext& context);

// What the status line shows at one moment.
struct StatusSnapshot {
  double elapsed_seconds = 0.0;
  std::optional<std::uint64_t> file_bytes;  // none while the file cannot be read
  std::vector<float> peaks;                 // per channel, linear, since the last line
  std::uint64_t dropped_samples = 0;
  std::optional<std::uint64_t> lost_frames;  // none where the stream does not count them
  std::uint64_t gaps = 0;
  std::uint32_t sample_rate = 0;
};

// "00:01:23.4  12.3 MB  peak -6.0 -12.5 dBFS  dropped 0  lost 0.00 s (0 gaps)"
std::string format_status_line(const StatusSnapshot& snapshot);

// A peak as "-6.0" dBFS; "-inf" for silence.
std::string format_dbfs(float peak);

// What one finished take left behind.
struct TakeReport {
  std::string path;  // full path
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t bytes = 0;
  bool rf64 = false;
  std::optional<std::string> fault;  // why the take ended before it was asked to
  std::uint64_t lost_frames = 0;
  std::uint64_t gaps = 0;
  std::uint64_t dropped_samples = 0;
  bool missing = false;                 // the file is no longer where it was written
  std::optional<std::string> loudness;  // "-23.0 LUFS, -1.2 dBTP"
  // The output is a device, a pipe or standard output, written straight through.
  bool stream_output = false;
  // A split take's segments in order, full paths (empty or one: not split).
  std::vector<std::string> files;
  std::uint64_t markers = 0;
  std::vector<std::string> label_files;
};

// "Saved /full/path.wav: 3.000 s, 48000 Hz, 2 ch, 1.2 MB"; for a device, a pipe or standard
// output "Wrote standard output: 3.000 s, 48000 Hz, 2 ch, 1.2 MB". A split take: "Saved 3
// segments, /dir/take-001.wav, take-002.wav, take-003.wav: 25.000 s, …". Markers follow:
// ", 2 markers (take.labels.txt)".
std::string format_summary(const TakeReport& take);

// What the summary and the exit status say about a finished take.
TakeReport take_report(const take::TakeOutcome& outcome);

}  // namespace velarion::cli
