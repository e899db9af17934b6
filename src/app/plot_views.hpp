// The three plot views as the plot area calls them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ui/readout.hpp"

namespace velarion::app {

// The three plot views as the plot area calls them; ImGui draws them in the program,
// tests record the calls.
class PlotViews {
 public:
  virtual ~PlotViews() = default;
  virtual void waveform(std::span<const float> samples) = 0;
  // `held_db`: the peak hold's trace, empty when none is to be drawn. Returns true when the
  // user clicked the plot (which restarts the peak hold).
  virtual bool spectrum(std::span<const float> spectrum_db, std::span<const float> held_db,
                        float floor_db, float ceiling_db, std::uint32_t sample_rate) = 0;
  // `computed_at`: when the spectrum of each row was computed, one time per row.
  virtual void spectrogram(std::span<const std::vector<float>> rows,
                           std::span<const ui::ReadoutClock::time_point> computed_at,
                           float floor_db, float ceiling_db, std::uint32_t sample_rate) = 0;
};

}  // namespace velarion::app
