// A connection to the PulseAudio server (or PipeWire's pulse server): one threaded main loop with
// one context, and waits for the server's answers that always end, at the latest at a deadline.
#pragma once

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velarion::bridge {

using PulseClock = std::chrono::steady_clock;

// How long a blocking call (listing, start) waits for the server before giving up.
inline constexpr std::chrono::milliseconds kPulseTimeout{5000};

// Texts of the failures a caller sees.
std::string pulse_unreachable_message(int error);  // the server cannot be reached at all
std::string pulse_lost_message(int error);         // the connection broke off
std::string pulse_timeout_message();               // the server did not answer in time

// The name this process shows the server (its program's name).
std::string pulse_client_name();

// The process id a property list names (application.process.id), if any.
std::optional<pid_t> pulse_process_id(const pa_proplist* properties);

class PulseConnection {
 public:
  // Starts the main loop thread, connects, and waits until the context is ready. Never spawns a
  // server. The error text says why not.
  static std::expected<std::unique_ptr<PulseConnection>, std::string> open(
      const std::string& client_name, PulseClock::time_point deadline);

  // Disconnects and joins the main loop thread: no callback runs once this returns. Must not run
  // on the main loop thread, nor with the lock held.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }

  // The main loop's lock, for the calling thread (never the main loop thread).
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) noexcept : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Called on the main loop thread, with its lock held, when the context fails or ends while
  // the connection is open.
  void set_failure_listener(void (*listener)(void* data), void* data) noexcept {
    failure_listener_ = listener;
    failure_data_ = data;
  }

  enum class WaitEnd { done, failed, timed_out };

  // With the lock held: waits until `done()` holds, the context fails, or the deadline passes.
  // Callbacks that change what `done` looks at must call signal().
  template <typename Done>
  WaitEnd wait(Done&& done, PulseClock::time_point deadline) {
    Timer timer{loop_, false};
    pa_time_event* event = arm(timer, deadline);
    WaitEnd end = WaitEnd::timed_out;
    for (;;) {
      if (done()) {
        end = WaitEnd::done;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        end = WaitEnd::failed;
        break;
      }
      if (timer.fired || event == nullptr) break;
      pa_threaded_mainloop_wait(loop_);
    }
    disarm(event);
    return end;
  }

  // With the lock held: waits for an operation to finish (the operation is unreferenced, and
  // cancelled when the wait fails). Null operations count as failed.
  WaitEnd wait_operation(pa_operation* operation, PulseClock::time_point deadline);

  // Wakes a thread in wait(); for callbacks.
  void signal() const noexcept { pa_threaded_mainloop_signal(loop_, 0); }

  // The text for a wait that did not end in done: the server's error or the time-out.
  std::string failure_message(WaitEnd end) const;

 private:
  PulseConnection() = default;

  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired;
  };
  pa_time_event* arm(Timer& timer, PulseClock::time_point deadline);
  void disarm(pa_time_event* event);
  static void on_state(pa_context* context, void* data);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  void (*failure_listener_)(void*) = nullptr;
  void* failure_data_ = nullptr;
};

}  // namespace velarion::bridge
