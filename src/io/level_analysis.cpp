/*
 * Feeds each batch of interleaved frames to the channel meters and the loudness meter, whichever
 * of the two cells was given, and copies their values into those cells. Loudness is read only
 * after enough frames have gone by, and the costlier loudness range on a longer schedule.
 * publish() uses try-locks so the worker never waits on a reader and retries on a later call,
 * while finish() waits for both locks and marks the loudness final. The channel names come from
 * the meters cell and are read once, here in the constructor.
 */
#include "io/level_analysis.hpp"

#include <utility>

namespace velarion::io {

LevelAnalysis::LevelAnalysis(std::uint32_t sample_rate, std::uint16_t channels, MetersCell meters,
                             LoudnessCell loudness)
    : sample_rate_(sample_rate),
      meters_cell_(std::move(meters)),
      loudness_cell_(std::move(loudness)) {
  std::vector<std::string> names;
  if (meters_cell_) {
    std::lock_guard lock(meters_cell_->mutex);
    names = meters_cell_->names;
  }
  // The cell's names are used only when there is one per channel; otherwise, or without a meters
  // cell, the default names for the channel count are used.
  if (names.size() != channels) names = dsp::channel_names(channels);
  if (meters_cell_) {
    meters_.emplace(sample_rate, channels);
    levels_ = meters_->levels();
  }
  if (loudness_cell_) {
    if (auto meter = dsp::LoudnessMeter::create(sample_rate, names)) {
      loudness_.emplace(std::move(*meter));
    } else {
      // The error is kept and also written to the cell, so a reader sees why this take has no
      // loudness.
      loudness_error_ = std::move(meter.error());
      std::lock_guard lock(loudness_cell_->mutex);
      loudness_cell_->error = loudness_error_;
    }
  }
}

void LevelAnalysis::push(std::span<const float> batch) {
  if (meters_) meters_->push_interleaved(batch);
  if (loudness_) {
    loudness_->push_interleaved(batch);
    // For example, 960 samples of stereo make 480 frames.
    const std::uint64_t frames = batch.size() / loudness_->channels();
    frames_since_read_ += frames;
    frames_since_range_ += frames;
  }
}

void LevelAnalysis::read_loudness(bool force) {
  if (!loudness_) return;
  // At 48000 Hz this reads every 4800 frames, and the range every 48000.
  if (!force && static_cast<double>(frames_since_read_) < kLoudnessReadSeconds * sample_rate_) {
    return;
  }
  const bool with_range =
      force || static_cast<double>(frames_since_range_) >= kRangeReadSeconds * sample_rate_;
  dsp::LoudnessReading reading = loudness_->read(with_range);
  if (with_range) {
    frames_since_range_ = 0;
  } else if (reading_) {
    reading.range_lu = reading_->range_lu;
  }
  frames_since_read_ = 0;
  reading_ = reading;
  unpublished_ = true;
}

void LevelAnalysis::publish() {
  if (meters_) {
    meters_->read(levels_);
    if (std::unique_lock lock(meters_cell_->mutex, std::try_to_lock); lock.owns_lock()) {
      meters_cell_->value.assign(levels_.begin(), levels_.end());
    }
  }
  read_loudness(false);
  // unpublished_ stays set while the lock is busy, so the next publish() tries again.
  if (reading_ && unpublished_) {
    if (std::unique_lock lock(loudness_cell_->mutex, std::try_to_lock); lock.owns_lock()) {
      loudness_cell_->value = *reading_;
      loudness_cell_->available = true;
      unpublished_ = false;
    }
  }
}

void LevelAnalysis::finish() {
  if (meters_) {
    meters_->read(levels_);
    std::lock_guard lock(meters_cell_->mutex);
    meters_cell_->value.assign(levels_.begin(), levels_.end());
  }
  if (!loudness_) return;
  read_loudness(true);
  std::lock_guard lock(loudness_cell_->mutex);
  // read_loudness(true) always sets reading_, so it holds a value here.
  loudness_cell_->value = *reading_;
  loudness_cell_->available = true;
  loudness_cell_->final = true;
  unpublished_ = false;
}

}  // namespace velarion::io
