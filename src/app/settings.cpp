/*
 * Reads, checks and writes the program's remembered choices as an INI text file, and moves them
 * between that file and the running RecorderApp. Loading opens the file through one descriptor,
 * checks it, and hands the text to parse_settings, whose on_entry callback checks each key against
 * name tables and allowed ranges and gathers every problem into one warning. Saving follows any
 * symbolic link, writes the format_settings text to a temporary file beside the target, syncs it
 * and renames it over the target. capture_settings and apply_settings copy values out of and into
 * RecorderApp, and SettingsKeeper decides when a changed capture is written: at most once a
 * second, except on flush.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "app/analysis_choices.hpp"
#include "app/recorder_app.hpp"
#include "app/split_choices.hpp"

namespace velarion::app {

namespace {

// A settings file larger than this is not one we wrote.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;
// Encoded text of a string value on one line; longer values continue on indented lines,
// because the INI reader cuts lines at 200 characters.
constexpr std::size_t kChunkChars = 120;
// The smallest window that still shows something of every part.
constexpr int kMinWindowWidth = 400;
constexpr int kMinWindowHeight = 300;
// Largest width or height accepted, and also the bound on either coordinate in both directions.
constexpr int kMaxWindowExtent = 32768;
// How much of the title bar must lie on a monitor for a remembered position to count.
constexpr int kGrabWidth = 100;
// Also how far above and below the remembered y the strip is looked for; see overlaps_grab_area.
constexpr int kGrabHeight = 30;

// Each table pairs a value with the word written for it. Parsing accepts only the exact,
// case-sensitive words, and name_of falls back to the first entry for a value that is not listed.
constexpr std::array<std::pair<backend::BackendChoice::Value, std::string_view>, 2> kBackendNames{
    {{backend::BackendChoice::DeviceInput, "device_input"},
     {backend::BackendChoice::ScreenCaptureKit, "screen_capture"}}};
constexpr std::array<std::pair<dsp::WindowKind::Value, std::string_view>, 6> kWindowNames{
    {{dsp::WindowKind::Rectangular, "rectangular"},
     {dsp::WindowKind::Hann, "hann"},
     {dsp::WindowKind::Hamming, "hamming"},
     {dsp::WindowKind::Blackman, "blackman"},
     {dsp::WindowKind::BlackmanHarris, "blackman_harris"},
     {dsp::WindowKind::Kaiser, "kaiser"}}};

constexpr std::array<std::pair<dsp::TraceMode, std::string_view>, 3> kTraceNames{
    {{dsp::TraceMode::Mix, "mix"},
     {dsp::TraceMode::Channels, "channels"},
     {dsp::TraceMode::MidSide, "mid_side"}}};
constexpr std::array<std::pair<dsp::Averaging, std::string_view>, 3> kAveragingNames{
    {{dsp::Averaging::Off, "off"},
     {dsp::Averaging::Exponential, "exponential"},
     {dsp::Averaging::Infinite, "infinite"}}};

// Band views are stored as the number of bands per octave, with 0 for none; any other number has
// no name, so it is never read.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 3> kBandNames{
    {{0, "off"}, {1, "octave"}, {3, "third_octave"}}};
constexpr std::array<std::pair<dsp::FrequencyWeighting, std::string_view>, 3> kWeightingNames{
    {{dsp::FrequencyWeighting::Z, "z"},
     {dsp::FrequencyWeighting::A, "a"},
     {dsp::FrequencyWeighting::C, "c"}}};

// ---- values as text ------------------------------------------------------------------------

// A string as one or more quoted chunks. Inside quotes: \\ \" \n \r \t, \; for the
// semicolon (which the reader would otherwise take for a comment after a space), and \xHH
// for other control characters. A chunk never splits an escape.
std::vector<std::string> encode_string(std::string_view value) {
  std::vector<std::string> chunks;
  std::string chunk = "\"";
  for (const char c : value) {
    std::string piece;
    switch (c) {
      case '\\':
        piece = "\\\\";
        break;
      case '"':
        piece = "\\\"";
        break;
      case '\n':
        piece = "\\n";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\t':
        piece = "\\t";
        break;
      case ';':
        piece = "\\;";
        break;
      default:
        // Example: byte 0x01 becomes \x01 and DEL becomes \x7f. Bytes from 0x80 up pass unchanged,
        // so UTF-8 text is kept as it is.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          piece = hex;
        } else {
          piece = std::string(1, c);
        }
    }
    // The chunk is flushed before a piece is added, so a piece (four characters at most) always
    // stays whole in one chunk. The length counts the opening quote, so with its closing quote a
    // finished chunk has at most kChunkChars + 1 characters.
    if (chunk.size() + piece.size() > kChunkChars) {
      chunk += '"';
      chunks.push_back(std::move(chunk));
      chunk.assign(1, '"');
    }
    chunk += piece;
  }
  // The last chunk is always pushed, so an empty value becomes one chunk of two quotes.
  chunks.push_back(chunk + "\"");
  return chunks;
}

// Value of one hexadecimal digit in either case, or -1 for anything else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One quoted chunk back into its text; nothing when it is not a well-formed chunk.
std::optional<std::string> decode_chunk(std::string_view text) {
  // Both quotes must be present, so a value typed by hand without quotes is refused as a whole.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An unescaped quote inside the chunk means stray text, so the chunk is refused rather than
    // guessed at.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case ';':
        out += ';';
        break;
      case 'x': {
        // Exactly two digits must follow. For example, \x7f gives 7*16+15 = 127, while a \x7 at
        // the end of the chunk is refused.
        const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

template <typename T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Only the lowercase words, as format_settings writes them.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Linear search. The return type is the table's value type, so one template serves every table.
template <typename Table>
auto parse_name(const Table& table, std::string_view text)
    -> std::optional<typename Table::value_type::first_type> {
  for (const auto& [value, name] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

template <typename Table, typename Value>
std::string_view name_of(const Table& table, Value value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return table.front().second;
}

// %g gives the short form, e.g. 0.5 as "0.5" and 1 as "1". Reading compares against this same
// text, so both sides must keep one format.
std::string format_time_constant(float seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(seconds));
  return text;
}

// ---- reading ---------------------------------------------------------------------------------

struct Parse {
  // Filled as entries pass their checks. A field whose entry fails is emptied again, so a later
  // bad duplicate undoes an earlier good one.
  Settings settings;
  // Raw window fields, checked together at the end.
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> x;
  std::optional<int> y;
  // String values gather their chunks here; the last key that took a chunk, for the lines that
  // continue it.
  std::map<std::string, std::string> strings;
  // Keys for which at least one chunk failed to decode. Such a value is dropped whole, however
  // many good chunks it also had.
  std::map<std::string, bool> bad_strings;
  // Messages in the order found; parse_settings joins them into one warning.
  std::vector<std::string> problems;
};

void note(Parse& parse, std::string problem) {
  parse.problems.push_back(std::move(problem));
}

template <typename T>
void take(Parse& parse, std::string_view key, std::string_view value, std::optional<T> parsed,
          std::optional<T>& field, bool in_range = true) {
  // On failure the field is reset, not kept, so when a key is given twice the last entry decides,
  // whether it is good or bad.
  if (!parsed || !in_range) {
    note(parse, std::string(key) + " = " + std::string(value) + " is not a valid value");
    field.reset();
    return;
  }
  field = parsed;
}

// The INI reader calls this once per entry, in file order. Returning 1 tells it to go on, so no
// single bad entry stops the parse. The key is the section and the name joined by a dot; e.g. name
// width in [window] gives window.width.
int on_entry(void* user, const char* section_text, const char* name_text, const char* value_text) {
  Parse& parse = *static_cast<Parse*>(user);
  const std::string_view section = section_text;
  const std::string_view name = name_text;
  const std::string_view value = value_text;
  const std::string key = std::string(section) + "." + std::string(name);
  Settings& s = parse.settings;

  // The three text values are only gathered here. They are stored or reported once the whole file
  // is read, in parse_settings.
  if (key == "input.device_id" || key == "input.device_name" || key == "output.path") {
    // A key given again continues the value (a long value is written over several lines).
    if (auto chunk = decode_chunk(value)) {
      parse.strings[key] += *chunk;
    } else {
      parse.bad_strings[key] = true;
    }
    return 1;
  }
  if (key == "input.backend") {
    // transform turns the plain enumerator into the choice type that the field holds.
    take(parse, key, value, parse_name(kBackendNames, value).transform([](auto v) {
      return backend::BackendChoice(v);
    }),
         s.backend);
  } else if (key == "input.sample_rate") {
    const auto rate = parse_integer<std::uint32_t>(value);
    // Accepts 1000 through 768000 Hz; e.g. 48000 is taken and 500 is reported.
    take(parse, key, value, rate, s.sample_rate, rate && *rate >= 1000 && *rate <= 768000);
  } else if (key == "input.channels") {
    const auto channels = parse_integer<std::uint16_t>(value);
    take(parse, key, value, channels, s.channels, channels && *channels >= 1 && *channels <= 64);
  } else if (key == "analysis.fft_size") {
    const auto size = parse_integer<std::uint64_t>(value);
    // Only a size that appears in kFftSizes counts; any other number is reported.
    take(parse, key, value, size, s.fft_size,
         size && std::ranges::find(kFftSizes, *size) != kFftSizes.end());
  } else if (key == "analysis.overlap_percent") {
    const auto overlap = parse_integer<std::uint64_t>(value);
    take(parse, key, value, overlap, s.fft_overlap_percent,
         overlap && std::ranges::find(kOverlaps, *overlap) != kOverlaps.end());
  } else if (key == "analysis.window") {
    take(parse, key, value,
         parse_name(kWindowNames, value).transform([](auto v) { return dsp::WindowKind(v); }),
         s.window_kind);
  } else if (key == "analysis.spectrogram") {
    take(parse, key, value, parse_bool(value), s.spectrogram);
  } else if (key == "analysis.peak_hold") {
    take(parse, key, value, parse_bool(value), s.peak_hold);
  } else if (key == "analysis.bands") {
    take(parse, key, value, parse_name(kBandNames, value), s.bands);
  } else if (key == "analysis.band_weighting") {
    take(parse, key, value, parse_name(kWeightingNames, value), s.band_weighting);
  } else if (key == "analysis.traces") {
    take(parse, key, value, parse_name(kTraceNames, value), s.spectrum_traces);
  } else if (key == "analysis.averaging") {
    take(parse, key, value, parse_name(kAveragingNames, value), s.averaging);
  } else if (key == "analysis.time_constant_s") {
    // Only the offered constants, written as the file writes them.
    std::optional<float> tau;
    for (const float offered : kTimeConstants) {
      // The comparison is of text, not of numbers, so "0.50" matches nothing even when 0.5 is
      // offered.
      if (format_time_constant(offered) == value) tau = offered;
    }
    take(parse, key, value, tau, s.time_constant_s);
  } else if (key == "analysis.smoothing") {
    // The value is parsed as unsigned first so that the 255 check rejects 300. Without that check,
    // the cast would turn 300 into 44.
    const auto fraction = parse_integer<unsigned>(value);
    take(
        parse, key, value,
        fraction ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*fraction)) : std::nullopt,
        s.smoothing,
        fraction && *fraction <= 255 &&
            std::ranges::find(kSmoothings, static_cast<std::uint8_t>(*fraction)) !=
                kSmoothings.end());
  } else if (key == "output.split") {
    // Split choices are matched by their key text, and the field stores the choice's every value.
    const auto choice =
        std::ranges::find_if(kSplitChoices, [&](const SplitChoice& c) { return c.key == value; });
    take(parse, key, value,
         choice == kSplitChoices.end() ? std::nullopt : std::optional(choice->every), s.split);
  } else if (key == "window.width" || key == "window.height") {
    const auto extent = parse_integer<int>(value);
    // The bound is picked by name rather than key, since the section is already known to be
    // window.
    const int minimum = name == "width" ? kMinWindowWidth : kMinWindowHeight;
    take(parse, key, value, extent, name == "width" ? parse.width : parse.height,
         extent && *extent >= minimum && *extent <= kMaxWindowExtent);
  } else if (key == "window.x" || key == "window.y") {
    const auto at = parse_integer<int>(value);
    // Positions may be negative, down to -kMaxWindowExtent.
    take(parse, key, value, at, name == "x" ? parse.x : parse.y,
         at && *at >= -kMaxWindowExtent && *at <= kMaxWindowExtent);
  } else {
    // Unknown keys, including a known name under the wrong section, are reported and otherwise
    // ignored.
    note(parse, "unknown key " + key);
  }
  return 1;
}

// Joins with "; ". No problems give an empty string, which is also what apply_settings returns
// when all went well.
std::string join_problems(const std::vector<std::string>& problems) {
  std::string line;
  for (const std::string& problem : problems) {
    if (!line.empty()) line += "; ";
    line += problem;
  }
  return line;
}

// ---- writing ---------------------------------------------------------------------------------

std::string errno_text(int error) {
  // Text for an errno value, through the generic category.
  return std::error_code(error, std::generic_category()).message();
}

// The first chunk goes after the key. Later chunks go on lines indented by two spaces, which the
// INI reader takes as continuing the same key, so on_entry sees the key again and appends.
void write_string(std::ostringstream& out, std::string_view key, std::string_view value) {
  const std::vector<std::string> chunks = encode_string(value);
  out << key << " = " << chunks.front() << '\n';
  for (std::size_t i = 1; i < chunks.size(); ++i) out << "  " << chunks[i] << '\n';
}

// Requires window.x and window.y to be set. The strip spans the window's width and runs from
// kGrabHeight above y to kGrabHeight below it. It counts when its part inside the area is at least
// grab_width wide and kGrabHeight tall. Example: x = 1900 and width 800 on an area 1920 wide give
// right - left = 1920 - 1900 = 20 < 100, so the window is not on that area.
bool overlaps_grab_area(const WindowGeometry& window, const ScreenArea& area) {
  // The strip at the top of the window by which it is dragged, as wide as the window allows.
  const int grab_width = std::min(window.width, kGrabWidth);
  const int left = std::max(*window.x, area.x);
  const int right = std::min(*window.x + window.width, area.x + area.width);
  const int top = std::max(*window.y - kGrabHeight, area.y);
  const int bottom = std::min(*window.y + kGrabHeight, area.y + area.height);
  return right - left >= grab_width && bottom - top >= kGrabHeight;
}

}  // namespace

// Returns an empty path when no home folder is known (and, outside macOS, no absolute
// XDG_CONFIG_HOME is set); save_settings refuses an empty path.
std::filesystem::path settings_path() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / "Library" / "Application Support" / "Velarion" /
         "settings.ini";
#else
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "velarion" / "settings.ini";
  }
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".config" / "velarion" / "settings.ini";
#endif
}

// Never fails. Each problem becomes part of one warning, and the affected setting stays unset so
// its default applies.
LoadedSettings parse_settings(std::string_view text) {
  Parse parse;
  // The reader takes a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  // A line that is neither a section, an entry nor a comment is reported; the entries around
  // it still count, each checked on its own.
  const int error_line = ini_parse_string(copy.c_str(), on_entry, &parse);
  // A negative result means the reader could not run at all, so nothing gathered is kept.
  if (error_line < 0) {
    LoadedSettings loaded;
    loaded.warning = "cannot be read (all settings at their defaults)";
    return loaded;
  }
  // Only the first such line is known; its number comes from the reader.
  if (error_line > 0) note(parse, "line " + std::to_string(error_line) + " is not an entry");
  // The map is ordered, so string values, and the warnings about them, go by key name rather than
  // by file order.
  for (const auto& [key, value] : parse.strings) {
    if (parse.bad_strings.contains(key)) continue;
    // An empty device id or name is kept as given; only an empty output path is refused.
    if (key == "input.device_id") parse.settings.device_id = value;
    if (key == "input.device_name") parse.settings.device_name = value;
    if (key == "output.path") {
      if (value.empty()) {
        note(parse, "output.path is empty");
      } else {
        parse.settings.output_path = value;
      }
    }
  }
  for (const auto& [key, bad] : parse.bad_strings) {
    note(parse, key + " is not a well-formed quoted text");
  }
  // A size needs both width and height. A position is kept only when both x and y came too;
  // otherwise the window is sized but placed afresh.
  if (parse.width && parse.height) {
    WindowGeometry window{*parse.width, *parse.height, std::nullopt, std::nullopt};
    if (parse.x && parse.y) {
      window.x = parse.x;
      window.y = parse.y;
    } else if (parse.x || parse.y) {
      note(parse, "window position incomplete");
    }
    parse.settings.window = window;
  } else if (parse.width || parse.height) {
    note(parse, "window size incomplete");
  }
  LoadedSettings loaded;
  loaded.settings = std::move(parse.settings);
  if (!parse.problems.empty()) {
    loaded.warning = join_problems(parse.problems) + " (defaults used for what is wrong)";
  }
  return loaded;
}

// A missing file is a normal first run and gives a default result. Any other failure returns the
// unreadable result with its warning and nothing parsed.
LoadedSettings load_settings(const std::filesystem::path& path) {
  LoadedSettings unreadable;
  unreadable.unreadable = true;
  const auto refuse = [&](const std::string& why) {
    unreadable.warning = why + " (all settings at their defaults; this session's choices will not "
                               "be saved over it)";
    return unreadable;
  };
  // Opened once and looked at through the descriptor: what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {};  // a first run
    return refuse("cannot be read: " + errno_text(error));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse("cannot be read: " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
  // The size is checked before anything is read.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
    return refuse("is larger than a settings file can be (1 MiB)");
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; any other read error ends the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("cannot be read: " + errno_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // It grew while being read.
    if (text.size() > kMaxFileBytes) return refuse("is larger than a settings file can be (1 MiB)");
  }
  // The reader takes a C string, so a NUL byte would end the text early. Such a file is refused
  // rather than read in part.
  if (text.find('\0') != std::string::npos) return refuse("is not a text file");
  return parse_settings(text);
}

// Writes only the fields that are set, so an unset field is left out and takes its default when
// read back. The first three sections are always written, even when empty; [window] appears only
// when a size is set.
std::string format_settings(const Settings& s) {
  std::ostringstream out;
  out << "; Velarion's remembered choices, written by the program.\n";
  out << "[input]\n";
  if (s.backend)
    out << "backend = "
        << name_of(kBackendNames, static_cast<backend::BackendChoice::Value>(*s.backend)) << '\n';
  if (s.device_id) write_string(out, "device_id", *s.device_id);
  if (s.device_name) write_string(out, "device_name", *s.device_name);
  if (s.sample_rate) out << "sample_rate = " << *s.sample_rate << '\n';
  if (s.channels) out << "channels = " << *s.channels << '\n';
  out << "\n[analysis]\n";
  if (s.fft_size) out << "fft_size = " << *s.fft_size << '\n';
  if (s.fft_overlap_percent) out << "overlap_percent = " << *s.fft_overlap_percent << '\n';
  if (s.window_kind)
    out << "window = " << name_of(kWindowNames, static_cast<dsp::WindowKind::Value>(*s.window_kind))
        << '\n';
  if (s.spectrogram) out << "spectrogram = " << (*s.spectrogram ? "true" : "false") << '\n';
  if (s.peak_hold) out << "peak_hold = " << (*s.peak_hold ? "true" : "false") << '\n';
  if (s.spectrum_traces) out << "traces = " << name_of(kTraceNames, *s.spectrum_traces) << '\n';
  if (s.averaging) out << "averaging = " << name_of(kAveragingNames, *s.averaging) << '\n';
  if (s.time_constant_s) {
    out << "time_constant_s = " << format_time_constant(*s.time_constant_s) << '\n';
  }
  if (s.smoothing) out << "smoothing = " << static_cast<unsigned>(*s.smoothing) << '\n';
  if (s.bands) out << "bands = " << name_of(kBandNames, *s.bands) << '\n';
  if (s.band_weighting) {
    out << "band_weighting = " << name_of(kWeightingNames, *s.band_weighting) << '\n';
  }
  out << "\n[output]\n";
  if (s.output_path) write_string(out, "path", *s.output_path);
  if (s.split) {
    const auto choice = std::ranges::find_if(
        kSplitChoices, [&](const SplitChoice& c) { return c.every == *s.split; });
    // A split value with no matching choice is left out rather than written as something the
    // reader would reject.
    if (choice != kSplitChoices.end()) out << "split = " << choice->key << '\n';
  }
  if (s.window) {
    out << "\n[window]\n";
    out << "width = " << s.window->width << '\n';
    out << "height = " << s.window->height << '\n';
    // The position is written only as a pair, which is what parse_settings requires to keep it.
    if (s.window->x && s.window->y) {
      out << "x = " << *s.window->x << '\n';
      out << "y = " << *s.window->y << '\n';
    }
  }
  return out.str();
}

FileReplaceSteps default_file_replace_steps() {
  // Plain rename(2). The replace step is held in FileReplaceSteps so that a caller can supply
  // another one.
  return FileReplaceSteps{[](const char* from, const char* to) { return ::rename(from, to); }};
}

// Follows the link chain to its end. A relative link target is taken from the folder that holds
// the link; e.g. ~/.config/velarion/settings.ini pointing to ../dots/s.ini leads to
// ~/.config/dots/s.ini. On any error, or after 40 hops, the path reached so far is returned and
// the write goes there.
std::filesystem::path settings_write_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // As many links as the system itself follows before it gives up (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error)) || error) {
      return target;
    }
    const std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Writes the whole text to a temporary file, syncs it, and only then renames it over the target,
// so the target holds either the old text or the new text in full. Each failure after mkstemp
// removes the temporary file.
std::expected<void, std::string> save_settings(const std::filesystem::path& link,
                                               const Settings& settings,
                                               const FileReplaceSteps& steps) {
  if (link.empty()) return std::unexpected(std::string("no settings folder is known"));
  // A settings file that is a link (into a dotfiles repository, say) stays one: what is
  // replaced is the file it leads to, by a file made in that file's own folder, since a rename
  // works within one file system only.
  const std::filesystem::path path = settings_write_target(link);
  const std::filesystem::path folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected("cannot create " + folder.string() + ": " + error.message());
  }
  // mkstemp replaces the six X characters in place, so temporary then holds the actual name.
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return std::unexpected("cannot create a file in " + folder.string() + ": " + errno_text(errno));
  }
  // errno is saved first, because close and unlink can change it.
  const auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(what + " " + temporary + ": " + errno_text(saved));
  };
  const std::string text = format_settings(settings);
  std::size_t written = 0;
  while (written < text.size()) {
    // A short write is continued from where it stopped.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    written += static_cast<std::size_t>(n);
  }
  // Readable by its owner only, like the rest of the configuration folder (mkstemp's mode).
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot close " + temporary + ": " + errno_text(saved));
  }
  // When the rename fails, the old file stays as it was.
  if (steps.rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot replace " + path.string() + ": " + errno_text(saved));
  }
  // The rename itself reaches the disk with the folder.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is not an error, since the file is already in place.
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

// An awaited device takes precedence over the selected one. Each index into the device list is
// checked first, so an out-of-range selection leaves the field unset.
Settings capture_settings(const RecorderApp& app, std::optional<WindowGeometry> window) {
  Settings s;
  s.backend = app.backend_choice;
  if (const auto& awaited = app.awaited_device) {
    // Not connected, yet still the user's choice: the fallback in use is not remembered.
    if (!awaited->id.empty()) s.device_id = awaited->id;
    if (!awaited->name.empty()) s.device_name = awaited->name;
    s.sample_rate = awaited->sample_rate;
    s.channels = awaited->channels;
  } else if (app.selected_device < app.devices.size()) {
    const backend::AudioDeviceInfo& device =
        app.devices[static_cast<std::size_t>(app.selected_device)];
    s.device_id = device.id;
    s.device_name = device.name;
    if (app.selected_sample_rate < device.sample_rates.size()) {
      s.sample_rate = device.sample_rates[static_cast<std::size_t>(app.selected_sample_rate)];
    }
    if (app.selected_channels < device.channel_counts.size()) {
      s.channels = device.channel_counts[static_cast<std::size_t>(app.selected_channels)];
    }
  }
  s.fft_size = app.fft_size;
  s.fft_overlap_percent = app.fft_overlap_percent;
  s.window_kind = app.window_kind;
  // These two are atomics, read with relaxed order; the loads order no other memory.
  s.spectrogram = app.spectrogram_enabled->load(std::memory_order_relaxed);
  s.peak_hold = app.peak_hold->load(std::memory_order_relaxed);
  s.spectrum_traces = app.trace_mode;
  s.averaging = app.spectrum_processing.averaging;
  s.time_constant_s = app.spectrum_processing.time_constant_s;
  s.smoothing = app.spectrum_processing.smoothing;
  s.bands = app.band_view;
  s.band_weighting = app.band_weighting;
  s.output_path = app.output_path;
  s.split = app.split_every;
  s.window = window;
  return s;
}

// Only fields that are set change the app; the rest keep their current values. Returns the
// problems as one line, empty when there are none.
std::string apply_settings(const Settings& s, RecorderApp& app) {
  std::vector<std::string> problems;
  if (s.backend && *s.backend != app.backend_choice) {
    app.backend_choice = *s.backend;
    // The backend is switched first, because the remembered device is then looked up in the device
    // list that this refresh produces.
    app.refresh_backend_and_devices();
    // Not a refresh the user asked for: the status reads as at any start.
    app.status = app.devices.empty() ? "No input devices found" : "Idle";
  }
  if (s.device_id || s.device_name) {
    // The awaited device stays recorded even when it is not found, so capture_settings keeps
    // remembering it.
    app.awaited_device =
        RecorderApp::AwaitedDevice{s.device_id.value_or(""), s.device_name.value_or(""),
                                   s.sample_rate, s.channels};
    if (!app.select_awaited_device()) {
      // Falls back to the id when no name was remembered.
      const std::string& name =
          app.awaited_device->name.empty() ? app.awaited_device->id : app.awaited_device->name;
      problems.push_back("the remembered device \"" + name +
                         "\" is not connected; the default device is used until it is");
    }
  }
  if (s.fft_size) app.fft_size = *s.fft_size;
  if (s.fft_overlap_percent) app.fft_overlap_percent = *s.fft_overlap_percent;
  if (s.window_kind) app.window_kind = *s.window_kind;
  if (s.spectrogram) app.spectrogram_enabled->store(*s.spectrogram, std::memory_order_relaxed);
  if (s.peak_hold) app.peak_hold->store(*s.peak_hold, std::memory_order_relaxed);
  if (s.spectrum_traces) app.trace_mode = *s.spectrum_traces;
  if (s.averaging) app.spectrum_processing.averaging = *s.averaging;
  if (s.time_constant_s) app.spectrum_processing.time_constant_s = *s.time_constant_s;
  if (s.smoothing) app.spectrum_processing.smoothing = *s.smoothing;
  if (s.bands) app.band_view = *s.bands;
  if (s.band_weighting) app.band_weighting = *s.band_weighting;
  if (s.output_path) app.output_path = *s.output_path;
  if (s.split) app.split_every = *s.split;
  return join_problems(problems);
}

// Caps the preferred size at the work area less a margin on each side, but never below the minimum
// window size. Example: a work area 1280 wide with margin 40 gives room 1200, so a preferred 1600
// becomes 1200; a 300-wide area gives 220, which is raised to 400.
WindowGeometry fit_window(int preferred_width, int preferred_height, const ScreenArea& work_area,
                          int margin) {
  const int room_width = std::max(work_area.width - 2 * margin, kMinWindowWidth);
  const int room_height = std::max(work_area.height - 2 * margin, kMinWindowHeight);
  return WindowGeometry{std::min(preferred_width, room_width),
                        std::min(preferred_height, room_height), std::nullopt, std::nullopt};
}

// A remembered position survives only if its title strip lies on one of the work areas; the first
// such area in the list is used, and the size is fitted to it. Otherwise the position is dropped
// and the size is fitted to the primary area.
WindowGeometry place_remembered_window(const WindowGeometry& remembered,
                                       std::span<const ScreenArea> work_areas,
                                       const ScreenArea& primary, int margin) {
  const ScreenArea* home = &primary;
  WindowGeometry placed = remembered;
  if (remembered.x && remembered.y) {
    const auto on = std::ranges::find_if(
        work_areas, [&](const ScreenArea& area) { return overlaps_grab_area(remembered, area); });
    if (on == work_areas.end()) {
      placed.x.reset();
      placed.y.reset();
    } else {
      home = &*on;
    }
  }
  const WindowGeometry fitted = fit_window(remembered.width, remembered.height, *home, margin);
  placed.width = fitted.width;
  placed.height = fitted.height;
  return placed;
}

// With writable false, every update and flush does nothing.
SettingsKeeper::SettingsKeeper(std::filesystem::path path, Settings saved, FileReplaceSteps steps,
                               bool writable)
    : path_(std::move(path)),
      saved_(std::move(saved)),
      steps_(std::move(steps)),
      writable_(writable) {}

// Writes only when something changed and at least one second has passed since the last attempt. A
// change skipped here is picked up by a later update or by flush.
void SettingsKeeper::update(const Settings& now, Clock::time_point at) {
  if (!writable_ || now == saved_) return;
  if (last_write_ && at - *last_write_ < std::chrono::seconds(1)) return;
  write(now, at);
}

// Skips the one-second wait, so the latest change reaches the file.
void SettingsKeeper::flush(const Settings& now) {
  if (!writable_ || now == saved_) return;
  write(now, Clock::now());
}

void SettingsKeeper::write(const Settings& now, Clock::time_point at) {
  // The time is recorded before trying, so failing writes are also held to one per second.
  last_write_ = at;
  auto saved = save_settings(path_, now, steps_);
  if (saved) {
    // Only a successful write becomes the new saved state; after a failure the same change is
    // tried again later.
    saved_ = now;
    failure_reported_ = false;
    return;
  }
  // A failure is printed once, and not again until a write succeeds.
  if (!failure_reported_) {
    std::cerr << "Warning: cannot save the settings: " << saved.error() << '\n';
    failure_reported_ = true;
  }
}

}  // namespace velarion::app
