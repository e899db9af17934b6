// The words a take's outcome is told in: the window's status and last-take line, and the
// command line's error, from the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "take/take.hpp"

namespace velarion::take {

// Seconds the take's frames last.
double seconds(const TakeOutcome& take);
// "-23.0 LUFS, -1.2 dBTP", when the take was measured.
std::optional<std::string> loudness_text(const TakeOutcome& take);
// "5.6 s"; "1 min 5.0 s" from a minute on; "2 h 3 min 5 s" from an hour on.
std::string format_duration(double seconds);
// "4.8 MB" (decimal units: B, kB, MB, GB).
std::string format_size(std::uint64_t bytes);
// "4.66 s (1 gap)", or with overflows the library reported: "0.00 s (2 overflows)".
std::string format_losses(std::uint64_t lost_frames, std::uint64_t gaps, std::uint64_t overflows,
                          std::uint32_t sample_rate);
// The take's file, or for a split take "3 segments, /dir/take-001.wav, take-002.wav, take-003.wav".
std::string segment_list(const TakeOutcome& take);
// "Last take: /path.wav — 12.4 s, 48000 Hz, 2 ch, 4.8 MB, -23.0 LUFS, -1.2 dBTP".
std::string last_take_line(const TakeOutcome& take);
// The status after a take that ended with a finalized file (or a file lost on the way):
// "Stopped. Saved WAV file." or "Recording stopped: <fault>. Saved WAV file, 5.6 s.", followed by
// what the user must know ("No audio arrived from the source.", the gaps).
std::string stopped_status(const TakeOutcome& take);
// The status for any outcome: "Stop failed: ...", "Worker finalize failed: ...", else
// stopped_status.
std::string status_text(const TakeOutcome& take);
// Whether the take's file was saved as asked: stopped or at its limit, and still there.
bool saved(const TakeOutcome& take);

}  // namespace velarion::take
