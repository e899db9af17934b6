// The analysis choices the control panel offers (and the only ones a settings file may hold).
#pragma once

#include <array>
#include <cstdint>

namespace velarion::app {

inline constexpr std::array<std::uint64_t, 5> kFftSizes{1024, 2048, 4096, 8192, 16384};
inline constexpr std::array<std::uint64_t, 4> kOverlaps{0, 50, 75, 87};

}  // namespace velarion::app
