// The analysis choices the control panel offers (and the only ones a settings file may hold).
#pragma once

#include <array>
#include <cstdint>

namespace velarion::app {

inline constexpr std::array<std::uint64_t, 5> kFftSizes{1024, 2048, 4096, 8192, 16384};
inline constexpr std::array<std::uint64_t, 4> kOverlaps{0, 50, 75, 87};
// The exponential average's time constants offered, in seconds.
inline constexpr std::array<float, 5> kTimeConstants{0.1F, 0.3F, 1.0F, 3.0F, 10.0F};
// Fractional-octave smoothing: 1/N octave, 0 for off.
inline constexpr std::array<std::uint8_t, 6> kSmoothings{0, 24, 12, 6, 3, 1};

}  // namespace velarion::app
