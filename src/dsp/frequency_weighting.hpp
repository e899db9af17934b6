// Frequency weightings A, C and Z of sound level meters (IEC 61672-1), as gains at a frequency.
#pragma once

#include <cstdint>
#include <string_view>

namespace velarion::dsp {

enum class FrequencyWeighting : std::uint8_t { Z, A, C };

// "Z", "A" or "C".
std::string_view weighting_name(FrequencyWeighting weighting);

// The weighting's gain in dB at `hz`, from the analogue poles the standard gives (20.6 Hz,
// 107.7 Hz, 737.9 Hz, 12194 Hz), normalised to 0 dB at 1 kHz: the response of the ideal
// weighting network, not of a digital filter, so it holds up to the sample rate's Nyquist
// frequency without a bilinear warp. Z is 0 dB everywhere; at 0 Hz A and C are -infinity.
double weighting_db(FrequencyWeighting weighting, double hz);

// The same as a power ratio (|H|^2), which is what a power spectrum is multiplied by.
double weighting_power_gain(FrequencyWeighting weighting, double hz);

}  // namespace velarion::dsp
