// What became of a take, and the words the window uses for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velarion::app {

struct TakeSummary {
  std::string path;  // as absolute as it could be made
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t bytes = 0;  // the file's size
  bool rf64 = false;
  // Whether the length is known (a regular file whose size tells it, or the frames the worker
  // counted into a stream).
  bool length_known = false;
  // Written to a pipe, a device or standard output: a stream, not a file that stays.
  bool stream = false;
  // The cause, when the stream ended on its own rather than by Stop.
  std::optional<std::string> fault;
  std::uint64_t lost_frames = 0;  // before the ring, at the stream's rate
  std::uint64_t gaps = 0;
  std::uint64_t overflows = 0;
  std::uint64_t dropped_samples = 0;
  // The file was deleted, or another file put in its place, during the take.
  bool missing = false;
  bool replaced = false;
  // Integrated loudness and true peak, "-23.0 LUFS, -1.2 dBTP", when the take was measured.
  std::optional<std::string> loudness;

  double seconds() const {
    return sample_rate == 0 ? 0.0 : static_cast<double>(frames) / sample_rate;
  }
};

// "5.6 s"; "1 min 5.0 s" from a minute on; "2 h 3 min 5 s" from an hour on.
std::string format_duration(double seconds);
// "4.8 MB" (decimal units: B, kB, MB, GB).
std::string format_size(std::uint64_t bytes);
// "4.66 s (1 gap)", or with overflows the library reported: "0.00 s (2 overflows)".
std::string format_losses(std::uint64_t lost_frames, std::uint64_t gaps, std::uint64_t overflows,
                          std::uint32_t sample_rate);
// "Last take: /path.wav — 12.4 s, 48000 Hz, 2 ch, 4.8 MB, -23.0 LUFS, -1.2 dBTP".
std::string last_take_line(const TakeSummary& take);
// The status after a take that ended with a finalized file (or a file lost on the way):
// "Stopped. Saved WAV file." or "Recording stopped: <fault>. Saved WAV file, 5.6 s.", followed by
// what the user must know ("No audio arrived from the source.", the gaps).
std::string stopped_status(const TakeSummary& take);

}  // namespace velarion::app
