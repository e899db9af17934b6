// The three plot views as the plot area calls them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ui/readout.hpp"
#include "ui/waveform.hpp"

namespace velarion::app {

// Everything the spectrum view shows in a frame.
struct SpectrumShown {
  std::span<const float> mix;   // the plain mix (the spectrum when there are no traces)
  std::span<const float> held;  // the peak hold's trace, empty when none is drawn
  std::span<const ui::SpectrumTrace> traces;
  ui::SpectrumRange range;
  float floor_db;
  float ceiling_db;
  std::uint32_t sample_rate;
  std::string_view help;  // what the level axis' tooltip says
  std::span<const ui::BandBar> bands = {};
  std::string_view band_note = {};
};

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
  // The spectrum with its traces and zoom, and what the user did on it. Views that know
  // nothing of traces and zoom draw the mix.
  virtual ui::SpectrumInput spectrum_view(const SpectrumShown& shown) {
    ui::SpectrumInput input;
    input.clicked =
        spectrum(shown.mix, shown.held, shown.floor_db, shown.ceiling_db, shown.sample_rate);
    return input;
  }
  // `computed_at`: when the spectrum of each row was computed, one time per row.
  virtual void spectrogram(std::span<const std::vector<float>> rows,
                           std::span<const ui::ReadoutClock::time_point> computed_at,
                           float floor_db, float ceiling_db, std::uint32_t sample_rate) = 0;
};

}  // namespace velarion::app
