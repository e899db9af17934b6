// The backend interface and the audio types the shell, the backends and the pipeline share.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "backend/stream_health.hpp"
#include "backend/wake_signal.hpp"

namespace velarion::backend {

// Which capture backend the user selected.
class BackendChoice {
 public:
  enum Value : std::uint8_t { DeviceInput = 0, ScreenCaptureKit = 1 };

  constexpr BackendChoice() = default;
  constexpr BackendChoice(Value v) : value_(v) {}      // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  std::string_view display_name() const;
  static constexpr BackendChoice default_choice() { return DeviceInput; }
  static constexpr std::array<BackendChoice, 2> all() { return {DeviceInput, ScreenCaptureKit}; }

 private:
  Value value_ = DeviceInput;
};

// The backend menu's labels (also each backend's backend_name): what is recorded, not how.
inline constexpr std::string_view kDeviceInputLabel = "Audio input";
inline constexpr std::string_view kScreenCaptureLabel = "Screen & app audio";

// Sample format of a capture source; ordered by value.
enum class AudioSampleFormat : std::uint8_t { F32 = 0, I16 = 1, U16 = 2 };

// What a source is: an audio input device, or the audio of a display, an application or a window.
enum class SourceKind : std::uint8_t { Device, Display, Application, Window };

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::vector<std::uint32_t> sample_rates;        // strictly ascending
  std::vector<std::uint16_t> channel_counts;      // strictly ascending
  std::vector<AudioSampleFormat> sample_formats;  // strictly ascending
  bool is_loopback = false;
  // The source's own default format, when it has one: what the panel selects first.
  std::optional<std::uint32_t> default_sample_rate;
  std::optional<std::uint16_t> default_channels;
  // The system's default input device (what is selected first).
  bool is_default = false;
  // Names of the device's own channels in order (file channel i is channel_names[i] when the
  // device's own count is recorded); empty when unknown.
  std::vector<std::string> channel_names = {};
  SourceKind kind = SourceKind::Device;

  bool operator==(const AudioDeviceInfo&) const = default;
};

struct StreamSettings {
  std::string device_id;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool is_loopback = false;
};

// Live statistics: a handle onto shared atomic cells; a copy shares them.
struct AudioStats {
  std::shared_ptr<std::atomic<std::uint32_t>> peak_milli =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_samples =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Samples that reached full scale since the recording started (the panel's clip latch).
  std::shared_ptr<std::atomic<std::uint64_t>> clipped_samples =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Audio lost before it reached the ring: frames (at the stream's rate) in gaps found against
  // the clock, how many such gaps, and how often the library or service reported an overflow.
  std::shared_ptr<std::atomic<std::uint64_t>> lost_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> gaps =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> overflows =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Raised, with the cause in the library's or service's words, once the stream ended on its own.
  std::shared_ptr<ReportCell> stream_fault = std::make_shared<ReportCell>();

  // Back to nothing lost and no fault, before a stream starts.
  void reset_health() const noexcept {
    lost_frames->store(0, std::memory_order_relaxed);
    gaps->store(0, std::memory_order_relaxed);
    overflows->store(0, std::memory_order_relaxed);
    stream_fault->reset();
  }
};

// Feeds one block to a gap detector and adds what it finds to the stats' cells. Capture thread.
inline void track_gaps(GapDetector& detector, std::uint64_t frames, std::uint32_t rate,
                       std::atomic<std::uint64_t>& lost_frames, std::atomic<std::uint64_t>& gaps) {
  detector.set_rate(rate);
  if (const auto gap = detector.on_block(GapDetector::Clock::now(), frames)) {
    lost_frames.fetch_add(static_cast<std::uint64_t>(gap->seconds * rate + 0.5),
                          std::memory_order_relaxed);
    gaps.fetch_add(1, std::memory_order_relaxed);
  }
}

// Capacity of every recording's sample ring.
inline constexpr std::size_t kRingCapacity = 1'048'576;

using SampleRing = boost::lockfree::spsc_queue<float>;

// A ring and the wake-up its producer posts to its consumer.
struct RingState {
  explicit RingState(std::size_t capacity) : samples(capacity) {}
  SampleRing samples;
  WakeSignal wake;
};

// Producer half of a recording's ring: only the capture callback pushes.
class SampleProducer {
 public:
  SampleProducer() = default;
  explicit SampleProducer(std::shared_ptr<RingState> ring) : ring_(std::move(ring)) {}
  SampleProducer(SampleProducer&&) noexcept = default;
  SampleProducer& operator=(SampleProducer&&) noexcept = default;
  SampleProducer(const SampleProducer&) = delete;
  SampleProducer& operator=(const SampleProducer&) = delete;

  // Non-blocking; false when the ring is full (the sample is not stored).
  bool try_push(float sample) { return ring_->samples.push(sample); }
  // Free slots as the producer sees them: the consumer can only add to this, so that many
  // pushes are sure to succeed.
  std::size_t write_available() const { return ring_->samples.write_available(); }
  // Pushes as many leading samples as fit; returns how many were stored.
  std::size_t push_some(std::span<const float> samples) {
    return ring_->samples.push(samples.data(), samples.size());
  }
  // Wakes the consumer after a block; real-time safe (see WakeSignal).
  void notify_consumer() noexcept { ring_->wake.notify(); }
  explicit operator bool() const { return ring_ != nullptr; }

 private:
  std::shared_ptr<RingState> ring_;
};

// Consumer half: only the recording worker pops.
class SampleConsumer {
 public:
  SampleConsumer() = default;
  explicit SampleConsumer(std::shared_ptr<RingState> ring) : ring_(std::move(ring)) {}
  SampleConsumer(SampleConsumer&&) noexcept = default;
  SampleConsumer& operator=(SampleConsumer&&) noexcept = default;
  SampleConsumer(const SampleConsumer&) = delete;
  SampleConsumer& operator=(const SampleConsumer&) = delete;

  bool try_pop(float& sample) { return ring_->samples.pop(sample); }
  // Pops up to out.size() samples in ring order; same result as one try_pop at a time.
  std::size_t pop_some(std::span<float> out) { return ring_->samples.pop(out.data(), out.size()); }
  // Pops whole frames only: the largest multiple of `channels` that both the ring holds and
  // `out` takes, so a batch always starts and ends on a frame boundary, also while the
  // producer is in the middle of pushing a frame.
  std::size_t pop_frames(std::span<float> out, std::size_t channels) {
    const std::size_t width = channels == 0 ? 1 : channels;
    std::size_t want = std::min(ring_->samples.read_available(), out.size());
    want -= want % width;
    return want == 0 ? 0 : ring_->samples.pop(out.data(), want);
  }
  // Whole frames of `channels` samples waiting in the ring (the producer may be adding more).
  std::size_t frames_available(std::size_t channels) const {
    return ring_->samples.read_available() / (channels == 0 ? 1 : channels);
  }
  // Sleeps until the producer posts or `timeout` passes; true when a post came.
  bool wait_for_data(std::chrono::nanoseconds timeout) noexcept {
    return ring_->wake.wait_for(timeout);
  }
  // Sleeps for `timeout` while blocks gather in the ring; only an alert ends it early.
  void doze_for(std::chrono::nanoseconds timeout) noexcept { (void)ring_->wake.doze_for(timeout); }
  // The ring's wake-up, for whoever else must wake the consumer (a stop request alerts it).
  std::shared_ptr<WakeSignal> wake_signal() const {
    return ring_ == nullptr ? nullptr : std::shared_ptr<WakeSignal>(ring_, &ring_->wake);
  }
  explicit operator bool() const { return ring_ != nullptr; }

 private:
  std::shared_ptr<RingState> ring_;
};

// A new empty ring of `capacity` samples, split into its two halves.
std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity = kRingCapacity);

// 1000 × peak, rounded half away from zero, saturated to u32 (negative and NaN give 0).
std::uint32_t encode_peak_milli(float peak);

// The capture-callback contract shared by every backend, for one block of `count` samples
// that are frames of `channels` interleaved samples (`sample_at(i)` gives sample i, already
// converted to float). A frame goes into the ring whole or not at all, so a full ring can never
// shift the channels of later frames; every sample of a refused frame (and of a partial frame
// at the end of the block) counts in dropped_samples; nothing ever waits for room. The NaN-safe
// peak of |x| covers the whole block, refused samples included, and its encoding is stored
// (clamped to 0–1 first when `clamp_peak`); then the consumer is woken. Runs on the capture
// thread: no allocation, no lock, no I/O.
template <typename SampleAt>
void process_capture_samples(std::uint64_t count, std::uint32_t channels, SampleAt&& sample_at,
                             SampleProducer& producer, std::atomic<std::uint32_t>& peak_milli,
                             std::atomic<std::uint64_t>& dropped_samples, bool clamp_peak) {
  const std::uint64_t width = channels == 0 ? 1 : channels;
  float peak = 0.0F;
  std::uint64_t dropped = 0;
  std::size_t room = 0;  // pushes that are sure to succeed
  std::uint64_t left_in_frame = 0;
  bool keep = false;  // whether the current frame goes into the ring
  for (std::uint64_t i = 0; i < count; ++i) {
    if (left_in_frame == 0) {
      left_in_frame = width;
      keep = count - i >= width;
      if (keep && room < width) room = producer.write_available();
      keep = keep && room >= width;
      if (keep) room -= width;
    }
    --left_in_frame;
    const float x = sample_at(i);
    const float magnitude = x < 0.0F ? -x : x;
    if (magnitude > peak) peak = magnitude;  // a NaN never compares greater
    if (!keep || !producer.try_push(x)) ++dropped;
  }
  if (dropped != 0) dropped_samples.fetch_add(dropped, std::memory_order_relaxed);
  if (clamp_peak) peak = peak > 1.0F ? 1.0F : peak;
  peak_milli.store(encode_peak_milli(peak), std::memory_order_relaxed);
  producer.notify_consumer();
}

// Whether a raw sample reached full scale: |x| >= 1.0 for float (an infinity too, a NaN never),
// the lowest or highest value for the integer formats.
inline bool is_full_scale(float x) {
  return x >= 1.0F || x <= -1.0F;
}
inline bool is_full_scale(std::int16_t s) {
  return s == std::numeric_limits<std::int16_t>::min() ||
         s == std::numeric_limits<std::int16_t>::max();
}
inline bool is_full_scale(std::uint16_t u) {
  return u == std::numeric_limits<std::uint16_t>::min() ||
         u == std::numeric_limits<std::uint16_t>::max();
}

// How many samples of a raw block reached full scale.
template <typename T>
std::uint64_t count_full_scale(std::span<const T> block) {
  std::uint64_t clipped = 0;
  for (const T s : block) clipped += is_full_scale(s) ? 1 : 0;
  return clipped;
}

// Adds a block's full-scale samples to the clip count: one relaxed add, and none for a clean
// block.
inline void count_clipped(std::uint64_t clipped, std::atomic<std::uint64_t>& clipped_samples) {
  if (clipped != 0) clipped_samples.fetch_add(clipped, std::memory_order_relaxed);
}

// The same for a block of raw interleaved samples and a per-sample conversion to float; the
// raw samples that reached full scale are added to `clipped_samples`.
template <typename T, typename Convert>
void process_capture_block(std::span<const T> block, std::uint32_t channels, Convert&& convert,
                           SampleProducer& producer, std::atomic<std::uint32_t>& peak_milli,
                           std::atomic<std::uint64_t>& dropped_samples,
                           std::atomic<std::uint64_t>& clipped_samples, bool clamp_peak = false) {
  process_capture_samples(
      block.size(), channels,
      [&](std::uint64_t i) { return convert(block[static_cast<std::size_t>(i)]); }, producer,
      peak_milli, dropped_samples, clamp_peak);
  count_clipped(count_full_scale(block), clipped_samples);
}

// A capture backend.
//
// Threads: every method is called on one thread, the one that owns the backend (the UI thread
// in the window, the main thread of the command line), never two at once. The capture
// callbacks run on the library's or the service's own threads and touch only what
// start_stream moved into them (the producer and the AudioStats cells).
class AudioBackend {
 public:
  // Stops and releases a stream still held, as stop_stream does; no callback runs afterwards.
  virtual ~AudioBackend() = default;
  // A short name for messages and tests; never used to tell backends apart (BackendChoice is).
  virtual std::string_view backend_name() const = 0;
  // Lists the sources. May block on the sound server or capture service (no time-out of its
  // own beyond theirs). When it returns, nothing it started runs on.
  virtual std::expected<std::vector<AudioDeviceInfo>, std::string> enumerate_input_devices() = 0;
  // Opens and starts the stream. On success, when it returns, the capture callbacks may already
  // be running on their own thread and push into `producer`; on failure no callback runs and
  // all three arguments have been released. May block until the server or service answers.
  virtual std::expected<void, std::string> start_stream(StreamSettings settings,
                                                        SampleProducer producer,
                                                        AudioStats stats) = 0;
  // Stops and releases the stream. When it returns, no capture callback runs or will run, so
  // every block the stream delivered is in the ring (the take relies on this to drain it
  // whole); the producer and the stats copy it held are released. Blocks until the library's
  // thread has let go. An error is reported, but the stream is gone all the same.
  virtual std::expected<void, std::string> stop_stream() = 0;
  // Whether the sources may have changed since the last listing (one came or went, the sound
  // server restarted): the UI lists them again. Cheap and never blocks for long; polled about
  // once a second.
  virtual bool devices_changed() { return false; }
};

std::unique_ptr<AudioBackend> create_backend(BackendChoice choice);

// Makes the backend for a choice; create_backend in the program, a fake in tests.
using BackendFactory = std::function<std::unique_ptr<AudioBackend>(BackendChoice)>;

}  // namespace velarion::backend
