// The capture sources the command line lists and records: device inputs and screen-capture
// targets, how a --source argument picks one, and the listing as text or JSON.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"

namespace velarion::cli {

// One source as a backend listed it.
struct Source {
  backend::BackendChoice backend = backend::BackendChoice::DeviceInput;
  backend::AudioDeviceInfo info;
  // The one `record` takes without --source: the server's default input, as in the window.
  bool is_default = false;
};

// Everything `list` shows. A part that could not be listed carries its error instead.
struct SourceListing {
  std::vector<Source> sources;
  std::optional<std::string> device_error;
  // Screen-capture targets were asked for (a display is there).
  bool screen_capture_listed = false;
  // Why there are no screen-capture targets: no display, or the listing failed.
  std::optional<std::string> screen_capture_note;
  bool screen_capture_failed = false;
};

// Whether screen-capture targets can be listed: on Linux only with an X display that opens
// (the reason when not); elsewhere always.
std::expected<void, std::string> screen_capture_available();

// The line that says why no screen-capture targets are listed.
std::string screen_capture_unavailable_line(std::string_view reason);

// Device inputs (the first is the default), then, when `with_screen_capture`, the
// screen-capture targets, each from a fresh backend made by `factory`.
SourceListing list_sources(const backend::BackendFactory& factory, bool with_screen_capture);

// "device", "display", "application" or "window": the source's kind.
std::string_view source_kind(const Source& source);

// Why a --source argument picked nothing: no source matches, or several do (`candidates`
// are then those; for no match, every source).
struct MatchFailure {
  enum class Kind { NoMatch, Several };
  Kind kind = Kind::NoMatch;
  std::vector<std::size_t> candidates;
};

// The source a --source argument names: the one whose id is exactly `query`, else the one whose
// name contains `query` ignoring ASCII case; among several such, the one whose whole name is
// `query` ignoring case, when exactly one is.
std::expected<std::size_t, MatchFailure> match_source(std::span<const Source> sources,
                                                      std::string_view query);

// The text control characters replaced by escapes (\t, \n, \x1b...): a name printed to a
// terminal can neither break the listing's lines nor send the terminal commands.
std::string printable(std::string_view text);

// One line for a source: its id and name, and its marks.
std::string source_line(const Source& source);

// The human-readable listing: device inputs with their formats, then displays, applications
// and windows, or the line saying why screen-capture targets are missing.
std::string format_listing_text(const SourceListing& listing);

// The listing as one JSON document (invalid UTF-8 in a name is replaced, never fatal).
std::string format_listing_json(const SourceListing& listing);

}  // namespace velarion::cli
