// The "Split every" choices: how a take is cut into numbered segments.
#pragma once

#include <array>
#include <string_view>

#include "io/take_files.hpp"

namespace velarion::app {

struct SplitChoice {
  std::string_view label;  // as the menu shows it
  std::string_view key;    // as the settings file keeps it
  io::SplitEvery every;
};

inline constexpr std::array<SplitChoice, 5> kSplitChoices = {{
    {"Off", "off", {io::SplitEvery::Kind::Off, 0}},
    {"15 min", "15min", {io::SplitEvery::Kind::Milliseconds, 15 * 60'000}},
    {"30 min", "30min", {io::SplitEvery::Kind::Milliseconds, 30 * 60'000}},
    {"1 h", "1h", {io::SplitEvery::Kind::Milliseconds, 60 * 60'000}},
    {"2 GiB", "2GiB", {io::SplitEvery::Kind::Bytes, std::uint64_t{2} << 30}},
}};

}  // namespace velarion::app
