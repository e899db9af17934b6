/*
 * Parses duration text either as plain decimal seconds or as colon-separated clock fields,
 * checking the characters by hand before converting each piece with a locale-independent stream
 * read. Both shapes end in the same range checks, so a result is finite, above zero and at most
 * kLongestSeconds. format_clock goes the other way, printing seconds as a clock with tenths.
 */
#include "cli/duration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <optional>
#include <sstream>
#include <vector>

namespace velarion::cli {

namespace {

// Longer than anyone records (about 31 years): beyond it the frame counts stop being exact.
constexpr double kLongestSeconds = 1e9;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "digits[.digits]" or ".digits"; nothing else (no sign, no exponent, no spaces, no dot last).
bool is_plain_number(std::string_view text) {
  // Only the first dot splits the text. "2.5" and ".5" pass. "5." fails because the fraction after
  // a dot must be non-empty, "" fails because a whole part without a dot must be non-empty, and
  // "1.2.3" fails because its fraction holds a dot.
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto all_digits = [](std::string_view part) {
    return part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(whole) || !all_digits(fraction)) return false;
  return dot == std::string_view::npos ? !whole.empty() : !fraction.empty();
}

// The text read in the C locale; the callers have checked it is plain decimal.
std::optional<double> to_double(std::string_view text) {
  std::istringstream stream{std::string(text)};
  // The classic locale keeps "." as the decimal point whatever the global locale is. The peek
  // check rejects any characters left over.
  stream.imbue(std::locale::classic());
  double value = 0.0;
  stream >> value;
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return value;
}

// Splits on every colon and keeps empty fields: "1::30" gives "1", "", "30", and "" gives one
// empty field. On the last pass, colon is npos and substr clamps to the rest of the text.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return fields;
}

}  // namespace

std::expected<double, std::string> parse_duration(std::string_view text) {
  const auto malformed = [&] {
    return std::unexpected("invalid duration '" + std::string(text) +
                           "': expected SECONDS (such as 90 or 2.5) or HH:MM:SS (such as "
                           "01:30:00 or 1:30)");
  };
  double seconds = 0.0;
  const std::vector<std::string_view> fields = split_fields(text);
  if (fields.size() == 1) {
    if (!is_plain_number(text)) return malformed();
    const auto value = to_double(text);
    if (!value) return malformed();
    seconds = *value;
  } else if (fields.size() <= 3) {
    // The leading field: whole hours (or minutes for MM:SS), any number of digits.
    const std::string_view lead = fields.front();
    // The leading field is whole digits with no fraction and no upper bound, so "90:00" is 5400 s.
    if (lead.empty() || lead.find_first_not_of("0123456789") != std::string_view::npos) {
      return malformed();
    }
    const auto lead_value = to_double(lead);
    if (!lead_value) return malformed();
    double total = *lead_value;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string_view field = fields[i];
      const bool last = i + 1 == fields.size();
      // Two digits below 60; only the seconds may carry a fraction.
      if (field.size() < 2 || !is_digit(field[0]) || !is_digit(field[1])) return malformed();
      // A third character is allowed only in the last field, and only as a fraction after two
      // digits. "03.5" passes there, "3.5" fails the two-digit test, and "03.5" fails in a middle
      // field.
      if (field.size() > 2 && !(last && field[2] == '.' && is_plain_number(field))) {
        return malformed();
      }
      const auto value = to_double(field);
      if (!value || *value >= 60.0) return malformed();
      // Each step shifts the total by one base-60 place: "1:02:03.5" gives 1·60+2 = 62, then
      // 62·60+3.5 = 3723.5.
      total = total * 60.0 + *value;
    }
    seconds = total;
  } else {
    return malformed();
  }
  if (!std::isfinite(seconds) || seconds > kLongestSeconds) {
    return std::unexpected("invalid duration '" + std::string(text) + "': too long");
  }
  if (seconds <= 0.0) {
    return std::unexpected("invalid duration '" + std::string(text) + "': must be more than zero");
  }
  return seconds;
}

std::string format_clock(double seconds) {
  // Negative input clamps to zero. The 1e-9 nudge keeps a product just below a whole tenth from
  // flooring one tenth short. For example, 3723.56 s gives 37235 tenths, printed "01:02:03.5".
  const auto tenths = static_cast<std::uint64_t>(std::floor(std::max(seconds, 0.0) * 10.0 + 1e-9));
  const std::uint64_t whole = tenths / 10;
  char text[48];
  std::snprintf(
      text, sizeof text, "%02llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(whole / 3600),
      static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60),
      static_cast<unsigned long long>(tenths % 10));
  return text;
}

}  // namespace velarion::cli
