// What the worker tells a take while it runs: how much reached the file, and each channel's
// highest sample since the last look. Lock-free on the worker's side, so nothing is ever skipped.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velarion::io {

// Written by the worker after every batch and at its end; read by whoever reports on the take.
struct WriteProgress {
  std::atomic<std::uint64_t> data_bytes{0};  // samples that reached the take's files
  // The length of the file written now (the last segment of a split take): header and samples.
  std::atomic<std::uint64_t> file_bytes{0};
  // The output is a regular file (its header follows the data); false for a device or pipe.
  std::atomic<bool> regular_file{false};
  // The worker wrote the take's frame limit and ended by itself.
  std::atomic<bool> reached_limit{false};
  // The file was closed with a header that describes what reached it: at the take's end, and
  // also after a write error ended it early (a full disk). Stored with release ordering.
  std::atomic<bool> saved{false};
};
using WriteProgressCell = std::shared_ptr<WriteProgress>;

// Per channel, the largest magnitude since the reader last took them. The worker raises them
// from every batch it writes; the reader's take() swaps them back to 0. A non-negative float
// orders as its bits do, so an unsigned compare-and-swap keeps the maximum without a lock.
class ChannelPeaks {
 public:
  explicit ChannelPeaks(std::size_t channels) : peaks_(channels), batch_peaks_(channels) {}

  std::size_t channels() const { return peaks_.size(); }

  // Whole interleaved frames; NaNs never count. The worker's thread only.
  void raise(std::span<const float> interleaved) {
    const std::size_t width = peaks_.size();
    if (width == 0) return;
    // One pass over the batch, then one atomic operation per channel.
    std::vector<float>& batch_peaks = batch_peaks_;
    std::fill(batch_peaks.begin(), batch_peaks.end(), 0.0F);
    std::size_t channel = 0;
    for (const float x : interleaved) {
      const float magnitude = std::fabs(x);
      if (magnitude > batch_peaks[channel]) batch_peaks[channel] = magnitude;
      if (++channel == width) channel = 0;
    }
    for (std::size_t ch = 0; ch < width; ++ch) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(batch_peaks[ch]);
      std::uint32_t seen = peaks_[ch].load(std::memory_order_relaxed);
      while (bits > seen &&
             !peaks_[ch].compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
      }
    }
  }

  // The peaks since the last call, linear; each starts again from 0.
  std::vector<float> take() {
    std::vector<float> out(peaks_.size());
    for (std::size_t ch = 0; ch < peaks_.size(); ++ch) {
      out[ch] = std::bit_cast<float>(peaks_[ch].exchange(0, std::memory_order_relaxed));
    }
    return out;
  }

 private:
  std::vector<std::atomic<std::uint32_t>> peaks_;
  std::vector<float> batch_peaks_;  // the worker's scratch
};
using PeaksCell = std::shared_ptr<ChannelPeaks>;

}  // namespace velarion::io
