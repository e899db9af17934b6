/*
 * Turns an io::FileAnalysis from io::analyze_file into either a fixed-column text report or an
 * indented JSON document, and run_analyze picks one, writes it and turns a failed analysis into an
 * error line. Both formatters convert stored linear amplitudes and band powers to decibels through
 * the same helpers. A level with no logarithm therefore shows as "-inf" or "--" in text and as
 * null in JSON. Times are frame counts divided by the sample rate, and a zero rate gives zero
 * seconds. The text report caps long silence and marker lists, while the JSON lists every entry.
 */
#include "cli/analyze.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/sources.hpp"
#include "dsp/octave_bands.hpp"

namespace velarion::cli {

namespace {

using nlohmann::json;

// Amplitude ratios use 20·log10, so 0.5 gives about -6.02 dB and 1.0 gives 0. The negated
// comparison also rejects NaN along with zero and negatives, and isfinite rejects infinities, so
// each of these has no level.
std::optional<double> db_of_amplitude(double linear) {
  if (!(linear > 0.0) || !std::isfinite(linear)) return std::nullopt;
  return 20.0 * std::log10(linear);
}

// Power ratios use 10·log10, so a band power of 0.5 gives about -3.01 dB. It rejects the same
// inputs as db_of_amplitude.
std::optional<double> db_of_power(double power) {
  if (!(power > 0.0) || !std::isfinite(power)) return std::nullopt;
  return 10.0 * std::log10(power);
}

// A missing level becomes JSON null instead of dropping the key, so each key is present in every
// document.
json number_or_null(std::optional<double> value) {
  return value ? json(*value) : json(nullptr);
}

// For example, -3.0103 with 1 decimal gives "-3.0". A missing value prints the caller's
// placeholder: "--" by default, and "-inf" where the absence means silence.
std::string fixed(std::optional<double> value, int decimals, const char* missing = "--") {
  if (!value) return missing;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// Pads with spaces in front by default (right-aligned), or behind with left. Text already at or
// over the width is returned whole, so an overlong name pushes the later columns right instead of
// being cut.
std::string padded(const std::string& text, std::size_t width, bool left = false) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return left ? text + pad : pad + text;
}

double seconds(std::uint64_t frames, std::uint32_t rate) {
  return rate == 0 ? 0.0 : static_cast<double>(frames) / static_cast<double>(rate);
}

// At most this many silences and markers are listed in the text; JSON has them all.
constexpr std::size_t kListedInText = 20;

}  // namespace

// Rounding to whole milliseconds first makes every field come from one integer. For example,
// 3723.25 s becomes 3723250 ms, so h=1, m=2, s=3.25, printed "1:02:03.250". Likewise 123.25 s
// prints "2:03.250" and 3.25 s prints "3.250 s".
std::string format_position(double seconds) {
  const auto millis = static_cast<long long>(std::llround(seconds * 1000.0));
  const long long h = millis / 3'600'000;
  const long long m = (millis / 60'000) % 60;
  const double s = static_cast<double>(millis % 60'000) / 1000.0;
  char text[40];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%06.3f", h, m, s);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%lld:%06.3f", m, s);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", s);
  }
  return text;
}

// Sections come in a fixed order: header, loudness or its note, channel table, clip rule, band
// table, silences, markers. The widths given to padded match the literal column headings character
// for character (7, 12, 11, 17, 12, 10 after the indent), so changing one means changing the
// other.
std::string format_analysis_text(const io::FileAnalysis& a) {
  std::ostringstream out;
  out << printable(a.path) << "\n";
  out << "  " << a.container << ", " << a.encoding << ", " << a.sample_rate << " Hz, " << a.channels
      << (a.channels == 1 ? " channel" : " channels") << ", "
      << format_position(seconds(a.frames, a.sample_rate)) << " (" << a.frames << " frames)\n";
  // A measured loudness wins over the note. With neither, no loudness line is written.
  if (a.loudness) {
    const io::FileLoudness& l = *a.loudness;
    out << "  Loudness: integrated " << fixed(l.integrated_lufs, 1) << " LUFS, range "
        << fixed(l.range_lu, 1) << " LU, true peak " << fixed(l.true_peak_dbtp, 1, "-inf")
        << " dBTP\n            max momentary " << fixed(l.max_momentary_lufs, 1)
        << " LUFS, max short-term " << fixed(l.max_short_term_lufs, 1) << " LUFS\n";
  } else if (a.loudness_note) {
    out << "  Loudness: " << *a.loudness_note << "\n";
  }
  out << "\n  Channel   Peak dBFS   RMS dBFS   True peak dBTP   DC offset   Clipped\n";
  for (const io::ChannelFigures& c : a.per_channel) {
    char dc[32];
    // The DC offset is always signed with five decimals, e.g. "+0.00012" or "-0.00340".
    std::snprintf(dc, sizeof dc, "%+.5f", c.dc_offset);
    out << "  " << padded(printable(c.name), 7, true)
        << padded(fixed(db_of_amplitude(c.peak), 2, "-inf"), 12)
        << padded(fixed(db_of_amplitude(c.rms), 2, "-inf"), 11)
        << padded(fixed(db_of_amplitude(c.true_peak), 2, "-inf"), 17) << padded(dc, 12)
        << padded(std::to_string(c.clipped), 10) << "\n";
    if (c.non_finite > 0) {
      out << "           " << c.non_finite << " samples not finite (NaN or infinite)\n";
    }
  }
  char rule[64];
  std::snprintf(rule, sizeof rule, "%.6f", a.clip_level);
  out << "  (clipped: |sample| >= " << rule << ")\n";

  out << "\n  Third-octave bands, dB (Z / A)\n  Hz     ";
  for (const io::ChannelFigures& c : a.per_channel) out << padded(printable(c.name), 16);
  out << "\n";
  // Each band index b is used in every channel's band_power_z and band_power_a, so those vectors
  // must hold at least as many entries as band_centre_hz.
  for (std::size_t b = 0; b < a.band_centre_hz.size(); ++b) {
    out << "  " << padded(dsp::band_label(a.band_centre_hz[b]), 6, true) << " ";
    for (const io::ChannelFigures& c : a.per_channel) {
      out << padded(fixed(db_of_power(c.band_power_z[b]), 1, "-inf"), 8) << " / "
          << padded(fixed(db_of_power(c.band_power_a[b]), 1, "-inf"), 6);
    }
    out << "\n";
  }

  out << "\n  Digital silence over " << fixed(io::kMinSilenceSeconds, 1) << " s: ";
  if (a.silences.empty())
    out << "none\n";
  else
    out << a.silences.size() << "\n";
  // At most kListedInText entries are listed, then a count of the rest; for example, 23 silences
  // list 20 and print "and 3 more". The length in brackets is end minus start in frames, shown as
  // a position.
  for (std::size_t i = 0; i < a.silences.size() && i < kListedInText; ++i) {
    const io::Silence& s = a.silences[i];
    out << "    " << format_position(seconds(s.start, a.sample_rate)) << " to "
        << format_position(seconds(s.end, a.sample_rate)) << " ("
        << format_position(seconds(s.end - s.start, a.sample_rate)) << ")\n";
  }
  if (a.silences.size() > kListedInText) {
    out << "    and " << a.silences.size() - kListedInText << " more\n";
  }

  out << "  Markers: ";
  // A markers note means the markers could not be read, and it takes precedence over the count.
  if (a.markers_note)
    out << "not read (" << printable(*a.markers_note) << ")\n";
  else if (a.markers.empty())
    out << "none\n";
  else
    out << a.markers.size() << "\n";
  for (std::size_t i = 0; i < a.markers.size() && i < kListedInText; ++i) {
    const io::FileMarker& m = a.markers[i];
    out << "    " << format_position(seconds(m.frame, a.sample_rate)) << "  "
        << (m.label.empty() ? "(no label)" : printable(m.label)) << "\n";
  }
  if (a.markers.size() > kListedInText) {
    out << "    and " << a.markers.size() - kListedInText << " more\n";
  }
  return out.str();
}

// Unlike the text report, the key set is fixed: absent loudness and errors are null instead of
// omitted, and silences and markers are complete.
std::string format_analysis_json(const io::FileAnalysis& a) {
  json doc;
  doc["file"] = a.path;
  doc["frames"] = a.frames;
  doc["sample_rate"] = a.sample_rate;
  doc["channels"] = a.channels;
  doc["format"] = a.container;
  doc["encoding"] = a.encoding;
  doc["duration_s"] = seconds(a.frames, a.sample_rate);
  doc["clip_level"] = a.clip_level;
  if (a.loudness) {
    const io::FileLoudness& l = *a.loudness;
    doc["loudness"] = {{"integrated_lufs", number_or_null(l.integrated_lufs)},
                       {"range_lu", number_or_null(l.range_lu)},
                       {"max_momentary_lufs", number_or_null(l.max_momentary_lufs)},
                       {"max_short_term_lufs", number_or_null(l.max_short_term_lufs)},
                       {"true_peak_dbtp", number_or_null(l.true_peak_dbtp)}};
  } else {
    doc["loudness"] = nullptr;
  }
  doc["loudness_error"] = a.loudness_note ? json(*a.loudness_note) : json(nullptr);
  doc["band_centre_hz"] = a.band_centre_hz;
  doc["band_exact_centre_hz"] = a.band_exact_centre_hz;
  json channels = json::array();
  for (const io::ChannelFigures& c : a.per_channel) {
    json z = json::array();
    json weighted = json::array();
    // Every band power gets its own array entry, null where the power is zero or invalid, so
    // positions stay aligned with the power vectors.
    for (const double p : c.band_power_z) z.push_back(number_or_null(db_of_power(p)));
    for (const double p : c.band_power_a) weighted.push_back(number_or_null(db_of_power(p)));
    channels.push_back({{"name", c.name},
                        {"peak_dbfs", number_or_null(db_of_amplitude(c.peak))},
                        {"rms_dbfs", number_or_null(db_of_amplitude(c.rms))},
                        {"dc_offset", c.dc_offset},
                        {"clipped_samples", c.clipped},
                        {"non_finite_samples", c.non_finite},
                        {"true_peak_dbtp", number_or_null(db_of_amplitude(c.true_peak))},
                        {"band_level_db_z", z},
                        {"band_level_db_a", weighted}});
  }
  doc["per_channel"] = channels;
  json silences = json::array();
  for (const io::Silence& s : a.silences) {
    silences.push_back({{"start_s", seconds(s.start, a.sample_rate)},
                        {"end_s", seconds(s.end, a.sample_rate)},
                        {"start_frame", s.start},
                        {"end_frame", s.end}});
  }
  doc["silences"] = silences;
  json markers = json::array();
  for (const io::FileMarker& m : a.markers) {
    markers.push_back({{"id", m.id},
                       {"frame", m.frame},
                       {"time_s", seconds(m.frame, a.sample_rate)},
                       {"label", m.label}});
  }
  doc["markers"] = markers;
  doc["markers_error"] = a.markers_note ? json(*a.markers_note) : json(nullptr);
  // Indents by two spaces. error_handler_t::replace turns invalid UTF-8 in paths, names or labels
  // into U+FFFD instead of throwing a type_error from dump.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Flushing after the write lets the caller detect a failed write from the stream's state.
int run_analyze(const std::string& path, bool json_output, std::ostream& out, std::ostream& err) {
  auto analysis = io::analyze_file(path);
  if (!analysis) {
    err << "Error: cannot analyze " << printable(path) << ": " << printable(analysis.error())
        << "\n";
    return 1;
  }
  out << (json_output ? format_analysis_json(*analysis) : format_analysis_text(*analysis))
      << std::flush;
  return 0;
}

}  // namespace velarion::cli
