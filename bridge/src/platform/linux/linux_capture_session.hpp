// One running capture on the PulseAudio server, shared by the files that implement it: session
// set-up and the tracking of the server's streams (linux_capture_session.cpp), and the per-stream
// taps and their mixing (linux_capture_taps.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux_capture.hpp"
#include "linux_mixer.hpp"
#include "linux_pulse.hpp"

namespace velarion::bridge::linux_capture {

// Record fragments of 20 ms: short enough for a live view, long enough to be cheap.
inline constexpr pa_usec_t kFragmentUsec = 20'000;
// Several streams of one process are summed; one that lags more than this is taken as silent.
inline constexpr std::uint32_t kMaxLeadDivisor = 5;  // a fifth of a second
// How often a process capture looks whether its process still runs.
inline constexpr pa_usec_t kProcessWatchUsec = 250'000;
// How often the system mix may lose its monitor in a row and be set up again on the new default
// output before the capture gives up.
inline constexpr int kMaxSystemMixReattempts = 3;

inline std::string error_text(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

// One run of mixed frames handed to the stream's output.
class SpanBlock final : public DataBlock {
 public:
  void reset(const float* samples, std::size_t bytes) noexcept {
    data_ = reinterpret_cast<const std::byte*>(samples);
    size_ = bytes;
  }
  std::size_t total_length() const noexcept override { return size_; }
  std::optional<std::span<const std::byte>> run_at(std::size_t offset) const noexcept override {
    if (data_ == nullptr || offset >= size_) return std::nullopt;
    return std::span<const std::byte>(data_ + offset, size_ - offset);
  }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// One running capture: its own connection and main loop thread, one record stream per source of
// sound (the output's monitor, or each playback stream of the process), summed by the mixer.
// Everything but start and the destructor runs on the main loop thread.
class CaptureSession {
 public:
  static std::expected<std::unique_ptr<CaptureSession>, std::string> start(
      PulseCaptureTarget target, const StreamConfig& config, std::shared_ptr<StreamOutput> output);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;

  // Whether the caller is this session's main loop thread (inside one of its callbacks).
  bool on_loop_thread() const { return pa_threaded_mainloop_in_thread(connection_->loop()) != 0; }
  CaptureSession& operator=(const CaptureSession&) = delete;

 private:
  // A record stream on a monitor, restricted to one playback stream (sink input) unless it
  // records the system mix.
  struct Tap {
    CaptureSession* session = nullptr;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    std::size_t mixer_input = 0;
    bool failed = false;
    bool corked = false;
  };

  CaptureSession(PulseCaptureTarget target, const StreamConfig& config,
                 std::shared_ptr<StreamOutput> output);

  pa_context* context() const noexcept { return connection_->context(); }
  std::optional<std::string> begin_system_mix(PulseClock::time_point deadline);
  std::optional<std::string> begin_process(PulseClock::time_point deadline);
  std::optional<std::string> wait_for_start(PulseClock::time_point deadline);

  // Main loop thread.
  void on_event(pa_subscription_event_type_t type, std::uint32_t index);
  void on_sink_input(const pa_sink_input_info& info);
  void on_client(const pa_client_info& info);
  void on_sink(const pa_sink_info& info);
  void on_default_sink(const pa_sink_info& info);
  void request_default_sink();
  void on_tap_state(Tap& tap, pa_stream* stream);
  void on_tap_readable(Tap& tap, pa_stream* stream);
  void on_context_failed();
  void setup_problem(std::string message);
  void fail(std::string message);
  void deliver(const float* samples, std::size_t frames);
  void list_done(int eol);
  void watch_process();
  void on_process_watch();

  Tap& add_tap(std::uint32_t sink_input);
  bool connect_tap(Tap& tap, std::uint32_t sink, const char* source);
  static void close_tap_stream(Tap& tap);
  void remove_tap(std::uint32_t sink_input);
  Tap* find_tap(std::uint32_t sink_input);
  void update_pause(const Tap& tap);

  const PulseCaptureTarget target_;
  const std::shared_ptr<StreamOutput> output_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  pa_buffer_attr attr_{};
  StreamDescription description_;
  SpanBlock block_;
  PcmMixer mixer_;

  std::unique_ptr<PulseConnection> connection_;
  std::vector<std::unique_ptr<Tap>> taps_;
  std::unordered_map<std::uint32_t, pid_t> client_pids_;
  std::unordered_map<std::uint32_t, std::string> sink_monitors_;
  pa_time_event* process_watch_ = nullptr;

  // Start-up: what the waiting caller looks at.
  int lists_pending_ = 0;
  bool system_mix_ready_ = false;
  std::optional<std::string> setup_error_;

  bool running_ = false;  // start has returned successfully
  bool closing_ = false;
  bool failed_ = false;  // a failure was reported; nothing is delivered any more
  int system_mix_reattempts_ = 0;
};

}  // namespace velarion::bridge::linux_capture
