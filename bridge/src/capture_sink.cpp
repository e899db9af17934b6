// Per-buffer checks and the hand-over of float PCM to the audio callback.
#include "capture_sink.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "core.hpp"

namespace velarion::bridge {
namespace {

constexpr char kNotFloat[] = "Audio format is not float PCM";
constexpr char kNot32Bit[] = "Audio format is not 32-bit float PCM";

// The sinks whose callbacks the calling thread is inside, innermost first: a chain of frames that
// live on that thread's own stack, so keeping it allocates nothing.
struct CallbackFrame {
  const CaptureSink* sink;
  const CallbackFrame* outer;
};
thread_local const CallbackFrame* t_innermost_callback = nullptr;

// Holds a delivery that got through the gate: marks the thread as inside the sink's callbacks and
// leaves the gate when done.
class InsideCallback {
 public:
  InsideCallback(DeliveryGate& gate, const CaptureSink* sink) noexcept
      : gate_(gate), frame_{sink, t_innermost_callback} {
    t_innermost_callback = &frame_;
  }
  InsideCallback(const InsideCallback&) = delete;
  InsideCallback& operator=(const InsideCallback&) = delete;
  ~InsideCallback() {
    t_innermost_callback = frame_.outer;
    gate_.leave();
  }

 private:
  DeliveryGate& gate_;
  const CallbackFrame frame_;
};

// Copies the first `total` bytes of the block into `out`; false when a run is missing.
bool join_runs(const DataBlock& block, std::size_t total, std::vector<float>& out) {
  const std::size_t floats = (total + sizeof(float) - 1) / sizeof(float);
  if (out.size() < floats) out.resize(floats);
  auto* destination = reinterpret_cast<std::byte*>(out.data());
  std::size_t offset = 0;
  while (offset < total) {
    const auto run = block.run_at(offset);
    if (!run || run->empty() || run->data() == nullptr) return false;
    const std::size_t length = std::min(run->size(), total - offset);
    std::memcpy(destination + offset, run->data(), length);
    offset += length;
  }
  return true;
}

// Weaves one plane per channel into interleaved frames; `plane(c)` is where channel c's samples
// start.
template <typename PlaneStart>
void interleave_planes(PlaneStart plane, std::uint32_t frames, std::uint32_t channels,
                       std::vector<float>& out) {
  const std::size_t samples = static_cast<std::size_t>(frames) * channels;
  if (out.size() < samples) out.resize(samples);
  float* destination = out.data();
  for (std::uint32_t channel = 0; channel < channels; ++channel) {
    const std::byte* source = plane(channel);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      // memcpy: a plane need not start on a float boundary.
      std::memcpy(destination + static_cast<std::size_t>(frame) * channels + channel,
                  source + static_cast<std::size_t>(frame) * sizeof(float), sizeof(float));
    }
  }
}

// The whole frames every plane holds, or nullopt when a plane has no memory.
std::optional<std::uint64_t> frames_in_planes(std::span<const std::span<const std::byte>> planes) {
  std::uint64_t frames = std::numeric_limits<std::uint64_t>::max();
  for (const auto& plane : planes) {
    if (plane.data() == nullptr) return std::nullopt;
    frames = std::min<std::uint64_t>(frames, plane.size() / sizeof(float));
  }
  return frames;
}

}  // namespace

bool DeliveryGate::enter() noexcept {
  const std::uint32_t previous = state_.fetch_add(1, std::memory_order_acquire);
  if ((previous & kClosed) != 0) {
    leave();
    return false;
  }
  return true;
}

void DeliveryGate::leave() noexcept {
  const std::uint32_t previous = state_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous == (kClosed | 1u)) {
    // The last one out of a closed gate wakes whoever is draining it.
    std::lock_guard lock(drain_mutex_);
    drained_.notify_all();
  }
}

void DeliveryGate::open() noexcept {
  state_.fetch_and(~kClosed, std::memory_order_acq_rel);
}

void DeliveryGate::close_and_drain() noexcept {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  std::unique_lock lock(drain_mutex_);
  drained_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kClosed; });
}

ScratchPool::Lease ScratchPool::acquire() {
  for (auto& slot : slots_) {
    if (!slot.busy.exchange(true, std::memory_order_acquire))
      return Lease(&slot.scratch, &slot.busy);
  }
  return Lease(std::make_unique<Scratch>());
}

std::uint32_t reported_sample_rate(double rate) noexcept {
  if (!(rate > 0.0)) return 0;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (rate >= kLimit) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);  // truncation toward zero
}

void CaptureSink::report(const std::optional<std::string>& message) const noexcept {
  report_error(error_cb_, user_data_, message);
}

bool CaptureSink::inside_callback_on_this_thread() const noexcept {
  for (const CallbackFrame* frame = t_innermost_callback; frame != nullptr; frame = frame->outer) {
    if (frame->sink == this) return true;
  }
  return false;
}

void CaptureSink::on_output(OutputType type, const AudioBuffer* buffer) noexcept {
  if (type != OutputType::audio) return;
  if (!gate_.enter()) return;
  const InsideCallback inside(gate_, this);
  deliver(buffer);
}

void CaptureSink::on_error(const std::optional<std::string>& message) noexcept {
  if (!gate_.enter()) return;
  const InsideCallback inside(gate_, this);
  // Before the report, so an error callback that asks already hears that the stream ended.
  ended_.store(true, std::memory_order_release);
  report(message);
}

void CaptureSink::deliver(const AudioBuffer* buffer) noexcept {
  if (audio_cb_ == nullptr) return;
  if (buffer == nullptr || !buffer->valid) return;
  if (buffer->description == nullptr) return;
  const StreamDescription& description = *buffer->description;
  const std::uint32_t rate = reported_sample_rate(description.sample_rate);
  const std::uint32_t channels =
      description.channels_per_frame != 0 ? description.channels_per_frame : channel_count_;

  if (buffer->data == nullptr) return;
  const DataBlock& block = *buffer->data;
  const auto first = block.run_at(0);
  if (!first || first->data() == nullptr) return;

  if ((description.format_flags & kFormatFlagIsFloat) == 0) {
    report_error(error_cb_, user_data_, kNotFloat);
    return;
  }
  if (description.bits_per_channel != 32) {
    report_error(error_cb_, user_data_, kNot32Bit);
    return;
  }
  if (channels == 0) return;

  const bool planar = (description.format_flags & kFormatFlagIsNonInterleaved) != 0 && channels > 1;
  if (planar && !buffer->channel_planes.empty()) {
    deliver_planes(buffer->channel_planes, channels, rate);
    return;
  }

  const std::size_t total = block.total_length();
  const std::uint64_t whole_frames = (total / sizeof(float)) / channels;
  const auto frames = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(whole_frames, std::numeric_limits<std::uint32_t>::max()));

  const bool contiguous = first->size() >= total;
  const bool aligned = reinterpret_cast<std::uintptr_t>(first->data()) % alignof(float) == 0;

  // The usual case: the block's own memory goes to the callback untouched.
  if (frames == 0 || (contiguous && aligned && !planar)) {
    audio_cb_(user_data_, reinterpret_cast<const float*>(first->data()), frames, channels, rate);
    return;
  }

  std::optional<ScratchPool::Lease> lease;
  const float* samples = nullptr;
  try {
    lease.emplace(scratch_.acquire());
    const std::byte* bytes = first->data();
    if (!contiguous || (!aligned && !planar)) {
      if (!join_runs(block, total, (*lease)->joined)) return;
      bytes = reinterpret_cast<const std::byte*>((*lease)->joined.data());
    }
    samples = reinterpret_cast<const float*>(bytes);
    if (planar) {
      // Without the service's own layout the planes are equal parts of the block.
      const std::size_t plane_stride = total / channels;
      interleave_planes([&](std::uint32_t c) { return bytes + c * plane_stride; }, frames, channels,
                        (*lease)->interleaved);
      samples = (*lease)->interleaved.data();
    }
  } catch (const std::bad_alloc&) {
    return;  // no memory to rearrange this buffer: it is dropped
  }
  audio_cb_(user_data_, samples, frames, channels, rate);
}

void CaptureSink::deliver_planes(std::span<const std::span<const std::byte>> planes,
                                 std::uint32_t channels, std::uint32_t rate) noexcept {
  // One plane per channel, or it cannot be told which plane is which channel.
  if (planes.size() != channels) return;
  const auto whole_frames = frames_in_planes(planes);
  if (!whole_frames) return;
  // Planes of unequal length: the frames every channel has.
  const auto frames = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*whole_frames, std::numeric_limits<std::uint32_t>::max()));
  if (frames == 0) {
    audio_cb_(user_data_, reinterpret_cast<const float*>(planes[0].data()), 0, channels, rate);
    return;
  }
  std::optional<ScratchPool::Lease> lease;
  try {
    lease.emplace(scratch_.acquire());
    interleave_planes([&](std::uint32_t c) { return planes[c].data(); }, frames, channels,
                      (*lease)->interleaved);
  } catch (const std::bad_alloc&) {
    return;  // no memory to rearrange this buffer: it is dropped
  }
  audio_cb_(user_data_, (*lease)->interleaved.data(), frames, channels, rate);
}

}  // namespace velarion::bridge
