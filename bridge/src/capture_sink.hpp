// The receiving end of a capture: checks each delivered buffer and hands float PCM to the
// caller's audio callback.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audiotap.h"
#include "capture_service.hpp"

namespace velarion::bridge {

// Lets deliveries through only while open, and lets the closing side wait until every delivery
// that got through has left. Entering and leaving are one atomic operation each; the mutex is
// only touched while closing.
class DeliveryGate {
 public:
  bool enter() noexcept;
  void leave() noexcept;
  void open() noexcept;
  // After this returns no delivery is inside and none will enter until the next open().
  void close_and_drain() noexcept;

 private:
  static constexpr std::uint32_t kClosed = 1u << 31;
  std::atomic<std::uint32_t> state_{kClosed};  // closed bit | number of deliveries inside
  std::mutex drain_mutex_;
  std::condition_variable drained_;
};

// Working memory for buffers that must be rearranged before the callback. A few slots serve
// overlapping deliveries without allocating; a slot only grows, so steady streams stop
// allocating after their first buffers. More overlapping deliveries than slots fall back to
// memory of their own.
class ScratchPool {
 public:
  struct Scratch {
    std::vector<float> joined;       // a block's runs copied into one piece
    std::vector<float> interleaved;  // channel planes woven into frames
  };

  class Lease {
   public:
    Lease(Scratch* scratch, std::atomic<bool>* busy) noexcept : scratch_(scratch), busy_(busy) {}
    explicit Lease(std::unique_ptr<Scratch> owned) noexcept
        : scratch_(owned.get()), owned_(std::move(owned)) {}
    Lease(Lease&& other) noexcept
        : scratch_(other.scratch_), busy_(other.busy_), owned_(std::move(other.owned_)) {
      other.busy_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
    }
    Scratch& operator*() const noexcept { return *scratch_; }
    Scratch* operator->() const noexcept { return scratch_; }

   private:
    Scratch* scratch_;
    std::atomic<bool>* busy_ = nullptr;
    std::unique_ptr<Scratch> owned_;
  };

  // Throws std::bad_alloc only on the fallback path.
  Lease acquire();

 private:
  struct Slot {
    std::atomic<bool> busy{false};
    Scratch scratch;
  };
  std::array<Slot, 4> slots_;
};

class CaptureSink final : public StreamOutput {
 public:
  CaptureSink(SckitAudioCallback audio_cb, SckitErrorCallback error_cb, void* user_data,
              std::uint32_t sample_rate, std::uint32_t channel_count) noexcept
      : audio_cb_(audio_cb),
        error_cb_(error_cb),
        user_data_(user_data),
        sample_rate_(sample_rate),
        channel_count_(channel_count) {}

  void on_output(OutputType type, const AudioBuffer* buffer) noexcept override;
  // Passed to the error callback while open, like a delivery.
  void on_error(const std::optional<std::string>& message) noexcept override;

  // Deliveries reach the callbacks only between open() and close(); close() returns once no
  // callback started by a delivery is still running.
  void open() noexcept {
    ended_.store(false, std::memory_order_relaxed);
    gate_.open();
  }
  void close() noexcept { gate_.close_and_drain(); }

  // Reports through the capture's error callback and user data (nothing when there is none).
  void report(const std::optional<std::string>& message) const noexcept;

  // Whether the calling thread is inside one of this sink's callbacks (a delivery, or a running
  // stream's error), where waiting for the callbacks to end would wait for itself.
  bool inside_callback_on_this_thread() const noexcept;

  // True once the service said the running stream failed on its own (set before the report).
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t channel_count() const noexcept { return channel_count_; }

 private:
  void deliver(const AudioBuffer* buffer) noexcept;
  void deliver_planes(std::span<const std::span<const std::byte>> planes, std::uint32_t channels,
                      std::uint32_t rate) noexcept;

  const SckitAudioCallback audio_cb_;
  const SckitErrorCallback error_cb_;
  void* const user_data_;
  const std::uint32_t sample_rate_;
  const std::uint32_t channel_count_;
  DeliveryGate gate_;
  ScratchPool scratch_;
  std::atomic<bool> ended_{false};
};

// The rate a buffer is reported at: its nominal rate truncated toward zero (clamped to the
// unsigned 32-bit range; a rate that is not a number reports 0).
std::uint32_t reported_sample_rate(double rate) noexcept;

}  // namespace velarion::bridge
