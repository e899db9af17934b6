// Durations as the command line takes them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velarion::cli {

// Seconds from "SECONDS" (digits with an optional fraction: "3", "2.5") or "[HH:]MM:SS[.frac]"
// (the leading field any number of digits, the others two digits below 60: "1:30",
// "01:02:03.5"). Zero, negative, signed, exponent, empty or otherwise malformed text is an
// error that says what is accepted.
std::expected<double, std::string> parse_duration(std::string_view text);

// "HH:MM:SS.t" for an elapsed or recorded time (tenths; hours grow past two digits).
std::string format_clock(double seconds);

}  // namespace velarion::cli
