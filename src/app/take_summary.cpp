/*
 * Turns a finished take into the window's text. Small helpers format durations, sizes and losses,
 * and last_take_line and stopped_status assemble them. Both check `missing` and then `replaced`
 * first, so a lost file gets only that message. Lengths and sizes appear only when `length_known`.
 */
#include "app/take_summary.hpp"

#include <cmath>
#include <cstdio>

namespace velarion::app {

namespace {

// Formats one number with a printf pattern into a 64-byte buffer, which is ample for these short
// patterns.
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Picks the singular only for exactly 1, so 0 reads "0 gaps".
std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string format_duration(double seconds) {
  // Written as a negated comparison so that NaN and negative values both become 0.0.
  if (!(seconds > 0.0)) seconds = 0.0;
  if (seconds < 60.0) return printed("%.1f s", seconds);
  const auto whole = static_cast<std::uint64_t>(seconds);
  if (seconds < 3600.0) {
    // The seconds keep their fraction, for example 65.0 gives 65 / 60 = 1 and 65.0 - 60 = 5.0, so
    // "1 min 5.0 s".
    return std::to_string(whole / 60) + " min " + printed("%.1f s", seconds - 60.0 * (whole / 60));
  }
  // From an hour on, only whole seconds are shown: 7385 gives 2 h, 123 % 60 = 3 min, and 5 s.
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min " +
         std::to_string(whole % 60) + " s";
}

std::string format_size(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  // The unit changes at each power of 1000, so 4,800,000 bytes gives "4.8 MB".
  if (bytes < 1000) return std::to_string(bytes) + " B";
  if (value < 1e6) return printed("%.1f kB", value / 1e3);
  if (value < 1e9) return printed("%.1f MB", value / 1e6);
  return printed("%.2f GB", value / 1e9);
}

namespace {

// "(1 gap)", "(1 gap, 2 overflows)", or nothing.
std::string loss_counts(std::uint64_t gaps, std::uint64_t overflows) {
  if (gaps == 0 && overflows == 0) return "";
  std::string text = " (";
  if (gaps != 0) text += plural(gaps, "gap", "gaps");
  if (gaps != 0 && overflows != 0) text += ", ";
  if (overflows != 0) text += plural(overflows, "overflow", "overflows");
  return text + ")";
}

// A zero rate would divide by zero, so it reports "0.00 s".
std::string lost_seconds(std::uint64_t lost_frames, std::uint32_t sample_rate) {
  return printed(
      "%.2f s",
      sample_rate == 0 ? 0.0 : static_cast<double>(lost_frames) / static_cast<double>(sample_rate));
}

}  // namespace

std::string format_losses(std::uint64_t lost_frames, std::uint64_t gaps, std::uint64_t overflows,
                          std::uint32_t sample_rate) {
  return lost_seconds(lost_frames, sample_rate) + loss_counts(gaps, overflows);
}

std::string last_take_line(const TakeSummary& take) {
  std::string line = "Last take: " + take.path + " \u2014 ";
  if (take.missing) return line + "deleted during the take";
  if (take.replaced) return line + "replaced by another file during the take";
  if (take.length_known) line += format_duration(take.seconds()) + ", ";
  line += std::to_string(take.sample_rate) + " Hz, " + std::to_string(take.channels) + " ch";
  if (take.length_known) line += ", " + format_size(take.bytes);
  if (take.loudness) line += ", " + *take.loudness;
  return line;
}

std::string stopped_status(const TakeSummary& take) {
  std::string status = take.fault ? "Recording stopped: " + *take.fault + "." : "Stopped.";
  if (take.missing) {
    return status + " The file was deleted during the take: nothing was saved.";
  }
  if (take.replaced) {
    return status + " Another file took the take's name during the take: the take was not saved.";
  }
  status += take.rf64 ? " Saved RF64 file" : " Saved WAV file";
  // The length matters most when the take ended by itself.
  if (take.fault && take.length_known) status += ", " + format_duration(take.seconds());
  status += ".";
  // This applies only when the length is known, since for an unknown length zero frames proves
  // nothing.
  if (take.length_known && take.frames == 0) status += " No audio arrived from the source.";
  if (take.gaps != 0 || take.overflows != 0) {
    status += " The take has gaps: " + lost_seconds(take.lost_frames, take.sample_rate) +
              " lost at source" + loss_counts(take.gaps, take.overflows) + ".";
  }
  return status;
}

}  // namespace velarion::app
