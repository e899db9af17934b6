/*
 * Parses a --split argument into io::SplitEvery and renders one back as text. Digits and dots
 * followed by anything but a colon are read as a size: the number is scaled by a unit from kUnits
 * and must fall between 1 MB and 1e18 bytes. Any other text goes to parse_duration, must be at
 * least one second long, and is stored as rounded milliseconds. describe_split prints milliseconds
 * as whole hours, whole minutes or seconds, and bytes in the largest unit that divides them
 * exactly.
 */
#include "cli/split_option.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <sstream>

#include "cli/duration.hpp"

namespace velarion::cli {

namespace {

// "'TEXT' is no split: WHY", built by appending: GCC 12 at -O3 warns (-Werror=restrict) on the
// same text built with operator+ from a temporary.
std::string no_split(std::string_view text, std::string_view why) {
  std::string message = "'";
  message.append(text);
  message.append("' is no split: ");
  message.append(why);
  return message;
}

struct Unit {
  std::string_view name;
  double bytes;
};

// describe_split scans this table from the end, so the binary units (TiB down to KiB) are tried
// before the decimal ones.
constexpr std::array<Unit, 9> kUnits = {{{"B", 1.0},
                                         {"kB", 1e3},
                                         {"MB", 1e6},
                                         {"GB", 1e9},
                                         {"TB", 1e12},
                                         {"KiB", 1024.0},
                                         {"MiB", 1024.0 * 1024},
                                         {"GiB", 1024.0 * 1024 * 1024},
                                         {"TiB", 1024.0 * 1024 * 1024 * 1024}}};

constexpr double kSmallestBytes = 1e6;
constexpr double kSmallestSeconds = 1.0;
constexpr double kLargestBytes = 1e18;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts the table spelling, all lowercase or all uppercase: "MiB", "mib" and "MIB" match, "Mib"
// does not; "KB" matches kB.
const Unit* unit_named(std::string_view name) {
  for (const Unit& unit : kUnits) {
    std::string upper = lower(unit.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == unit.name || name == lower(unit.name) || name == upper) return &unit;
  }
  return nullptr;
}

std::string usage() {
  return "a split is a duration (SECONDS or HH:MM:SS) or a size such as 500MB or 2GiB "
         "(kB, MB, GB, TB in powers of 1000; KiB, MiB, GiB, TiB in powers of 1024)";
}

}  // namespace

std::expected<io::SplitEvery, std::string> parse_split(std::string_view text) {
  // "500MB" has its unit at 3, giving number "500" and unit "MB". "01:30:00" stops at a colon and
  // "90" has no unit, so both go to parse_duration. Text starting with a letter also falls through
  // there.
  const std::size_t unit_at = text.find_first_not_of("0123456789.");
  if (unit_at != std::string_view::npos && unit_at > 0 && text[unit_at] != ':') {
    std::string_view number = text.substr(0, unit_at);
    std::string_view name = text.substr(unit_at);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    const Unit* unit = unit_named(name);
    const auto dots = std::count(number.begin(), number.end(), '.');
    if (unit == nullptr || dots > 1 || number.front() == '.' || number.back() == '.') {
      return std::unexpected(no_split(text, usage()));
    }
    std::istringstream stream{std::string(number)};
    stream.imbue(std::locale::classic());
    double value = 0.0;
    stream >> value;
    const double bytes = value * unit->bytes;
    // The negated comparison also rejects NaN. "0.5MB" gives 500000 bytes and is refused; "1MB" is
    // exactly the minimum and passes.
    if (stream.fail() || !(bytes >= kSmallestBytes) || bytes > kLargestBytes) {
      return std::unexpected(no_split(text, "a size split is at least 1 MB"));
    }
    return io::SplitEvery{io::SplitEvery::Kind::Bytes,
                          static_cast<std::uint64_t>(std::llround(bytes))};
  }
  auto seconds = parse_duration(text);
  if (!seconds) return std::unexpected(no_split(text, usage()));
  if (*seconds < kSmallestSeconds) {
    return std::unexpected(no_split(text, "a time split is at least 1 second"));
  }
  // "1.5" seconds is stored as 1500 milliseconds.
  return io::SplitEvery{io::SplitEvery::Kind::Milliseconds,
                        static_cast<std::uint64_t>(std::llround(*seconds * 1000.0))};
}

std::string describe_split(const io::SplitEvery& split) {
  char text[64];
  const auto amount = static_cast<double>(split.amount);
  switch (split.kind) {
    case io::SplitEvery::Kind::Off:
      return "off";
    case io::SplitEvery::Kind::Milliseconds:
      // 7200000 ms prints "2 h" and 120000 prints "2 min", but 90000 is not a whole minute and
      // prints "90 s".
      if (split.amount % 3'600'000 == 0) {
        std::snprintf(text, sizeof text, "%.0f h", amount / 3.6e6);
      } else if (split.amount % 60'000 == 0) {
        std::snprintf(text, sizeof text, "%.0f min", amount / 6e4);
      } else {
        std::snprintf(text, sizeof text, "%g s", amount / 1e3);
      }
      return text;
    case io::SplitEvery::Kind::Bytes:
      // 1024000 bytes prints "1000 KiB", because KiB is tried before MB. 500000000 is no whole KiB
      // multiple and prints "500 MB". B divides any amount of 1 or more, so the line after the
      // loop is reached only for zero.
      for (auto it = kUnits.rbegin(); it != kUnits.rend(); ++it) {
        const double units = amount / it->bytes;
        if (units >= 1.0 && units == std::floor(units)) {
          std::snprintf(text, sizeof text, "%.0f %s", units, std::string(it->name).c_str());
          return text;
        }
      }
      std::snprintf(text, sizeof text, "%.0f B", amount);
      return text;
  }
  return "off";
}

}  // namespace velarion::cli
