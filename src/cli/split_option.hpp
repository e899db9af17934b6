// `--split DURATION|SIZE`: after how long, or how large a file, a take goes on in its next segment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "io/take_files.hpp"

namespace velarion::cli {

// A duration in any form --duration takes ("600", "1:00:00", "15:00"), or a size: a number
// (with an optional fraction) and a unit, decimal (kB, MB, GB, TB: powers of 1000) or binary
// (KiB, MiB, GiB, TiB: powers of 1024), case as written here or all lower/upper ("500MB",
// "2GiB", "1.5 GB"). At least a second or a megabyte, so a typo cannot make a file a frame.
std::expected<io::SplitEvery, std::string> parse_split(std::string_view text);

// "10 s", "15 min", "1 h", "500 MB", "2 GiB", as the summary names the split.
std::string describe_split(const io::SplitEvery& split);

}  // namespace velarion::cli
