// The worker's level analysis: per-channel meters and loudness from the samples it pops, and
// the cells it publishes them in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/level_meters.hpp"
#include "dsp/loudness.hpp"

namespace velarion::io {

// The channel meters, under one mutex. `names` is set by the application before the worker
// starts (one per channel, see dsp::channel_names) and read by the worker once.
struct MetersShared {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<dsp::ChannelLevel> value;  // one per channel; empty before the first publication
};

// The latest loudness readings, under one mutex; `final` once the worker has read them at the
// end of the take.
struct LoudnessShared {
  std::mutex mutex;
  dsp::LoudnessReading value = dsp::silent_loudness();
  bool available = false;  // a reading of this take was published
  bool final = false;
  std::string error;  // why there is no loudness for this take
};

using MetersCell = std::shared_ptr<MetersShared>;
using LoudnessCell = std::shared_ptr<LoudnessShared>;

// How often the loudness is read: momentary and short-term move in 100 ms steps; the range
// costs more the longer the take and changes slowly.
inline constexpr double kLoudnessReadSeconds = 0.1;
inline constexpr double kRangeReadSeconds = 1.0;

// Meters and loudness for one take. Either cell may be missing: that analysis is then not run.
class LevelAnalysis {
 public:
  LevelAnalysis(std::uint32_t sample_rate, std::uint16_t channels, MetersCell meters,
                LoudnessCell loudness);

  // Whole interleaved frames.
  void push(std::span<const float> batch);
  // Copies the latest values into the cells, skipping a cell whose lock is busy.
  void publish();
  // Reads everything once more and publishes it as the take's final values, waiting for the
  // locks.
  void finish();

  std::optional<dsp::LoudnessReading> loudness() const { return reading_; }

 private:
  void read_loudness(bool force);

  std::uint32_t sample_rate_;
  MetersCell meters_cell_;
  LoudnessCell loudness_cell_;
  std::optional<dsp::LevelMeters> meters_;
  std::optional<dsp::LoudnessMeter> loudness_;
  std::string loudness_error_;
  std::vector<dsp::ChannelLevel> levels_;
  std::optional<dsp::LoudnessReading> reading_;
  std::uint64_t frames_since_read_ = 0;
  std::uint64_t frames_since_range_ = 0;
  bool unpublished_ = false;  // reading_ changed since it was last published
};

}  // namespace velarion::io
