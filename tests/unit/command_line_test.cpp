// The command line without a sound server: duration parsing, source matching, the listing's
// text and JSON, the status and summary lines, cutting a take, and the usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/duration.hpp"
#include "cli/record.hpp"
#include "cli/sources.hpp"
#include "io/rf64_writer.hpp"
#include "take/outcome_text.hpp"
#include "take/take.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::cli {
namespace {

using backend::AudioDeviceInfo;
using backend::BackendChoice;

// ---- durations ----

struct GoodDuration {
  const char* text;
  // Seconds the text must give, compared with EXPECT_DOUBLE_EQ: "1:02:03.5" must come to 1·3600 +
  // 2·60 + 3.5 = 3723.5.
  double seconds;
};

// Names each case in gtest's output by its text in quotes.
void PrintTo(const GoodDuration& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class DurationAccepted : public ::testing::TestWithParam<GoodDuration> {};

TEST_P(DurationAccepted, GivesItsSeconds) {
  // On a failed parse the error text is streamed into the assertion message, so a wrongly rejected
  // text says why it was refused.
  const auto parsed = parse_duration(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_DOUBLE_EQ(*parsed, GetParam().seconds);
}

// Plain seconds may start with a dot; a colon form reads as minutes:seconds or
// hours:minutes:seconds, so "1:30" is 90. Hours are not capped, as "100:00:00" = 360000 shows.
INSTANTIATE_TEST_SUITE_P(
    Texts, DurationAccepted,
    ::testing::Values(GoodDuration{"3", 3.0}, GoodDuration{"2.5", 2.5}, GoodDuration{".5", 0.5},
                      GoodDuration{"0.001", 0.001}, GoodDuration{"90", 90.0},
                      GoodDuration{"1:30", 90.0}, GoodDuration{"00:00:03", 3.0},
                      GoodDuration{"01:02:03", 3723.0}, GoodDuration{"1:02:03.5", 3723.5},
                      GoodDuration{"100:00:00", 360000.0}, GoodDuration{"0:59:59", 3599.0}));

class DurationRejected : public ::testing::TestWithParam<const char*> {};

TEST_P(DurationRejected, SaysWhatIsAccepted) {
  const auto parsed = parse_duration(GetParam());
  // The message after ASSERT_FALSE is built only when the assertion fails, which is exactly when a
  // value exists, so *parsed is read only then.
  ASSERT_FALSE(parsed.has_value()) << GetParam() << " gave " << *parsed;
  // Each rejection must quote the offending text back, so the user sees what was refused.
  EXPECT_NE(parsed.error().find(GetParam()), std::string::npos) << parsed.error();
}

// Rejected are signs, zero in any spelling, exponents, unit suffixes, surrounding spaces, a
// trailing dot, nan and inf, minute or second fields of 60 or more, a one-digit field after a
// colon ("1:5"), more than three fields, empty fields, a fraction outside the last field, and a
// count too large.
INSTANTIATE_TEST_SUITE_P(Texts, DurationRejected,
                         ::testing::Values("", "abc", "-3", "+3", "0", "0.0", "00:00:00", "1e3",
                                           "3s", " 3", "3 ", "3.", "1.2.3", "nan", "inf", "1:60",
                                           "1:5", "1:00:60", "1:2:3:4", "::", ":30", "1:", "1.5:00",
                                           "1:30.", "1:-3", "99999999999"));

TEST(Duration, ZeroAndTooLongSayWhy) {
  // Two rejections also name their reason, beyond quoting the text.
  EXPECT_NE(parse_duration("0").error().find("more than zero"), std::string::npos);
  EXPECT_NE(parse_duration("99999999999").error().find("too long"), std::string::npos);
}

TEST(Duration, ClockShowsTenthsAndGrowsPastADay) {
  EXPECT_EQ(format_clock(0.0), "00:00:00.0");
  // Tenths are cut, not rounded: 3.06 shows .0 and 83.45 shows .4, where rounding would give .1
  // and .5.
  EXPECT_EQ(format_clock(3.06), "00:00:03.0");
  EXPECT_EQ(format_clock(83.45), "00:01:23.4");
  EXPECT_EQ(format_clock(3723.5), "01:02:03.5");
  EXPECT_EQ(format_clock(100.0 * 3600.0), "100:00:00.0");
  // A negative time shows as zero rather than with a sign.
  EXPECT_EQ(format_clock(-1.0), "00:00:00.0");
}

// ---- source matching ----

Source device(std::string id, std::string name, bool is_default = false) {
  // Only the backend, id, name and default flag are set; every other info field keeps its default.
  Source source;
  source.backend = BackendChoice::DeviceInput;
  source.info.id = std::move(id);
  source.info.name = std::move(name);
  source.is_default = is_default;
  return source;
}

Source target(std::string id, std::string name) {
  // Built on device() and then switched to the screen-capture backend and marked as loopback.
  Source source = device(std::move(id), std::move(name));
  source.backend = BackendChoice::ScreenCaptureKit;
  source.info.is_loopback = true;
  // The kind the screen-capture backend gives each target.
  source.info.kind = source.info.id.starts_with("sckit:app:") ? backend::SourceKind::Application
                     : source.info.id.starts_with("sckit:window:") ? backend::SourceKind::Window
                                                                   : backend::SourceKind::Display;
  // The kind comes from the id's prefix: "sckit:app:12" gives Application, "sckit:window:5" gives
  // Window, and any other id gives Display.
  return source;
}

const std::vector<Source>& sample_sources() {
  // Built once and shared by every case; the MatchCase indices 0 to 6 refer to this order, so
  // reordering the list breaks those expectations.
  static const std::vector<Source> sources = {
      device("dev:0", "Monitor of Velarion_Null_Sink", true),
      device("dev:1", "Monitor of Second Sink"),
      device("dev:2", "Mic"),
      device("dev:3", "Mic 2"),
      target("sckit:app:12", "[App] Firefox"),
      target("sckit:window:5", "[Window] Firefox \u2014 Tab"),
      target("sckit:display:1", "[Display] Display 1 (1920\u00D71080)"),
  };
  return sources;
}

struct MatchCase {
  const char* query;
  std::optional<std::size_t> chosen;    // the source picked, or none
  MatchFailure::Kind failure;           // when none is picked
  std::vector<std::size_t> candidates;  // when none is picked
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '"' << c.query << '"';
}

class SourceMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SourceMatching, PicksOneOrSaysWhichCame) {
  const MatchCase& c = GetParam();
  const auto match = match_source(sample_sources(), c.query);
  // A chosen index means the match must succeed with exactly that index; the early return skips
  // the failure checks.
  if (c.chosen) {
    ASSERT_TRUE(match.has_value()) << c.query;
    EXPECT_EQ(*match, *c.chosen) << c.query;
    return;
  }
  // The picked index is printed only when a source was picked where none should be.
  ASSERT_FALSE(match.has_value()) << c.query << " picked " << *match;
  EXPECT_EQ(match.error().kind, c.failure) << c.query;
  // Candidates are compared as ordered vectors, so they must come in the order of the source list.
  EXPECT_EQ(match.error().candidates, c.candidates) << c.query;
}

// "mic" is held by the names at 2 and 3 but is the whole name only at 2, in any case. "DEV:1"
// fails because an id matches only exactly and is never matched as text.
INSTANTIATE_TEST_SUITE_P(
    Queries, SourceMatching,
    ::testing::Values(
        // Exact ids, of both backends.
        MatchCase{"dev:1", 1, {}, {}}, MatchCase{"sckit:window:5", 5, {}, {}},
        // Text in one name, any case.
        MatchCase{"velarion_null", 0, {}, {}}, MatchCase{"SECOND", 1, {}, {}},
        MatchCase{"[app] firefox", 4, {}, {}}, MatchCase{"1920", 6, {}, {}},
        // Several names hold it.
        MatchCase{"firefox", std::nullopt, MatchFailure::Kind::Several, {4, 5}},
        MatchCase{"monitor of", std::nullopt, MatchFailure::Kind::Several, {0, 1}},
        // Among several, the one whose whole name it is.
        MatchCase{"mic", 2, {}, {}}, MatchCase{"MIC 2", 3, {}, {}},
        // Nothing holds it: every source is a candidate. Ids are not matched as text.
        MatchCase{
            "no such source", std::nullopt, MatchFailure::Kind::NoMatch, {0, 1, 2, 3, 4, 5, 6}},
        MatchCase{"DEV:1", std::nullopt, MatchFailure::Kind::NoMatch, {0, 1, 2, 3, 4, 5, 6}}));

TEST(SourceMatchingEmpty, NoSourcesMatchNothing) {
  // An empty source list still reports NoMatch, with no candidates to offer.
  const auto match = match_source({}, "anything");
  ASSERT_FALSE(match.has_value());
  EXPECT_EQ(match.error().kind, MatchFailure::Kind::NoMatch);
  EXPECT_TRUE(match.error().candidates.empty());
}

// ---- listing ----

TEST(Listing, PrintableEscapesControlCharactersOnly) {
  // Tab, newline and carriage return become backslash letters; other control bytes, ESC and DEL
  // included, become \x and two lowercase hex digits.
  EXPECT_EQ(printable("a\tb\nc\rd"), "a\\tb\\nc\\rd");
  EXPECT_EQ(printable("\x1b[31mred"), "\\x1b[31mred");
  EXPECT_EQ(printable("x\x7fy"), "x\\x7fy");
  // Quotes and multi-byte UTF-8 characters pass through untouched.
  EXPECT_EQ(printable("\"quoted\" \u00D1ame \u2713"), "\"quoted\" \u00D1ame \u2713");
}

SourceListing odd_listing() {
  // Only the first source carries full capabilities; the second has just an id and a name. The two
  // targets are an application and a window, so the displays group stays empty.
  SourceListing listing;
  Source first = device("dev:0", "Monitor of Odd \"quoted\" \u00D1ame\ttab \u2713", true);
  first.info.is_loopback = true;
  first.info.sample_rates = {44100, 48000};
  first.info.channel_counts = {1, 2};
  first.info.sample_formats = {backend::AudioSampleFormat::F32, backend::AudioSampleFormat::I16};
  first.info.default_sample_rate = 48000;
  first.info.default_channels = 2;
  listing.sources.push_back(first);
  // Bytes that are not UTF-8 (a lone continuation byte, a cut sequence).
  listing.sources.push_back(device("dev:1", std::string("Bad \x80 bytes \xE2\x82")));
  listing.sources.push_back(target("sckit:app:7", "[App] player \\ back\\slash"));
  listing.sources.push_back(target("sckit:window:9", "[Window] player \u2014 \x01title"));
  // Marks the screen-capture targets as listed, so the JSON reports screen capture as available.
  listing.screen_capture_listed = true;
  return listing;
}

TEST(Listing, JsonHoldsEveryNameAndField) {
  const std::string text = format_listing_json(odd_listing());
  // An exception thrown here fails the test as uncaught.
  const auto document = nlohmann::json::parse(text);  // throws on anything malformed
  // Only the two device-input sources go under "devices"; the targets are grouped by kind under
  // "screen_capture".
  ASSERT_EQ(document["devices"].size(), 2U);
  const auto& first = document["devices"][0];
  EXPECT_EQ(first["id"], "dev:0");
  EXPECT_EQ(first["name"], "Monitor of Odd \"quoted\" \u00D1ame\ttab \u2713");
  EXPECT_EQ(first["default"], true);
  EXPECT_EQ(first["loopback"], true);
  EXPECT_EQ(first["kind"], "device");
  EXPECT_EQ(first["sample_rates"], nlohmann::json({44100, 48000}));
  EXPECT_EQ(first["channel_counts"], nlohmann::json({1, 2}));
  EXPECT_EQ(first["sample_formats"], nlohmann::json({"f32", "i16"}));
  EXPECT_EQ(first["default_sample_rate"], 48000);
  EXPECT_EQ(first["default_channels"], 2);
  // Invalid bytes become U+FFFD; the rest of the name stays.
  const std::string second = document["devices"][1]["name"];
  // Only the prefix is pinned, leaving open how the cut sequence at the end is replaced.
  EXPECT_TRUE(second.starts_with("Bad \xEF\xBF\xBD bytes ")) << second;
  // The second source sets no default rate, and the JSON shows it as null rather than leaving the
  // field out.
  EXPECT_TRUE(document["devices"][1]["default_sample_rate"].is_null());
  EXPECT_EQ(document["screen_capture"]["available"], true);
  ASSERT_EQ(document["screen_capture"]["applications"].size(), 1U);
  // The JSON name drops the "[App] " tag, and its backslashes survive the round trip through
  // parsing.
  EXPECT_EQ(document["screen_capture"]["applications"][0]["name"], "player \\ back\\slash");
  EXPECT_EQ(document["screen_capture"]["applications"][0]["id"], "sckit:app:7");
  ASSERT_EQ(document["screen_capture"]["windows"].size(), 1U);
  EXPECT_EQ(document["screen_capture"]["windows"][0]["name"], "player \u2014 \x01title")
      << "the kind is its own field; the name carries no tag";
  EXPECT_TRUE(document["screen_capture"]["displays"].empty());
}

TEST(Listing, JsonSaysWhyScreenCaptureIsMissing) {
  SourceListing listing;
  listing.sources.push_back(device("dev:0", "Mic", true));
  // With no targets listed and a note set, the JSON gives the note as the reason screen capture is
  // unavailable.
  listing.screen_capture_note = "DISPLAY is not set";
  const auto document = nlohmann::json::parse(format_listing_json(listing));
  EXPECT_EQ(document["screen_capture"]["available"], false);
  EXPECT_EQ(document["screen_capture"]["reason"], "DISPLAY is not set");
}

TEST(Listing, TextShowsMarksFormatsAndEscapedNames) {
  const std::string text = format_listing_text(odd_listing());
  // The name goes through printable(), so its tab appears as the two characters \t, followed by
  // the default and loopback marks.
  EXPECT_NE(text.find("  dev:0  Monitor of Odd \"quoted\" \u00D1ame\\ttab \u2713  [default]  "
                      "[loopback]\n"),
            std::string::npos)
      << text;
  // The own-format part is built from default_sample_rate and default_channels.
  EXPECT_NE(text.find("rates: 44100, 48000 Hz; channels: 1, 2; formats: f32, i16; own format: "
                      "48000 Hz, 2 ch\n"),
            std::string::npos)
      << text;
  // Unlike the JSON, the text keeps the tag at the front of a target's name.
  EXPECT_NE(text.find("Applications:\n  sckit:app:7  [App] player"), std::string::npos) << text;
  EXPECT_NE(text.find("Windows:\n  sckit:window:9  [Window] player \u2014 \\x01title\n"),
            std::string::npos)
      << text;
  // An empty group still gets its heading, followed by "(none)".
  EXPECT_NE(text.find("Displays:\n  (none)\n"), std::string::npos) << text;
  // No raw tab or control byte reaches the terminal.
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST(Listing, TextWithoutADisplaySaysSoInOneLine) {
  SourceListing listing;
  listing.sources.push_back(device("dev:0", "Mic", true));
  listing.screen_capture_note = "DISPLAY is not set";
  // A source with no capabilities shows "none" in each field and no own-format part; the
  // screen-capture note takes one sentence ending in a period.
  EXPECT_EQ(format_listing_text(listing),
            "Device inputs:\n  dev:0  Mic  [default]\n      rates: none Hz; channels: none; "
            "formats: none\nScreen-capture targets (displays, applications, windows) need an X "
            "display: DISPLAY is not set.\n");
}

// ---- status line and summary ----

TEST(StatusLine, ShowsTimeSizePeaksAndCounts) {
  StatusSnapshot snapshot;
  snapshot.elapsed_seconds = 83.45;
  snapshot.file_bytes = 12'345'678;
  snapshot.peaks = {0.5F, 1.0F, 0.0F};
  snapshot.dropped_samples = 7;
  snapshot.sample_rate = 48000;
  // 20·log10(0.5) ≈ -6.02 shows as -6.0, 1.0 as 0.0 and 0.0 as -inf; 12,345,678 bytes show as 12.3
  // MB in decimal units. Lost and gap counts are left at their defaults, and the line has no part
  // for them.
  EXPECT_EQ(format_status_line(snapshot),
            "00:01:23.4  12.3 MB  peak -6.0 0.0 -inf dBFS  dropped 7");
  // 223,680 lost frames at 48000 Hz are 4.66 s, shown with the gap count.
  snapshot.lost_frames = 223'680;
  snapshot.gaps = 1;
  // With the file size unknown the size shows as "? B".
  snapshot.file_bytes.reset();
  EXPECT_EQ(format_status_line(snapshot),
            "00:01:23.4  ? B  peak -6.0 0.0 -inf dBFS  dropped 7  lost 4.66 s (1 gap)");
}

TEST(StatusLine, SizesAndLevels) {
  EXPECT_EQ(take::format_size(80), "80 B");
  // Units are decimal: 1,234 bytes are 1.2 kB. Gigabytes get two decimals, as 5.00 GB shows.
  EXPECT_EQ(take::format_size(1'234), "1.2 kB");
  EXPECT_EQ(take::format_size(4'800'000), "4.8 MB");
  EXPECT_EQ(take::format_size(5'000'000'000ULL), "5.00 GB");
  EXPECT_EQ(format_dbfs(0.1F), "-20.0");
  EXPECT_EQ(format_dbfs(0.0F), "-inf");
  // Zero and NaN both show as -inf, never as a number.
  EXPECT_EQ(format_dbfs(std::numeric_limits<float>::quiet_NaN()), "-inf");
}

TEST(Summary, GivesPathLengthRateChannelsAndSize) {
  TakeReport take;
  take.path = "/tmp/takes/recorded_rf64_auto-2.wav";
  take.frames = 144'000;
  take.sample_rate = 48000;
  take.channels = 2;
  // 80 header bytes plus 8 bytes per frame for 2 channels; 144,000 frames at 48000 Hz are 3.000 s,
  // and 1,152,080 bytes show as 1.2 MB.
  take.bytes = 80 + 144'000 * 8;
  EXPECT_EQ(format_summary(take),
            "Saved /tmp/takes/recorded_rf64_auto-2.wav: 3.000 s, 48000 Hz, 2 ch, 1.2 MB");
  take.rf64 = true;
  take.dropped_samples = 12;
  take.lost_frames = 24'000;
  // RF64, the dropped count and the lost time are appended only once set; 24,000 lost frames at
  // 48000 Hz are 0.50 s.
  EXPECT_EQ(format_summary(take),
            "Saved /tmp/takes/recorded_rf64_auto-2.wav: 3.000 s, 48000 Hz, 2 ch, 1.2 MB, RF64, 12 "
            "dropped, 0.50 s lost at source");
  // A stream was written, not saved; its length is what went into it.
  TakeReport stream;
  stream.path = "standard output";
  stream.frames = 88'200;
  stream.sample_rate = 44100;
  stream.channels = 1;
  stream.bytes = 80 + 88'200 * 4;
  stream.stream_output = true;
  // A stream says "Wrote" rather than "Saved": 88,200 frames at 44100 Hz are 2.000 s, and 80 +
  // 352,800 bytes show as 352.9 kB.
  EXPECT_EQ(format_summary(stream), "Wrote standard output: 2.000 s, 44100 Hz, 1 ch, 352.9 kB");
}

// The summary and the exit status follow the take's outcome, never a status text.
TEST(Summary, ComesFromTheTakesOutcome) {
  struct Case {
    const char* name;
    take::TakeEnd end;
    bool missing;
    bool length_known;
    std::optional<std::string> fault;
    bool stream_output;
  };
  // Stopping, reaching the limit and writing into a pipe give no fault text; a failed write, a
  // failed worker and a deleted file each give their own message.
  for (const Case& c : {
           Case{"stopped", take::TakeEnd::Stopped, false, true, std::nullopt, false},
           Case{"at its limit", take::TakeEnd::ReachedLimit, false, true, std::nullopt, false},
           Case{"into a pipe", take::TakeEnd::ReachedLimit, false, true, std::nullopt, true},
           Case{"disk full", take::TakeEnd::WriteFailed, false, true,
                "Recording stopped: the disk is full. Saved WAV file, 1.0 s.", false},
           Case{"write failed unsaved", take::TakeEnd::WorkerFailed, false, true,
                "Worker finalize failed: /tmp/t.wav: write failed: No space left on device", false},
           Case{"file deleted", take::TakeEnd::Stopped, true, false,
                "Stopped. The file was deleted during the take: nothing was saved.", false},
       }) {
    take::TakeOutcome outcome;
    outcome.end = c.end;
    outcome.missing = c.missing;
    outcome.length_known = c.length_known;
    outcome.stream = c.stream_output;
    // Only the two failing ends carry an error, and the worker failure's message quotes it after
    // the path.
    if (c.end == take::TakeEnd::WorkerFailed || c.end == take::TakeEnd::WriteFailed)
      outcome.error = "write failed: No space left on device";
    outcome.path = "/tmp/t.wav";
    outcome.sample_rate = 48000;
    outcome.channels = 2;
    outcome.frames = 48000;
    const TakeReport report = take_report(outcome);
    EXPECT_EQ(report.fault, c.fault) << c.name;
    EXPECT_EQ(report.missing, c.missing) << c.name;
    EXPECT_EQ(report.stream_output, c.stream_output) << c.name;
    // Every case keeps the outcome's frame count, even where the file is missing.
    EXPECT_EQ(report.frames, 48000U) << c.name;
  }
}

// ---- the command line's own answers (no backend is made for them) ----

struct Answer {
  int status = -1;
  std::string out;
  std::string err;
};

Answer run(std::vector<std::string> args) {
  // The program name is prepended as argv[0], so callers pass only the arguments.
  args.insert(args.begin(), "velarion");
  std::vector<const char*> argv;
  // The pointers point into args, which outlives the call below.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // Any attempt to make a backend fails the test, so each answer checked through run() must come
  // without one.
  const backend::BackendFactory no_backend =
      [](BackendChoice) -> std::unique_ptr<backend::AudioBackend> {
    ADD_FAILURE() << "a backend was made for an answer that needs none";
    return nullptr;
  };
  Answer answer;
  answer.status =
      run_command_line(static_cast<int>(argv.size()), argv.data(), out, err, no_backend);
  answer.out = out.str();
  answer.err = err.str();
  return answer;
}

// A stream that refuses every byte, as standard output on a full disk does.
class RefusingBuffer : public std::streambuf {
 protected:
  // Both write paths refuse, so the first write puts the stream into a failed state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(CommandLine, AnAnswerThatCannotBeWrittenEndsWithOne) {
  RefusingBuffer refusing;
  std::ostream out(&refusing);
  std::ostringstream err;
  const std::vector<const char*> argv = {"velarion", "--version"};
  const int status = run_command_line(
      static_cast<int>(argv.size()), argv.data(), out, err,
      [](BackendChoice) -> std::unique_ptr<backend::AudioBackend> { return nullptr; });
  // A --version whose output cannot be written ends with status 1 and says so on the error stream.
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.str().starts_with("Error: cannot write to standard output")) << err.str();
}

TEST(CommandLine, VersionForTheProgramAndEachCommand) {
  // The same version line comes before and after a command name, with status 0 and nothing on the
  // error stream.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"list", "--version"}, {"record", "--version"}}) {
    const Answer answer = run(args);
    EXPECT_EQ(answer.status, 0) << args.front();
    EXPECT_EQ(answer.out, "velarion " + std::string(version()) + "\n");
    EXPECT_TRUE(answer.err.empty()) << answer.err;
  }
  EXPECT_FALSE(version().empty());
}

TEST(CommandLine, HelpForTheProgramAndEachCommand) {
  const Answer program = run({"--help"});
  EXPECT_EQ(program.status, 0);
  // Only substrings are checked, so the help text can be reworded as long as these stay in it.
  EXPECT_NE(program.out.find("Usage: velarion"), std::string::npos) << program.out;
  EXPECT_NE(program.out.find("list"), std::string::npos);
  EXPECT_NE(program.out.find("record"), std::string::npos);
  const Answer list = run({"list", "--help"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("Usage: velarion list"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("--json"), std::string::npos);
  const Answer record = run({"record", "-h"});
  EXPECT_EQ(record.status, 0);
  EXPECT_NE(record.out.find("Usage: velarion record"), std::string::npos) << record.out;
  for (const char* option : {"--source", "--rate", "--channels", "--output", "--duration",
                             "--quiet", "SECONDS|HH:MM:SS", "recorded_rf64_auto.wav"}) {
    EXPECT_NE(record.out.find(option), std::string::npos) << option;
  }
}

struct UsageCase {
  std::vector<std::string> args;
  const char* message;  // in the error line
  const char* usage;    // the usage text that follows
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  // Names a case by its arguments joined with spaces.
  for (const auto& a : c.args) *os << a << ' ';
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// One line that says what is wrong and one that says where the usage is, not the whole help.
TEST_P(UsageErrors, EndWithStatusTwoAndOneLineWithAPointerToTheHelp) {
  const Answer answer = run(GetParam().args);
  EXPECT_EQ(answer.status, 2);
  // A usage error writes nothing to standard output.
  EXPECT_TRUE(answer.out.empty()) << answer.out;
  EXPECT_TRUE(answer.err.starts_with("Error: ")) << answer.err;
  const std::size_t first_end = answer.err.find('\n');
  ASSERT_NE(first_end, std::string::npos) << answer.err;
  EXPECT_NE(answer.err.substr(0, first_end).find(GetParam().message), std::string::npos)
      << answer.err;
  // Everything after the first line must be exactly the pointer and a newline, so the error is two
  // lines and the help itself is not printed.
  EXPECT_EQ(answer.err.substr(first_end + 1), std::string(GetParam().usage) + "\n") << answer.err;
}

// A --source with no value, a stray argument and an unknown list option are refused; an unknown
// command or an option given before any command points at the program's help instead of a
// command's.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrors,
    ::testing::Values(
        UsageCase{{"record", "--duration", "abc"},
                  "invalid duration 'abc'",
                  "See 'velarion record --help'."},
        UsageCase{{"record", "--duration", "1:75"},
                  "invalid duration '1:75'",
                  "See 'velarion record --help'."},
        UsageCase{{"record", "--duration", "0"}, "more than zero", "See 'velarion record --help'."},
        UsageCase{{"record", "--rate", "fast"}, "--rate", "See 'velarion record --help'."},
        UsageCase{{"record", "--channels", "0"}, "--channels", "See 'velarion record --help'."},
        UsageCase{
            {"record", "--output", ""}, "output path is empty", "See 'velarion record --help'."},
        UsageCase{{"record", "--source"}, "--source", "See 'velarion record --help'."},
        UsageCase{{"record", "extra"}, "extra", "See 'velarion record --help'."},
        UsageCase{{"list", "--xml"}, "--xml", "See 'velarion list --help'."},
        UsageCase{{"play"}, "play", "See 'velarion --help'."},
        UsageCase{{"--quiet"}, "--quiet", "See 'velarion --help'."}));

}  // namespace
}  // namespace velarion::cli
