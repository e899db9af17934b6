/*
 * Helpers around PulseConnection. open starts the threaded main loop, then creates and connects
 * the context under the loop's lock and waits for it to become ready before a deadline. on_state
 * wakes waiting threads and reports failure to a listener. arm and disarm schedule a wake-up at a
 * deadline, and wait_operation waits for one server request to finish or give up. The destructor
 * detaches callbacks and disconnects before stopping the thread and freeing the context and loop.
 */
#include "linux_pulse.hpp"

#include <pulse/rtclock.h>

#include <array>
#include <charconv>
#include <cstring>

namespace velarion::bridge {
namespace {

std::string error_text(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

}  // namespace

std::string pulse_unreachable_message(int error) {
  return "Cannot connect to the PulseAudio server: " + error_text(error);
}

std::string pulse_lost_message(int error) {
  return "Lost the connection to the PulseAudio server: " + error_text(error);
}

// The seconds shown are kPulseTimeout truncated to whole seconds.
std::string pulse_timeout_message() {
  return "The PulseAudio server did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPulseTimeout).count()) +
         " seconds";
}

std::string pulse_client_name() {
  std::array<char, 256> name{};
  // Falls back to a fixed name when the binary name cannot be read or is empty.
  if (pa_get_binary_name(name.data(), name.size()) != nullptr && name[0] != '\0') {
    return std::string(name.data());
  }
  return "libaudiotap";
}

std::optional<pid_t> pulse_process_id(const pa_proplist* properties) {
  if (properties == nullptr) return std::nullopt;
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  pid_t pid = 0;
  // The whole property must be a positive number: "1234" gives 1234, while "12a" and "0" give
  // nothing.
  const auto [rest, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

std::expected<std::unique_ptr<PulseConnection>, std::string> PulseConnection::open(
    const std::string& client_name, PulseClock::time_point deadline) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    return std::unexpected("Cannot create the PulseAudio main loop");
  }
  pa_threaded_mainloop_set_name(connection->loop_, "audiotap-pulse");
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return std::unexpected("Cannot start the PulseAudio main loop thread");
  }
  // Set so the destructor knows to stop the thread. Every early return below leaves the unique_ptr
  // to tear down the half-built connection.
  connection->started_ = true;

  // The loop thread already runs, so the context is created and set up under its lock.
  const Lock lock(*connection);
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (connection->context_ == nullptr) {
    return std::unexpected("Cannot create a PulseAudio context");
  }
  // The state callback is registered before connecting so no state change goes unseen.
  pa_context_set_state_callback(connection->context_, &PulseConnection::on_state, connection.get());
  // A library must not start a sound server as a side effect of listing or capturing.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(pulse_unreachable_message(pa_context_errno(connection->context_)));
  }
  pa_context* const context = connection->context_;
  const WaitEnd end = connection->wait(
      [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline);
  switch (end) {
    case WaitEnd::done:
      return connection;
    case WaitEnd::failed:
      return std::unexpected(pulse_unreachable_message(pa_context_errno(context)));
    case WaitEnd::timed_out:
      break;
  }
  return std::unexpected(pulse_timeout_message());
}

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      const Lock lock(*this);
      // Callbacks are cleared under the lock so none can reach this object once destruction is
      // under way.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
  }
  if (started_) pa_threaded_mainloop_stop(loop_);
  // The context is released only after the loop thread has been stopped.
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::on_state(pa_context* context, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  // Every state change wakes waiters so they re-check their condition; failed or terminated also
  // goes to the failure listener.
  pa_threaded_mainloop_signal(self->loop_, 0);
  const pa_context_state_t state = pa_context_get_state(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) &&
      self->failure_listener_ != nullptr) {
    self->failure_listener_(self->failure_data_);
  }
}

pa_time_event* PulseConnection::arm(Timer& timer, PulseClock::time_point deadline) {
  // The steady-clock deadline becomes a delay added to the realtime clock. A deadline already
  // passed marks the timer fired and returns null, which disarm accepts.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - PulseClock::now());
  if (remaining.count() <= 0) {
    timer.fired = true;
    return nullptr;
  }
  return pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(remaining.count()),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* fired = static_cast<Timer*>(data);
        // Marks the timer and wakes the thread waiting on the loop.
        fired->fired = true;
        pa_threaded_mainloop_signal(fired->loop, 0);
      },
      &timer);
}

void PulseConnection::disarm(pa_time_event* event) {
  if (event == nullptr) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(event);
}

PulseConnection::WaitEnd PulseConnection::wait_operation(pa_operation* operation,
                                                         PulseClock::time_point deadline) {
  // A null operation means the request could not be sent and counts as failed.
  if (operation == nullptr) return WaitEnd::failed;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      loop_);
  const WaitEnd end = wait(
      [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  // The callback is cleared before release; an operation abandoned on timeout or failure is
  // cancelled so its reply is dropped.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (end != WaitEnd::done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return end;
}

std::string PulseConnection::failure_message(WaitEnd end) const {
  // Any end other than a timeout is reported as a lost connection, with the context's last error.
  if (end == WaitEnd::timed_out) return pulse_timeout_message();
  return pulse_lost_message(pa_context_errno(context_));
}

}  // namespace velarion::bridge
