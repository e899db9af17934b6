// A whole sound file measured in one pass: levels, true peak, third-octave bands, loudness,
// digital silence and markers. Read with libsndfile, so files any program wrote are measured.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "io/file_markers.hpp"

namespace velarion::io {

struct ChannelFigures {
  std::string name;        // "L", "R" for a stereo pair, else "1", "2", ...
  double peak = 0.0;       // highest |x|, linear
  double rms = 0.0;        // linear, DC included
  double dc_offset = 0.0;  // the mean
  std::uint64_t clipped = 0;
  // NaN or infinite samples (float files); measured as silence (NaN) or full scale (infinities).
  std::uint64_t non_finite = 0;
  double true_peak = 0.0;  // linear
  // The third-octave bands' mean squares (linear), Z- and A-weighted, one per band.
  std::vector<double> band_power_z;
  std::vector<double> band_power_a;
};

// A stretch of digital silence: every channel exactly zero from `start` to `end` (frames,
// end exclusive).
struct Silence {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Loudness after EBU R128; a level below the absolute gate or never reached (a file shorter
// than the 400 ms or 3 s window) is missing.
struct FileLoudness {
  std::optional<double> integrated_lufs;
  std::optional<double> range_lu;
  std::optional<double> max_momentary_lufs;
  std::optional<double> max_short_term_lufs;
  std::optional<double> true_peak_dbtp;
};

struct FileAnalysis {
  std::string path;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string container;  // "WAV", "WAV (extensible)", "RF64", or what libsndfile calls it
  std::string encoding;   // "16-bit PCM", "32-bit float", ...
  // A sample counts as clipped when its magnitude reaches this: 1.0 for float files; for
  // integer PCM the largest code's (32767/32768 for 16 bits), so 32767, -32767 and -32768 count:
  // converters clip to either negative code.
  double clip_level = 1.0;
  std::vector<double> band_centre_hz;        // nominal third-octave centres, 20 Hz ... 20 kHz
  std::vector<double> band_exact_centre_hz;  // 1000 * 10^(x/10)
  std::vector<ChannelFigures> per_channel;
  // Missing when the rate is below what loudness is measured at.
  std::optional<FileLoudness> loudness;
  std::optional<std::string> loudness_note;
  std::vector<Silence> silences;
  std::vector<FileMarker> markers;
  std::optional<std::string> markers_note;  // why the markers could not be read
};

// Silence shorter than this is not reported: only dropouts and gaps, not the zero crossings
// and short fades every file has.
inline constexpr double kMinSilenceSeconds = 0.5;

// Reads the whole file once. An error names what failed (the file cannot be opened, is not a
// sound file libsndfile knows, or a read fails) without the path; the caller adds it.
std::expected<FileAnalysis, std::string> analyze_file(const std::string& path);

}  // namespace velarion::io
