// `velarion analyze FILE [--json]`: a sound file's levels, bands, loudness, silences and markers,
// as a short report or as one JSON document.
#pragma once

#include <ostream>
#include <string>

#include "io/file_analysis.hpp"

namespace velarion::cli {

// Exit status: 0 measured, 1 when the file cannot be read (one line on `err` naming the file).
int run_analyze(const std::string& path, bool json, std::ostream& out, std::ostream& err);

// The report a person reads.
std::string format_analysis_text(const io::FileAnalysis& analysis);

// The same figures with stable keys (README lists them); levels that do not exist (silence, a
// loudness below the gate) are null.
std::string format_analysis_json(const io::FileAnalysis& analysis);

// A place or length in a file: "1:02:03.250", "2:03.250" or "3.250 s".
std::string format_position(double seconds);

}  // namespace velarion::cli
