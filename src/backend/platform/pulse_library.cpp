/*
 * Records from a PulseAudio server through libpulse's threaded main loop, offering its sources as
 * capture devices and record streams behind the AudioLibrary interfaces. One shared Server owns
 * the loop and context. PulseLibrary connects lazily and lists sources through it, and each
 * PulseInputDevice and each stream it builds holds a reference, so the connection outlives them
 * all. Other threads take Server::Lock and sleep in wait(); the loop thread's callbacks signal to
 * wake them and set the lost and changed flags that devices_changed polls and clears. Streams open
 * corked and run only after play(), then deliver sample blocks with their timing on the loop
 * thread.
 */
#include "backend/platform/pulse_library.hpp"

#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace velarion::backend {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientName = "Velarion";
constexpr const char* kStreamName = "Velarion input";
// How long a listing, a connection or a stream's start waits for the server.
constexpr std::chrono::milliseconds kServerTimeout{5000};
// How often an unconnected library tries the server again while it is polled.
constexpr std::chrono::milliseconds kReconnectInterval{250};
// Silence handed on for a hole in the stream, at most this many frames a call.
constexpr std::size_t kSilenceFrames = 4096;

// Falls back to the bare number when libpulse has no text for the code.
std::string error_text(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

// One threaded main loop with one context. Devices and streams keep it alive; no callback of
// it runs once the destructor has returned.
class Server {
 public:
  // Creates the loop and context, connects without autospawn, starts the loop thread, then waits
  // under the lock for a ready context and subscribes to source and server events. On any failure
  // the partly built Server is released, and its destructor undoes only the steps that succeeded.
  static std::expected<std::shared_ptr<Server>, std::string> connect() {
    // The constructor is private, so std::make_shared cannot reach it.
    auto server = std::shared_ptr<Server>(new Server());
    server->loop_ = pa_threaded_mainloop_new();
    if (server->loop_ == nullptr) return std::unexpected(std::string("cannot create a main loop"));
    pa_threaded_mainloop_set_name(server->loop_, "velarion-pulse");
    server->context_ = pa_context_new(pa_threaded_mainloop_get_api(server->loop_), kClientName);
    if (server->context_ == nullptr) {
      return std::unexpected(std::string("cannot create a sound server context"));
    }
    // The callbacks get a raw pointer; it stays valid because the destructor clears them under the
    // lock first.
    pa_context_set_state_callback(server->context_, &Server::on_state, server.get());
    pa_context_set_subscribe_callback(server->context_, &Server::on_event, server.get());
    // Listing devices must never start a sound server as a side effect.
    if (pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(unreachable(pa_context_errno(server->context_)));
    }
    if (pa_threaded_mainloop_start(server->loop_) < 0) {
      return std::unexpected(std::string("cannot start the main loop thread"));
    }
    // From here on the destructor must lock around teardown and stop the loop thread.
    server->started_ = true;

    // Declared after `server`, so on every return the lock is released before a failed Server is
    // destroyed, and that destructor takes the lock itself.
    const Lock lock(*server);
    pa_context* context = server->context_;
    // One deadline covers both the connection and the subscription, so connect() waits at most
    // kServerTimeout in all.
    const auto deadline = Clock::now() + kServerTimeout;
    // on_state signals on each context state change, which wakes this wait.
    if (!server->wait([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                      deadline)) {
      return std::unexpected(server->failure("cannot connect to the sound server: "));
    }
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    // A null operation from pa_context_subscribe fails at once, and failure() then reports the
    // context's errno.
    if (!server->wait_operation(pa_context_subscribe(context, mask, nullptr, nullptr), deadline)) {
      return std::unexpected(server->failure("cannot follow the sound server's sources: "));
    }
    return server;
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Callbacks are cleared and the context is disconnected under the lock, so no callback sees a
  // Server being destroyed; the lock is released before the loop thread is stopped, and only then
  // is the context dropped and the loop freed.
  ~Server() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      // The lock is taken only while the loop thread runs.
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }

  // The main loop's lock, for any thread but the main loop's own.
  class Lock {
   public:
    explicit Lock(const Server& server) : loop_(server.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done()` holds (true), or the context fails or the
  // deadline passes (false). What changes `done` must call signal().
  template <typename Done>
  bool wait(Done&& done, Clock::time_point deadline) {
    // The Timer lives in this frame; its time event is freed before return, so the callback can
    // never touch it afterwards.
    Timer timer{loop_, false};
    const auto remaining =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    pa_time_event* event = nullptr;
    // With the deadline already passed no event is created, and the loop below ends as a time-out
    // right after one check of done().
    if (remaining.count() > 0) {
      // The event takes an absolute time on libpulse's real-time clock: with 4.2 s left it fires
      // at pa_rtclock_now() + 4,200,000 microseconds.
      event = pa_context_rttime_new(
          context_, pa_rtclock_now() + static_cast<pa_usec_t>(remaining.count()),
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* fired = static_cast<Timer*>(data);
            fired->fired = true;
            pa_threaded_mainloop_signal(fired->loop, 0);
          },
          &timer);
    }
    bool ok = false;
    // Reset so that failure() describes this wait only.
    timed_out_ = false;
    for (;;) {
      // Checked first: a condition already met succeeds even when the context has failed or the
      // deadline has passed.
      if (done()) {
        ok = true;
        break;
      }
      // A failed or terminated context ends the wait, and failure() then gives the context's
      // errno.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
      if (timer.fired || event == nullptr) {
        timed_out_ = true;
        break;
      }
      // Releases the lock while asleep and retakes it on waking; any signal wakes it, so every
      // condition is checked again.
      pa_threaded_mainloop_wait(loop_);
    }
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return ok;
  }

  // With the lock held: waits for an operation to finish, then drops it (cancelled when the
  // wait failed). A null operation failed at once.
  bool wait_operation(pa_operation* operation, Clock::time_point deadline) {
    // Cleared so that a null operation is reported as the context's error, not as a stale
    // time-out.
    timed_out_ = false;
    if (operation == nullptr) return false;
    // The state callback is given the loop itself, so it needs nothing from this Server.
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    const bool ok =
        wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
             deadline);
    // Cleared before the unref so that no later state change signals for a dropped operation.
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    // Cancelling on a time-out or failure keeps the result callback, which writes into the
    // caller's stack data such as a Listing, from running after this returns.
    if (!ok) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return ok;
  }

  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: why the last wait failed, after `what`.
  std::string failure(std::string_view what) const {
    std::string text(what);
    if (timed_out_) {
      text +=
          "the sound server did not answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kServerTimeout).count()) +
          " seconds";
    } else {
      text += error_text(pa_context_errno(context_));
    }
    return text;
  }

  // Set on the main loop thread; read and cleared by the library's caller.
  std::atomic<bool> lost{false};
  // `changed` is set for a source that appeared or vanished, for any server event and for a lost
  // context; `lost` is set only when the context fails or terminates.
  std::atomic<bool> changed{false};

 private:
  Server() = default;

  // Shared between wait() and its time event, which only sets `fired` and signals.
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired;
  };

  // The text for a pa_context_connect that fails at once.
  static std::string unreachable(int error) {
    return "cannot connect to the sound server: " + error_text(error);
  }

  // Runs on the loop thread at each context state change; it signals in every state so that waits
  // for a ready context wake up.
  static void on_state(pa_context* context, void* data) {
    auto* self = static_cast<Server*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    // A failed or terminated context can never recover: the library drops this Server at its next
    // check and connects afresh.
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      self->lost.store(true, std::memory_order_release);
      self->changed.store(true, std::memory_order_release);
    }
    self->signal();
  }

  // Sources that come or go, and the server's own changes (a new default source among them).
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    // Only raises the flag and signals nothing, since no wait depends on these events; source
    // property changes are ignored.
    auto* self = static_cast<Server*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool source_came_or_went =
        facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
    if (source_came_or_went || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->changed.store(true, std::memory_order_release);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Whether the loop thread runs, which decides if the destructor locks and stops it.
  bool started_ = false;
  bool timed_out_ = false;  // of the last wait; under the lock
};

// Maps a sample type to libpulse's native-endian format; only std::int16_t and float are
// specialized, so a stream of any other type does not build.
template <typename T>
constexpr pa_sample_format_t native_format();
template <>
constexpr pa_sample_format_t native_format<std::int16_t>() {
  return PA_SAMPLE_S16NE;
}
template <>
constexpr pa_sample_format_t native_format<float>() {
  return PA_SAMPLE_FLOAT32NE;
}

// A record stream whose blocks go to the data callback on the main loop thread.
template <typename T>
class PulseInputStream final : public AudioInputStream {
 public:
  // Holding the Server keeps the loop and context alive as long as the pa_stream.
  PulseInputStream(std::shared_ptr<Server> server, InputDataCallback<T> data,
                   InputErrorCallback error)
      : server_(std::move(server)), data_(std::move(data)), error_(std::move(error)) {}
  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  // With the callbacks cleared under the lock, none runs after it is let go: a running one
  // holds the lock until it returns.
  ~PulseInputStream() override {
    // open() never created a pa_stream, so there is nothing to disconnect.
    if (stream_ == nullptr) return;
    const Server::Lock lock(*server_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Connects the stream, corked, and waits until the server has set it up.
  std::expected<void, std::string> open(const PulseSource& source,
                                        const InputStreamConfig& config) {
    // Checked before anything else so that the narrowing to the 8-bit channel field below gets a
    // count libpulse accepts.
    if (config.channels == 0 || config.channels > kPulseMaxChannels) {
      return std::unexpected("unsupported channel count " + std::to_string(config.channels) +
                             "; the sound server records at most " +
                             std::to_string(kPulseMaxChannels));
    }
    const pa_sample_spec spec{.format = native_format<T>(),
                              .rate = config.sample_rate,
                              .channels = static_cast<std::uint8_t>(config.channels)};
    // A sample rate of zero, or one beyond libpulse's limit, fails here.
    if (!pa_sample_spec_valid(&spec)) {
      return std::unexpected("unsupported sample rate " + std::to_string(config.sample_rate));
    }
    // The channel map is chosen from the source's snapshot, with no lock needed.
    auto map = pulse_stream_map(source, config.channels);
    if (!map) return std::unexpected(map.error());
    channels_ = config.channels;
    // Allocated here because the callbacks may not allocate; with 2 channels it holds 8192 zero
    // samples.
    silence_.assign(kSilenceFrames * channels_, T{});

    const Server::Lock lock(*server_);
    pa_context* context = server_->context();
    // A lost context cannot create streams; its errno says why it went.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      return std::unexpected("the sound server is gone: " + error_text(pa_context_errno(context)));
    }
    stream_ = pa_stream_new(context, kStreamName, &spec, &*map);
    if (stream_ == nullptr) return std::unexpected(error_text(pa_context_errno(context)));
    // `this` goes to both callbacks; the destructor clears them before the object goes.
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

    // Requested buffer frames become seconds: 480 frames at 48000 Hz give 0.01 s, which for stereo
    // float is a 3840-byte fragment; without a request the default latency is used.
    const double seconds = config.buffer_frames ? static_cast<double>(*config.buffer_frames) /
                                                      static_cast<double>(config.sample_rate)
                                                : kPulseInputLatencySeconds;
    pa_buffer_attr attributes{};
    // Only fragsize, the size of each record block, is chosen; every other field is left to the
    // server.
    attributes.maxlength = static_cast<std::uint32_t>(-1);  // the server's own limit
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::lround(seconds * 1e6)), &spec));
    // Never moved to another source when this one goes: the take ends instead. The timing is
    // kept up to date for each block's position on the server's clock.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
        PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    // Connected by the source's name, corked, so no audio arrives before play().
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attributes, flags) < 0) {
      return std::unexpected(error_text(pa_context_errno(context)));
    }
    pa_stream* stream = stream_;
    // The wait ends on a ready stream or on one that failed; the second check below tells them
    // apart.
    const bool ready = server_->wait(
        [stream] {
          const pa_stream_state_t state = pa_stream_get_state(stream);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        Clock::now() + kServerTimeout);
    // A time-out or a failed context; failure() adds nothing before its reason.
    if (!ready) return std::unexpected(server_->failure(""));
    // The stream itself failed or terminated while the context stayed good.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(error_text(pa_context_errno(context)));
    }
    return {};
  }

  std::expected<void, std::string> play() override {
    const Server::Lock lock(*server_);
    // A stream that ended since open() cannot be uncorked.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected("the stream has ended: " +
                             error_text(pa_context_errno(server_->context())));
    }
    // Uncorks the stream and waits for the server to confirm.
    if (!server_->wait_operation(pa_stream_cork(stream_, 0, nullptr, nullptr),
                                 Clock::now() + kServerTimeout)) {
      return std::unexpected(server_->failure(""));
    }
    // The report from before the start describes a corked stream: ask for one of it running.
    if (pa_operation* update = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_operation_unref(update);
    }
    // From here on an end of the stream ends the take; one before is this call's failure.
    live_ = true;
    // The stream may have ended during the uncork wait; on_state did not report that end, so it is
    // returned here as this call's error.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected("the stream has ended: " +
                             error_text(pa_context_errno(server_->context())));
    }
    return {};
  }

 private:
  // Runs on the loop thread with the lock held; signalling first lets waits in open() and play()
  // see every state change.
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    self->server_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // `ended_` makes the end reported at most once; ends before play() are left to the caller's
    // own checks.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->live_ &&
        !self->ended_) {
      self->ended_ = true;
      // Into a buffer of its own: the callback may not allocate. pa_strerror's texts are static.
      std::snprintf(self->ended_text_.data(), self->ended_text_.size(), "the stream ended: %s",
                    pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
      // The view points into ended_text_, which lives as long as the stream.
      self->error_(StreamEvent::Ended, std::string_view(self->ended_text_.data()));
    }
  }

  // The byte count is not needed, since read() drains everything the server has.
  static void on_read(pa_stream* stream, std::size_t /*bytes*/, void* data) {
    static_cast<PulseInputStream*>(data)->read(stream);
  }

  // The block's first frame on the server's clock: it was captured the stream's latency ago.
  // The latency comes from the server's last timing report of the running stream, not
  // libpulse's interpolation, which stands still while the server calls the stream not playing
  // and so runs the latency down: the report's age, plus the source's own latency then, plus
  // what the server had captured for the stream beyond the frame read now.
  BlockTiming timing(pa_stream* stream) const {
    // A default BlockTiming is returned whenever there is no usable report.
    BlockTiming timing;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    // A report from before the stream ran (corked) counts capture that never happened.
    if (info == nullptr || info->playing == 0 || info->read_index_corrupt != 0 ||
        info->write_index_corrupt != 0) {
      return timing;
    }
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    // Bytes the server had captured for the stream that are not yet read.
    const std::int64_t ahead = info->write_index - info->read_index;
    // For example 3840 bytes ahead of stereo float at 48000 Hz, or 384000 bytes a second, is 10000
    // microseconds.
    const double ahead_usec = static_cast<double>(ahead) * 1e6 /
                              static_cast<double>(pa_bytes_per_second(spec));
    // A report 2000 microseconds old, a source latency of 5000 and 10000 ahead give 17000
    // microseconds, so the first frame lies 17000 microseconds before now.
    const double latency = static_cast<double>(pa_timeval_age(&info->timestamp)) +
                           static_cast<double>(info->source_usec) + ahead_usec;
    // A negative sum is clamped to zero, and the subtraction below stops at zero instead of
    // wrapping.
    const auto behind = static_cast<pa_usec_t>(std::max(latency, 0.0));
    const pa_usec_t now = pa_rtclock_now();
    timing.latency_usec = behind;
    timing.first_frame_usec = now > behind ? now - behind : 0;
    return timing;
  }

  // Everything the server has for the stream now, each fragment handed on as it is.
  void read(pa_stream* stream) {
    // For example 4 bytes a frame for stereo 16-bit samples.
    const std::size_t frame_bytes = sizeof(T) * channels_;
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      // A failed peek ends reading for this callback and is reported as the stream's end; nothing
      // is dropped.
      if (pa_stream_peek(stream, &bytes, &size) < 0) {
        error_(StreamEvent::Ended, pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        return;
      }
      // A size of zero means the server has nothing more for now.
      if (size == 0) return;
      // Each fragment gets its own timing from the current report.
      const BlockTiming when = timing(stream);
      const std::size_t frames = size / frame_bytes;
      // Null data with a nonzero size is a hole: silence of the same length is handed on instead.
      if (bytes == nullptr) {
        deliver_silence(frames, when);
      } else {
        data_(std::span<const T>(static_cast<const T*>(bytes), frames * channels_), when);
      }
      // Dropped after every peek, holes included; without it the next peek returns the same
      // fragment.
      pa_stream_drop(stream);
    }
  }

  // A hole is time the server has no audio for: silence keeps the take in step with the clock.
  void deliver_silence(std::size_t frames, BlockTiming when) {
    // A hole of 10000 frames goes out as 4096, 4096 and 1808 frames.
    for (std::size_t first = 0; first < frames; first += kSilenceFrames) {
      const std::size_t count = std::min(kSilenceFrames, frames - first);
      data_(std::span<const T>(silence_.data(), count * channels_), when);
      // Each chunk's start moves on by the previous chunk's length: 4096 frames at 48000 Hz add
      // about 85333 microseconds.
      if (when.first_frame_usec) {
        *when.first_frame_usec += static_cast<std::uint64_t>(
            pa_bytes_to_usec(count * sizeof(T) * channels_, pa_stream_get_sample_spec(stream_)));
      }
    }
  }

  std::shared_ptr<Server> server_;
  pa_stream* stream_ = nullptr;
  InputDataCallback<T> data_;
  InputErrorCallback error_;
  std::vector<T> silence_;
  // Set by open(); it sizes both frames and the silence buffer.
  std::size_t channels_ = 0;
  bool live_ = false;   // under the lock: play() has started the stream
  bool ended_ = false;  // likewise: its end was reported
  std::array<char, 256> ended_text_{};
};

// Recovers the sample type T from InputDataCallback<T>, for the std::visit below.
template <typename Callback>
struct CallbackSample;
template <typename T>
struct CallbackSample<InputDataCallback<T>> {
  using type = T;
};

// Wraps a snapshot of one listed source; its name, ranges and default config come from that
// snapshot with no server call.
class PulseInputDevice final : public AudioInputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Server> server, PulseSource source)
      : server_(std::move(server)), source_(std::move(source)) {}

  // The source's name is its stable identifier on the server.
  std::string id() override { return source_.name; }
  bool is_default() override { return source_.is_default; }
  std::expected<std::string, std::string> name() override {
    // The human-readable description when there is one, the source's name otherwise.
    return source_.description.empty() ? source_.name : source_.description;
  }
  std::expected<std::vector<SupportedInputRange>, std::string> supported_input_ranges() override {
    return pulse_source_ranges(source_);
  }
  std::expected<InputConfig, std::string> default_input_config() override {
    return pulse_source_config(source_);
  }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const InputStreamConfig& config, AnyInputDataCallback data,
      InputErrorCallback error) override {
    // The callback alternative in the variant decides the sample type of the stream built.
    return std::visit(
        [&](auto& callback) -> std::expected<std::unique_ptr<AudioInputStream>, std::string> {
          using Sample = typename CallbackSample<std::remove_cvref_t<decltype(callback)>>::type;
          // Unsigned 16-bit callbacks are refused before any stream is created.
          if constexpr (std::is_same_v<Sample, std::uint16_t>) {
            return std::unexpected(std::string("the sound server has no unsigned 16-bit format"));
          } else {
            auto stream = std::make_unique<PulseInputStream<Sample>>(server_, std::move(callback),
                                                                     std::move(error));
            // On failure the stream is destroyed here, and its destructor disconnects any
            // pa_stream already created.
            if (auto opened = stream->open(source_, config); !opened) {
              return std::unexpected(opened.error());
            }
            return std::unique_ptr<AudioInputStream>(std::move(stream));
          }
        },
        data);
  }

 private:
  std::shared_ptr<Server> server_;
  PulseSource source_;
};

// Holds at most one Server, and none while disconnected; devices and streams keep their own
// references after it drops one.
class PulseLibrary final : public AudioLibrary {
 public:
  std::expected<std::vector<std::unique_ptr<AudioInputDevice>>, std::string>
  default_host_input_devices() override {
    // A lost server is dropped and a new connection tried within this same listing.
    if (server_ && server_->lost.load(std::memory_order_acquire)) server_.reset();
    if (!server_) {
      auto connected = Server::connect();
      // Recorded so that devices_changed does not retry sooner than kReconnectInterval.
      last_attempt_ = Clock::now();
      if (!connected) return std::unexpected(connected.error());
      server_ = std::move(*connected);
    }
    // Cleared before the listing, so that a change during the listing is still seen at the next
    // poll.
    server_->changed.store(false, std::memory_order_release);  // this listing is the news
    auto sources = list_sources(*server_);
    if (!sources) {
      // A listing that failed leaves the connection in doubt, so it is dropped.
      server_.reset();  // the next listing connects afresh
      return std::unexpected(sources.error());
    }
    std::vector<std::unique_ptr<AudioInputDevice>> devices;
    devices.reserve(sources->size());
    for (PulseSource& source : *sources) {
      devices.push_back(std::make_unique<PulseInputDevice>(server_, std::move(source)));
    }
    return devices;
  }

  // True after a reconnection, on a loss, or once for each raised change flag, which exchange()
  // clears.
  bool devices_changed() override {
    if (!server_) {
      // The server may be back: try it now and then, not on every frame.
      const auto now = Clock::now();
      // With 250 ms between tries, a try made 100 ms ago returns false without connecting; each
      // try may wait up to kServerTimeout.
      if (now - last_attempt_ < kReconnectInterval) return false;
      last_attempt_ = now;
      auto connected = Server::connect();
      if (!connected) return false;
      server_ = std::move(*connected);
      return true;
    }
    // The loss is reported once; later calls take the reconnecting path above.
    if (server_->lost.load(std::memory_order_acquire)) {
      server_.reset();
      last_attempt_ = Clock::now();
      return true;
    }
    return server_->changed.exchange(false, std::memory_order_acq_rel);
  }

 private:
  // Filled by the libpulse callbacks on the loop thread, under the lock, while list_sources waits
  // on its stack.
  struct Listing {
    Server* server;
    std::vector<PulseSource> sources;
    std::string default_source;
  };

  // The server info and the source list are fetched one after the other within a single deadline.
  static std::expected<std::vector<PulseSource>, std::string> list_sources(Server& server) {
    Listing listing{&server, {}, {}};
    const Server::Lock lock(server);
    const auto deadline = Clock::now() + kServerTimeout;
    pa_operation* info = pa_context_get_server_info(
        server.context(),
        [](pa_context*, const pa_server_info* about, void* data) {
          auto* listing = static_cast<Listing*>(data);
          // Without a default source name, default_source stays empty and no source is marked
          // default.
          if (about != nullptr && about->default_source_name != nullptr) {
            listing->default_source = about->default_source_name;
          }
          listing->server->signal();
        },
        &listing);
    if (!server.wait_operation(info, deadline)) {
      return std::unexpected(server.failure("the sound server's information: "));
    }
    pa_operation* sources = pa_context_get_source_info_list(
        server.context(),
        [](pa_context*, const pa_source_info* about, int end, void* data) {
          auto* listing = static_cast<Listing*>(data);
          // libpulse calls once per source and once more with a nonzero `end`; each call signals,
          // and the wait itself ends on the operation's state.
          if (end == 0 && about != nullptr) {
            PulseSource source;
            // Missing names and descriptions become empty strings.
            source.name = about->name != nullptr ? about->name : "";
            source.description = about->description != nullptr ? about->description : "";
            source.spec = about->sample_spec;
            source.map = about->channel_map;
            listing->sources.push_back(std::move(source));
          }
          listing->server->signal();
        },
        &listing);
    if (!server.wait_operation(sources, deadline)) {
      return std::unexpected(server.failure("the sound server's sources: "));
    }
    for (PulseSource& source : listing.sources) {
      // An empty name is never the default, even when the default name is empty too.
      source.is_default = !source.name.empty() && source.name == listing.default_source;
    }
    return std::move(listing.sources);
  }

  std::shared_ptr<Server> server_;
  Clock::time_point last_attempt_{};
};

// Display names of channel positions; auxiliary positions are named separately.
constexpr std::array<std::pair<pa_channel_position_t, std::string_view>, 19> kPositionNames{{
    {PA_CHANNEL_POSITION_MONO, "Mono"},
    {PA_CHANNEL_POSITION_FRONT_LEFT, "Front Left"},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, "Front Right"},
    {PA_CHANNEL_POSITION_FRONT_CENTER, "Front Center"},
    {PA_CHANNEL_POSITION_REAR_CENTER, "Rear Center"},
    {PA_CHANNEL_POSITION_REAR_LEFT, "Rear Left"},
    {PA_CHANNEL_POSITION_REAR_RIGHT, "Rear Right"},
    {PA_CHANNEL_POSITION_LFE, "Subwoofer"},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, "Front Left-of-center"},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, "Front Right-of-center"},
    {PA_CHANNEL_POSITION_SIDE_LEFT, "Side Left"},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, "Side Right"},
    {PA_CHANNEL_POSITION_TOP_CENTER, "Top Center"},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, "Top Front Left"},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, "Top Front Right"},
    {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, "Top Front Center"},
    {PA_CHANNEL_POSITION_TOP_REAR_LEFT, "Top Rear Left"},
    {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, "Top Rear Right"},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, "Top Rear Center"},
}};

}  // namespace

// Auxiliary positions count from zero, so PA_CHANNEL_POSITION_AUX3 gives "Auxiliary 3"; a position
// in neither range gives an empty name.
std::string pulse_channel_name(pa_channel_position_t position) {
  if (position >= PA_CHANNEL_POSITION_AUX0 && position <= PA_CHANNEL_POSITION_AUX31) {
    return "Auxiliary " + std::to_string(position - PA_CHANNEL_POSITION_AUX0);
  }
  for (const auto& [known, name] : kPositionNames) {
    if (known == position) return std::string(name);
  }
  return {};
}

// Only signed 16-bit sources of either byte order map to I16; every other format maps to F32.
LibrarySampleFormat pulse_capture_format(pa_sample_format_t source_format) {
  return source_format == PA_SAMPLE_S16LE || source_format == PA_SAMPLE_S16BE
             ? LibrarySampleFormat::I16
             : LibrarySampleFormat::F32;
}

// Taken from the source's own spec; channel names are added only when its map is valid and has as
// many channels as the spec.
InputConfig pulse_source_config(const PulseSource& source) {
  InputConfig config;
  config.sample_rate = source.spec.rate;
  config.channels = source.spec.channels;
  config.format = pulse_capture_format(source.spec.format);
  if (pa_channel_map_valid(&source.map) != 0 && source.map.channels == source.spec.channels) {
    for (std::uint8_t ch = 0; ch < source.map.channels; ++ch) {
      config.channel_names.push_back(pulse_channel_name(source.map.map[ch]));
    }
    // A position the table does not know leaves the names out altogether.
    if (std::any_of(config.channel_names.begin(), config.channel_names.end(),
                    [](const std::string& name) { return name.empty(); })) {
      config.channel_names.clear();
    }
  }
  return config;
}

std::vector<SupportedInputRange> pulse_source_ranges(const PulseSource& source) {
  // Counts offered are 1, 2 and the source's own when it has more: a 6-channel source gives 1, 2
  // and 6, and a mono source still gives 1 and 2.
  std::vector<std::uint16_t> counts{1, 2};
  if (source.spec.channels > 2) counts.push_back(source.spec.channels);
  std::vector<SupportedInputRange> ranges;
  // F32 comes first, each format with each count, and every rate from 1 to PA_RATE_MAX.
  for (LibrarySampleFormat format : {LibrarySampleFormat::F32, LibrarySampleFormat::I16}) {
    for (std::uint16_t channels : counts) {
      ranges.push_back({.channels = channels,
                        .format = format,
                        .min_sample_rate = 1,
                        .max_sample_rate = PA_RATE_MAX});
    }
  }
  return ranges;
}

// The same channel check as open(), so either caller gets the same error.
std::expected<pa_channel_map, std::string> pulse_stream_map(const PulseSource& source,
                                                            std::uint16_t channels) {
  if (channels == 0 || channels > kPulseMaxChannels) {
    return std::unexpected("unsupported channel count " + std::to_string(channels) +
                           "; the sound server records at most " +
                           std::to_string(kPulseMaxChannels));
  }
  pa_channel_map map{};
  // The source's own map is reused when the requested count matches it.
  if (channels == source.spec.channels && pa_channel_map_valid(&source.map) != 0 &&
      source.map.channels == channels) {
    return source.map;
  }
  if (channels == 1) return *pa_channel_map_init_mono(&map);
  if (channels == 2) return *pa_channel_map_init_stereo(&map);
  // Otherwise libpulse's default layout for the count, and failing that auxiliary positions in
  // order: AUX0, AUX1 and so on.
  if (pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT) != nullptr) return map;
  map.channels = static_cast<std::uint8_t>(channels);
  for (std::uint16_t ch = 0; ch < channels; ++ch) {
    map.map[ch] = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + ch);
  }
  return map;
}

// No connection is made here; the first listing makes it.
std::shared_ptr<AudioLibrary> make_pulse_library() {
  return std::make_shared<PulseLibrary>();
}

}  // namespace velarion::backend
