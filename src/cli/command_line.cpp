/*
 * Builds one CLI11 parser with list, record and analyze subcommands, parses the arguments once,
 * and then dispatches on the subcommand that was parsed. Parsing fills local variables that the
 * dispatch reads afterwards, so every option must be registered before program.parse. Help and
 * version requests arrive as exceptions from the parser, parse errors become status 2 through
 * usage_error, and the status of each command passes through written, so a failed write to
 * standard output turns into status 1.
 */
#include "cli/command_line.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/analyze.hpp"
#include "cli/duration.hpp"
#include "cli/record.hpp"
#include "cli/sources.hpp"
#include "cli/split_option.hpp"

#ifndef VELARION_VERSION
#error "VELARION_VERSION must come from the build"
#endif

namespace velarion::cli {

namespace {

// The display is probed once. Only whether it exists goes to list_sources, and the probe's message
// is attached to the listing as its note. In JSON mode the missing-display line also goes to err.
// A device or screen-capture listing failure adds its own error line and makes the status 1 even
// though the listing was printed.
int run_list(bool json, std::ostream& out, std::ostream& err,
             const backend::BackendFactory& factory) {
  const auto display = screen_capture_available();
  SourceListing listing = list_sources(factory, display.has_value());
  if (!display) listing.screen_capture_note = display.error();
  if (json) {
    out << format_listing_json(listing) << std::flush;
    if (!display) err << screen_capture_unavailable_line(display.error()) << "\n";
  } else {
    out << format_listing_text(listing) << std::flush;
  }
  int status = 0;
  if (listing.device_error) {
    err << "Error: cannot list device inputs: " << printable(*listing.device_error) << "\n";
    status = 1;
  }
  if (listing.screen_capture_failed) {
    err << "Error: cannot list screen-capture targets: "
        << printable(listing.screen_capture_note.value_or("unknown error")) << "\n";
    status = 1;
  }
  return status;
}

}  // namespace

std::string_view version() {
  return VELARION_VERSION;
}

int run_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     const backend::BackendFactory& factory) {
  // One string serves --version on the program and on each subcommand, so `velarion record
  // --version` prints the same text.
  const std::string version_text = "velarion " + std::string(version());
  CLI::App program(
      "Records one capture source (an audio input, or the audio of a display, application or "
      "window) into a 32-bit float WAV file that turns into RF64 past 4 GiB. Without a command "
      "it opens the window.",
      "velarion");
  program.set_version_flag("--version", version_text);

  CLI::App* list = program.add_subcommand(
      "list", "List the device inputs and the screen-capture targets with the ids record takes");
  list->set_version_flag("--version", version_text);
  bool json = false;
  list->add_flag("--json", json, "Print one JSON document");

  CLI::App* record = program.add_subcommand(
      "record",
      "Record one take: until --duration has passed or SIGINT, SIGTERM or SIGHUP arrives");
  record->set_version_flag("--version", version_text);
  RecordOptions options;
  std::string source;
  std::string duration;
  // These start at 0 but are copied into options only when the option was given, so the zero never
  // reaches run_record as a request.
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  record
      ->add_option("--source", source,
                   "Source id as `velarion list` shows it, or text in the source's name "
                   "(ignoring case); default: the default device input")
      ->type_name("ID|TEXT");
  record->add_option("--rate", rate, "Sample rate in Hz; default: the source's own")
      ->type_name("HZ")
      ->check(CLI::Range(1U, 1'000'000U).description(""));
  record->add_option("--channels", channels, "Channel count; default: the source's own")
      ->type_name("N")
      ->check(CLI::Range(1, 64).description(""));
  record
      ->add_option("--output", options.output,
                   "The WAV file; a taken name gets a number, nothing is overwritten")
      ->type_name("PATH")
      ->capture_default_str()
      ->check([](const std::string& path) {
        return path.empty() ? std::string("the output path is empty") : std::string();
      });
  record->add_option("--duration", duration, "How long to record; default: until stopped")
      ->type_name("SECONDS|HH:MM:SS")
      ->check([](const std::string& text) {
        // The text is parsed here to reject it early and again at dispatch with .value(). Because
        // this check rejects whatever parse_duration refuses, that second parse cannot throw.
        auto parsed = parse_duration(text);
        return parsed ? std::string() : parsed.error();
      });
  std::string split;
  record
      ->add_option("--split", split,
                   "Write the take as numbered segments (take-001.wav, take-002.wav, ...) of this "
                   "length, or of this size: 500MB, 2GiB (MB, GB: powers of 1000; MiB, GiB: of "
                   "1024); default: one file")
      ->type_name("DURATION|SIZE")
      ->check([](const std::string& text) {
        auto parsed = parse_split(text);
        return parsed ? std::string() : parsed.error();
      });
  record->add_flag("--quiet", options.quiet, "No status line, only the summary at the end");

  CLI::App* analyze = program.add_subcommand(
      "analyze",
      "Measure a WAV or RF64 file: levels, true peak, third-octave bands, loudness (EBU R128), "
      "digital silence and markers");
  analyze->set_version_flag("--version", version_text);
  std::string analyze_file;
  bool analyze_json = false;
  analyze->add_option("FILE", analyze_file, "The sound file")->required();
  analyze->add_flag("--json", analyze_json, "Print one JSON document");

  // A usage error is one line and where the usage is, not the whole help.
  const auto usage_error = [&](const std::string& message) {
    // Names each parsed subcommand in the hint, so an error under record ends with "See 'velarion
    // record --help'." With none parsed, the hint is plain "velarion".
    std::string command = "velarion";
    for (const CLI::App* sub : {list, record, analyze}) {
      if (sub->parsed()) command += " " + sub->get_name();
    }
    err << "Error: " << message << "\nSee '" << command << " --help'.\n";
    return 2;
  };
  // What was written to standard output must have reached it (a full disk, a closed pipe).
  const auto written = [&](int status) {
    // Flushing forces buffered output out now, so a full disk or closed pipe shows in the stream
    // state and turns any status into 1. errno is read before anything is written to err, since
    // writing could change it.
    out.flush();
    if (out) return status;
    // The failed write left its cause in errno (the stream keeps none of its own).
    const int cause = errno;
    err << "Error: cannot write to standard output"
        << (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string()) << "\n";
    return 1;
  };

  try {
    // CLI11 reports help, help-all and version by throwing types derived from CLI::ParseError.
    // They must be caught before ParseError, or a help request would be reported as a usage error.
    program.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << program.help();
    return written(0);
  } catch (const CLI::CallForAllHelp&) {
    out << program.help("", CLI::AppFormatMode::All);
    return written(0);
  } catch (const CLI::CallForVersion&) {
    out << version_text << "\n";
    return written(0);
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }

  if (list->parsed()) return written(run_list(json, out, err, factory));
  if (analyze->parsed()) return written(run_analyze(analyze_file, analyze_json, out, err));
  // Arguments that name no subcommand (options only) reach here and count as a usage error.
  if (!record->parsed()) return usage_error("a command is required");

  // count tells whether the option was given, so anything not given stays unset in RecordOptions
  // and the source's own defaults apply.
  if (record->count("--source") != 0) options.source = source;
  if (record->count("--rate") != 0) options.rate = rate;
  if (record->count("--channels") != 0) options.channels = channels;
  if (record->count("--duration") != 0) options.duration_seconds = parse_duration(duration).value();
  if (record->count("--split") != 0) options.split = parse_split(split).value();
  // The status line redraws itself with carriage returns, so it is drawn only when standard error
  // is a terminal and --quiet was not given.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return written(run_record(options, RecordContext{out, err, factory, terminal && !options.quiet}));
}

}  // namespace velarion::cli
