#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velarion::app {

// The three plot views as the plot area calls them; ImGui draws them in the program,
// tests record the calls.
class PlotViews {
 public:
  virtual ~PlotViews() = default;
  virtual void waveform(std::span<const float> samples) = 0;
  virtual void spectrum(std::span<const float> spectrum_db, float floor_db, float ceiling_db,
                        std::uint32_t sample_rate) = 0;
  virtual void spectrogram(std::span<const std::vector<float>> rows, float floor_db,
                           float ceiling_db, std::uint32_t sample_rate) = 0;
};

}  // namespace velarion::app
