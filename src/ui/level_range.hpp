// The decibel range the spectrum and spectrogram views show.
#pragma once

namespace velarion::ui {

// Levels at or below the floor sit on a plot's bottom edge (and stand for "nothing yet").
inline constexpr float kDisplayFloorDb = -140.0f;
inline constexpr float kDisplayCeilingDb = 20.0f;
// The spectrum's level grid: a line every 20 dB from the floor to the ceiling.
inline constexpr float kLevelGridStepDb = 20.0f;

}  // namespace velarion::ui
