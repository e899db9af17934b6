/*
 * Builds the source list by asking a device-input backend and, when requested, a screen-capture
 * backend from the factory for their inputs, wrapping each in a Source tagged with its backend and
 * default mark. match_source resolves a --source query against that list by exact id, then
 * ASCII-case-insensitive substring, then a whole-name tie-break. format_listing_text and
 * format_listing_json only read a finished listing: the text form escapes names through printable
 * and groups screen-capture targets by backend and kind, while the JSON form strips the kind tag
 * from names, groups by kind alone and replaces invalid UTF-8.
 */
#include "cli/sources.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "io/channel_layout.hpp"

namespace velarion::cli {

namespace {

// Only A to Z are folded. Every other byte, including those of UTF-8 multibyte sequences, passes
// unchanged, so matching does not depend on the C locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The return after the switch covers a value outside the three enumerators, which is then reported
// as f32.
std::string_view format_word(backend::AudioSampleFormat format) {
  switch (format) {
    case backend::AudioSampleFormat::F32:
      return "f32";
    case backend::AudioSampleFormat::I16:
      return "i16";
    case backend::AudioSampleFormat::U16:
      return "u16";
  }
  return "f32";
}

// Gives "44100, 48000" for two rates, and "none" for an empty vector so a listing field is never
// blank.
template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out.empty() ? std::string("none") : out;
}

// Both tests must hold, so a device-input source never falls into a display, application or window
// group of the text listing.
bool is_screen_capture_kind(const Source& source, std::string_view kind) {
  return source.backend == backend::BackendChoice::ScreenCaptureKit && source_kind(source) == kind;
}

}  // namespace

std::string screen_capture_unavailable_line(std::string_view reason) {
  return "Screen-capture targets (displays, applications, windows) need an X display: " +
         std::string(reason) + ".";
}

SourceListing list_sources(const backend::BackendFactory& factory, bool with_screen_capture) {
  SourceListing listing;
  {
    // Gone before the screen-capture listing, so this program's own connection to the sound
    // server is not listed among the applications.
    const auto devices = factory(backend::BackendChoice::DeviceInput);
    if (auto listed = devices->enumerate_input_devices()) {
      // The server's default input, as the window selects it; the first where none is marked.
      const auto marked =
          std::find_if(listed->begin(), listed->end(),
                       [](const backend::AudioDeviceInfo& d) { return d.is_default; });
      // With the marked default at index 2, chosen is 2; with none marked, it is 0. Only the first
      // marked entry counts. An empty list leaves chosen at 0, but the loop adds nothing, so no
      // source is marked.
      const std::size_t chosen =
          marked == listed->end() ? 0 : static_cast<std::size_t>(marked - listed->begin());
      for (std::size_t i = 0; i < listed->size(); ++i) {
        listing.sources.push_back(
            Source{backend::BackendChoice::DeviceInput, std::move((*listed)[i]), i == chosen});
      }
    } else {
      // A device failure does not stop the listing: screen-capture targets are still asked for
      // below.
      listing.device_error = listed.error();
    }
  }
  // Without screen capture, screen_capture_listed stays false and the text listing prints the
  // unavailable line instead of target headings.
  if (!with_screen_capture) return listing;
  listing.screen_capture_listed = true;
  // Screen-capture targets are never marked default, so only a device input can be the default.
  const auto screen = factory(backend::BackendChoice::ScreenCaptureKit);
  if (auto listed = screen->enumerate_input_devices()) {
    for (auto& info : *listed) {
      listing.sources.push_back(
          Source{backend::BackendChoice::ScreenCaptureKit, std::move(info), false});
    }
  } else {
    // screen_capture_listed stays true here, so the JSON "available" becomes false while "reason"
    // carries the backend's error.
    listing.screen_capture_failed = true;
    listing.screen_capture_note = listed.error();
  }
  return listing;
}

std::string_view source_kind(const Source& source) {
  switch (source.info.kind) {
    case backend::SourceKind::Device:
      return "device";
    case backend::SourceKind::Display:
      return "display";
    case backend::SourceKind::Application:
      return "application";
    case backend::SourceKind::Window:
      return "window";
  }
  return "device";
}

// An exact id wins even when other names contain the query. With names "USB Mic" and "USB Mic
// Pro", the query "usb mic" is in both, and the whole-name pass picks "USB Mic". The query "usb"
// matches no whole name, so it fails with Several listing both.
std::expected<std::size_t, MatchFailure> match_source(std::span<const Source> sources,
                                                      std::string_view query) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].info.id == query) return i;
  }
  const std::string needle = lowered(query);
  std::vector<std::size_t> containing;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (lowered(sources[i].info.name).find(needle) != std::string::npos) containing.push_back(i);
  }
  if (containing.size() == 1) return containing.front();
  if (containing.empty()) {
    MatchFailure failure{MatchFailure::Kind::NoMatch, {}};
    // For no match, candidates are every index, so the caller can show the full list.
    for (std::size_t i = 0; i < sources.size(); ++i) failure.candidates.push_back(i);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::size_t> whole;
  for (std::size_t i : containing) {
    if (lowered(sources[i].info.name) == needle) whole.push_back(i);
  }
  if (whole.size() == 1) return whole.front();
  // Several carries every containing index, not only the whole-name ones, so two sources with the
  // same name are both offered.
  return std::unexpected(MatchFailure{MatchFailure::Kind::Several, std::move(containing)});
}

// Tab, newline and carriage return get letter escapes. Other bytes below 0x20, and 0x7F, become \x
// and two lowercase hex digits, e.g. byte 0x07 gives "\x07". Bytes from 0x80 up pass unchanged, so
// UTF-8 names keep their characters.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Eight bytes hold the four escape characters plus the terminator.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// A take of the source's own channel count names its channels so, in the file's order; empty
// when the source does not name them.
std::vector<std::string> file_channel_names(const backend::AudioDeviceInfo& info) {
  // Names are given only when their count equals the default channel count. With 2 default
  // channels and names L and R they are returned in file order; one name for 2 channels, or no
  // default count, gives none.
  if (!info.default_channels || info.channel_names.size() != *info.default_channels) return {};
  return io::file_channel_layout(*info.default_channels, info.channel_names).names;
}

}  // namespace

std::string source_line(const Source& source) {
  // Only the name is escaped; the id is printed as the backend gave it.
  std::string line = source.info.id + "  " + printable(source.info.name);
  if (source.is_default) line += "  [default]";
  // The loopback mark is shown only for device inputs, even if a screen-capture target reports
  // is_loopback.
  if (source.backend == backend::BackendChoice::DeviceInput && source.info.is_loopback) {
    line += "  [loopback]";
  }
  return line;
}

std::string format_listing_text(const SourceListing& listing) {
  std::string out = "Device inputs:\n";
  if (listing.device_error) {
    out += "  (cannot be listed: " + printable(*listing.device_error) + ")\n";
  }
  bool any_device = false;
  for (const Source& source : listing.sources) {
    if (source.backend != backend::BackendChoice::DeviceInput) continue;
    any_device = true;
    out += "  " + source_line(source) + "\n";
    std::string formats;
    for (const auto format : source.info.sample_formats) {
      if (!formats.empty()) formats += ", ";
      formats += format_word(format);
    }
    out += "      rates: " + joined(source.info.sample_rates) +
           " Hz; channels: " + joined(source.info.channel_counts) +
           "; formats: " + (formats.empty() ? std::string("none") : formats);
    // "own format" appears only when both the default rate and the default channel count are
    // known.
    if (source.info.default_sample_rate && source.info.default_channels) {
      out += "; own format: " + std::to_string(*source.info.default_sample_rate) + " Hz, " +
             std::to_string(*source.info.default_channels) + " ch";
    }
    out += "\n";
    if (const auto names = file_channel_names(source.info); !names.empty()) {
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + printable(name);
      out += "      channels in file order: " + list + "\n";
    }
  }
  // "(none)" is skipped after an error line, so a failed device listing does not also claim there
  // are no devices.
  if (!any_device && !listing.device_error) out += "  (none)\n";

  // The early return means no Displays, Applications or Windows headings are printed. A note set
  // on the listing is the reason; otherwise "none found".
  if (!listing.screen_capture_listed) {
    out +=
        screen_capture_unavailable_line(listing.screen_capture_note.value_or("none found")) + "\n";
    return out;
  }
  // A failed screen-capture listing prints one error line in place of all three groups.
  if (listing.screen_capture_failed) {
    out += "Screen-capture targets cannot be listed: " +
           printable(listing.screen_capture_note.value_or("unknown error")) + "\n";
    return out;
  }
  // The groups always appear in this order. Each heading is printed even when empty, followed by
  // "(none)".
  for (const auto& [kind, title] :
       {std::pair{"display", "Displays"}, std::pair{"application", "Applications"},
        std::pair{"window", "Windows"}}) {
    out += std::string(title) + ":\n";
    bool any = false;
    for (const Source& source : listing.sources) {
      if (!is_screen_capture_kind(source, kind)) continue;
      any = true;
      out += "  " + source_line(source) + "\n";
    }
    if (!any) out += "  (none)\n";
  }
  return out;
}

namespace {

// A screen-capture target's name without the "[App] " (or "[Display] ", "[Window] ") the lists
// put before it: in JSON the kind has a field of its own.
std::string bare_name(const Source& source) {
  // A tag is removed only when the name starts with exactly the tag for its own kind. Device names
  // have an empty tag and are returned whole.
  const std::string_view kind = source_kind(source);
  const std::string_view tag = kind == "display"       ? "[Display] "
                               : kind == "application" ? "[App] "
                               : kind == "window"      ? "[Window] "
                                                       : "";
  const std::string& name = source.info.name;
  if (!tag.empty() && name.starts_with(tag)) return name.substr(tag.size());
  return name;
}

}  // namespace

std::string format_listing_json(const SourceListing& listing) {
  using nlohmann::json;
  // Unknown defaults and channel names become JSON null rather than being left out, so every entry
  // has the same keys.
  const auto source_json = [](const Source& source) {
    json formats = json::array();
    for (const auto format : source.info.sample_formats) formats.push_back(format_word(format));
    json entry = {{"id", source.info.id},
                  {"name", bare_name(source)},
                  {"kind", source_kind(source)},
                  {"default", source.is_default},
                  {"loopback", source.info.is_loopback},
                  {"sample_rates", source.info.sample_rates},
                  {"channel_counts", source.info.channel_counts},
                  {"sample_formats", std::move(formats)}};
    entry["default_sample_rate"] =
        source.info.default_sample_rate ? json(*source.info.default_sample_rate) : json(nullptr);
    entry["default_channels"] =
        source.info.default_channels ? json(*source.info.default_channels) : json(nullptr);
    // What a take of its own channel count calls its channels, in the file's order.
    const auto names = file_channel_names(source.info);
    entry["channel_names"] = names.empty() ? json(nullptr) : json(names);
    return entry;
  };

  json devices = json::array();
  json displays = json::array();
  json applications = json::array();
  json windows = json::array();
  for (const Source& source : listing.sources) {
    const std::string_view kind = source_kind(source);
    // Grouping here uses the kind alone: any kind other than display, application or window goes
    // to devices, whichever backend listed it.
    json& list = kind == "display"       ? displays
                 : kind == "application" ? applications
                 : kind == "window"      ? windows
                                         : devices;
    list.push_back(source_json(source));
  }
  json document;
  document["devices"] = std::move(devices);
  document["device_error"] = listing.device_error ? json(*listing.device_error) : json(nullptr);
  json screen;
  // true only when targets were asked for and listing them did not fail; "reason" is filled from
  // the note in either case.
  screen["available"] = listing.screen_capture_listed && !listing.screen_capture_failed;
  screen["reason"] =
      listing.screen_capture_note ? json(*listing.screen_capture_note) : json(nullptr);
  screen["displays"] = std::move(displays);
  screen["applications"] = std::move(applications);
  screen["windows"] = std::move(windows);
  document["screen_capture"] = std::move(screen);
  // Names come from other programs: a byte sequence that is not UTF-8 becomes U+FFFD instead
  // of ending the listing.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace velarion::cli
