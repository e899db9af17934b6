/*
 * Builds the user-facing strings for a finished take from its TakeOutcome: numbers formatted as
 * durations, sizes and losses, and sentences for the last-take line and the status. status_text
 * picks the text by how the take ended and hands most ends to stopped_status. stopped_status
 * combines fault_text, which words a write error by its errno message or the backend's cause, with
 * the saved file kind, length and gap counts. The small formatters are shared by these sentences,
 * so changing one format changes every sentence that uses it.
 */
#include "take/outcome_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace velarion::take {

namespace {

std::string printed(const char* format, double value) {
  // Output longer than the buffer is cut to 63 characters.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

double seconds(const TakeOutcome& take) {
  // A zero rate gives 0 instead of dividing by zero.
  return take.sample_rate == 0 ? 0.0 : static_cast<double>(take.frames) / take.sample_rate;
}

std::optional<std::string> loudness_text(const TakeOutcome& take) {
  if (!take.loudness) return std::nullopt;
  return dsp::loudness_summary(*take.loudness);
}

std::string format_duration(double seconds) {
  // Negative values and NaN both fail this test and become zero.
  if (!(seconds > 0.0)) seconds = 0.0;
  if (seconds < 60.0) return printed("%.1f s", seconds);
  const auto whole = static_cast<std::uint64_t>(seconds);
  if (seconds < 3600.0) {
    // Only whole minutes are subtracted, so the fraction survives: 65.4 s gives whole 65, printed
    // as 1 min 5.4 s.
    return std::to_string(whole / 60) + " min " + printed("%.1f s", seconds - 60.0 * (whole / 60));
  }
  // From an hour on the seconds are whole: 7385.7 s gives 2 h 3 min 5 s, and the cast drops the
  // fraction.
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min " +
         std::to_string(whole % 60) + " s";
}

std::string format_size(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  // Below 1000 the count is exact; above it, for example, 4800000 bytes print as 4.8 MB.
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
  // The comma appears only when both counts are present.
  if (gaps != 0 && overflows != 0) text += ", ";
  if (overflows != 0) text += plural(overflows, "overflow", "overflows");
  return text + ")";
}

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

std::string segment_list(const TakeOutcome& take) {
  // With one file or none, the take's path alone names it.
  if (take.files.size() <= 1) return take.path;
  // The first in full, the rest by name: they lie beside it.
  std::string text = std::to_string(take.files.size()) + " segments, " + take.files.front();
  for (std::size_t i = 1; i < take.files.size(); ++i) {
    text += ", " + std::filesystem::path(take.files[i]).filename().string();
  }
  return text;
}

std::string last_take_line(const TakeOutcome& take) {
  std::string line = "Last take: " + segment_list(take) + " \u2014 ";
  // A missing or replaced file has no length or format worth giving, so the line ends with the
  // reason.
  if (take.missing) return line + "deleted during the take";
  if (take.replaced) return line + "replaced by another file during the take";
  // Length and size appear only when known, so an unknown length prints neither instead of zero.
  if (take.length_known) line += format_duration(seconds(take)) + ", ";
  line += std::to_string(take.sample_rate) + " Hz, " + std::to_string(take.channels) + " ch";
  if (take.length_known) line += ", " + format_size(take.bytes);
  if (const auto loudness = loudness_text(take)) line += ", " + *loudness;
  if (!take.markers.empty()) {
    line += ", " + std::to_string(take.markers.size()) +
            (take.markers.size() == 1 ? " marker" : " markers");
  }
  return line;
}

namespace {

// What ended a take whose writing failed part-way, in the words of the other stream ends
// ("Recording stopped: <this>. Saved WAV file, 8.9 s.").
std::string write_fault(const TakeOutcome& take) {
  const std::string error = take.error.value_or("");
  // A code matches when the error text ends with the standard message for that code, whatever
  // prefix comes before it.
  const auto is = [&](int code) { return error.ends_with(std::generic_category().message(code)); };
  if (is(ENOSPC)) return "the disk is full";
  if (is(EDQUOT)) return "the disk quota is used up";
  if (is(EFBIG)) return "the file reached the largest size the system allows";
  return "writing the file failed (" + error + ")";
}

// Why the take ended before it was asked to, in the window's words.
std::optional<std::string> fault_text(const TakeOutcome& take) {
  if (take.end == TakeEnd::WriteFailed) return write_fault(take);
  if (!take.cause) return std::nullopt;
  // The wording depends on the backend: a device input stream, or any other capture source.
  return (take.backend == backend::BackendChoice::DeviceInput ? "the input stream failed ("
                                                              : "the capture ended (") +
         *take.cause + ")";
}

}  // namespace

std::string stopped_status(const TakeOutcome& take) {
  const std::optional<std::string> fault = fault_text(take);
  std::string status = fault ? "Recording stopped: " + *fault + "." : "Stopped.";
  if (take.missing) {
    return status + " The file was deleted during the take: nothing was saved.";
  }
  if (take.replaced) {
    return status + " Another file took the take's name during the take: the take was not saved.";
  }
  status += take.rf64 ? " Saved RF64 file" : " Saved WAV file";
  // The length matters most when the take ended by itself.
  if (fault && take.length_known) status += ", " + format_duration(seconds(take));
  status += ".";
  // A known length of zero frames means the source delivered nothing; an unknown length says
  // nothing about this.
  if (take.length_known && take.frames == 0) status += " No audio arrived from the source.";
  if (take.gaps != 0 || take.overflows != 0) {
    status += " The take has gaps: " + lost_seconds(take.lost_frames, take.sample_rate) +
              " lost at source" + loss_counts(take.gaps, take.overflows) + ".";
  }
  return status;
}

std::string status_text(const TakeOutcome& take) {
  switch (take.end) {
    case TakeEnd::StopFailed:
      // value_or("") still prints the prefix when no error text was recorded.
      return "Stop failed: " + take.error.value_or("");
    case TakeEnd::WorkerFailed:
      // The file it concerns is named: the error alone ("flush failed: ...") does not say.
      return "Worker finalize failed: " + take.path + ": " + take.error.value_or("");
    case TakeEnd::Stopped:
    case TakeEnd::ReachedLimit:
    case TakeEnd::StreamEnded:
    // These ends go on to stopped_status; fault_text gives WriteFailed its words there.
    case TakeEnd::WriteFailed:
      break;
  }
  return stopped_status(take);
}

bool saved(const TakeOutcome& take) {
  // A take that ended by a stream or write fault does not count as saved, even though a file was
  // written.
  return (take.end == TakeEnd::Stopped || take.end == TakeEnd::ReachedLimit) && !take.missing &&
         !take.replaced;
}

}  // namespace velarion::take
