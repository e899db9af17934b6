// Capture sessions on the PulseAudio server: connecting, following the server's sinks, clients
// and playback streams (or its default output), failures, and the stream the core drives.
#include "linux_capture_session.hpp"

#include <algorithm>
#include <fstream>
#include <string>

#include "linux_process.hpp"

namespace velarion::bridge {
namespace linux_capture {

namespace {

// Whether `pid` names a process that still runs (a zombie has ended: it only waits to be reaped).
bool process_running(pid_t pid) {
  // Whether `pid` still runs, read from /proc/<pid>/stat; a file that is missing or unreadable
  // counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold anything.
  const std::size_t close = line.rfind(')');
  // rfind finds the last ')', so a name such as "a) b" still works: in "12 (a) b) S 1" the state
  // after ") " is 'S'. The bounds check keeps close + 2 inside the line.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  // Z is a zombie; X and x mark a dead task.
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

// The mixer's third argument is the rate divided by kMaxLeadDivisor. Its callback captures `this`,
// so the session must not move; start() keeps it on the heap for that reason.
CaptureSession::CaptureSession(PulseCaptureTarget target, const StreamConfig& config,
                               std::shared_ptr<StreamOutput> output)
    : target_(target),
      output_(std::move(output)),
      mixer_(config.channel_count, config.sample_rate, config.sample_rate / kMaxLeadDivisor,
             [this](const float* samples, std::size_t frames) { deliver(samples, frames); }) {
  spec_.format = PA_SAMPLE_FLOAT32LE;
  spec_.rate = config.sample_rate;
  spec_.channels = static_cast<std::uint8_t>(config.channel_count);
  // Builds the default channel map for the requested channel count.
  pa_channel_map_init_extend(&map_, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
  // (uint32_t)-1 leaves these buffer limits to the server. Only fragsize is set: kFragmentUsec of
  // float32 frames, converted to bytes.
  attr_.maxlength = static_cast<std::uint32_t>(-1);
  attr_.tlength = static_cast<std::uint32_t>(-1);
  attr_.prebuf = static_cast<std::uint32_t>(-1);
  attr_.minreq = static_cast<std::uint32_t>(-1);
  attr_.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
  description_ = StreamDescription{.sample_rate = static_cast<double>(config.sample_rate),
                                   .format_flags = kFormatFlagIsFloat,
                                   .bits_per_channel = 32,
                                   .channels_per_frame = config.channel_count};
}

// Both the connection and the first listings must finish before one shared deadline. The session
// is made before the connection, so its address can be the user data of every callback.
std::expected<std::unique_ptr<CaptureSession>, std::string> CaptureSession::start(
    PulseCaptureTarget target, const StreamConfig& config, std::shared_ptr<StreamOutput> output) {
  const auto deadline = PulseClock::now() + kPulseTimeout;
  std::unique_ptr<CaptureSession> session(new CaptureSession(target, config, std::move(output)));
  auto connection = PulseConnection::open(pulse_client_name(), deadline);
  if (!connection) return std::unexpected(std::move(connection.error()));
  session->connection_ = std::move(*connection);

  std::optional<std::string> error;
  {
    // The callbacks are installed and the first requests sent under one lock. running_ is set only
    // after setup succeeds, so problems seen during setup go to setup_error_ and not to the
    // output.
    const PulseConnection::Lock lock(*session->connection_);
    session->connection_->set_failure_listener(
        [](void* data) { static_cast<CaptureSession*>(data)->on_context_failed(); }, session.get());
    pa_context_set_subscribe_callback(
        session->context(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
          static_cast<CaptureSession*>(data)->on_event(type, index);
        },
        session.get());
    error = target.kind == PulseCaptureTarget::Kind::system_mix
                ? session->begin_system_mix(deadline)
                : session->begin_process(deadline);
    if (!error) {
      session->running_ = true;
      if (target.kind == PulseCaptureTarget::Kind::process) session->watch_process();
    }
  }
  // On failure the session is destroyed here; its destructor detaches the callbacks.
  if (error) return std::unexpected(std::move(*error));
  return session;
}

// closing_ is set first, so any callback still queued on the loop returns at once. Then the
// listeners, the process timer and the taps are released, and the connection goes last.
CaptureSession::~CaptureSession() {
  if (!connection_) return;
  {
    const PulseConnection::Lock lock(*connection_);
    closing_ = true;
    connection_->set_failure_listener(nullptr, nullptr);
    pa_context_set_subscribe_callback(context(), nullptr, nullptr);
    if (process_watch_ != nullptr) {
      pa_threaded_mainloop_get_api(connection_->loop())->time_free(process_watch_);
      process_watch_ = nullptr;
    }
    for (auto& tap : taps_) close_tap_stream(*tap);
    taps_.clear();
  }
  // Joins the main loop thread: nothing is delivered after this.
  connection_.reset();
}

// The wait ends on a setup error, on every list finishing, or on a ready system mix. A wait that
// ends any other way (timeout or lost server) reports the connection's own message. Otherwise it
// returns setup_error_, which is empty on success.
std::optional<std::string> CaptureSession::wait_for_start(PulseClock::time_point deadline) {
  const auto end = connection_->wait(
      [this] {
        return setup_error_.has_value() || lists_pending_ == 0 ||
               (target_.kind == PulseCaptureTarget::Kind::system_mix && system_mix_ready_);
      },
      deadline);
  if (end != PulseConnection::WaitEnd::done) return connection_->failure_message(end);
  return setup_error_;
}

std::optional<std::string> CaptureSession::begin_system_mix(PulseClock::time_point deadline) {
  // Server events tell when the default output changes; the mix follows it.
  pa_operation* subscribed =
      pa_context_subscribe(context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
  if (subscribed == nullptr) return pulse_lost_message(pa_context_errno(context()));
  pa_operation_unref(subscribed);
  // At -1 the counter never reaches 0, so only a ready mix or an error ends the wait.
  lists_pending_ = -1;  // not used for the system mix
  request_default_sink();
  return wait_for_start(deadline);
}

std::optional<std::string> CaptureSession::begin_process(PulseClock::time_point deadline) {
  // Subscribe first, then list: a stream that appears in between is seen at least once. The
  // server answers in order, so sinks and clients are known before the playback streams.
  lists_pending_ = 4;
  pa_operation* operations[] = {
      pa_context_subscribe(
          context(),
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                              PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                              PA_SUBSCRIPTION_MASK_CLIENT),
          [](pa_context* context, int success, void* data) {
            auto* self = static_cast<CaptureSession*>(data);
            // A failed subscription is recorded but still counts down, so the waiter wakes and
            // sees the error.
            if (success == 0) {
              self->setup_problem(pulse_lost_message(pa_context_errno(context)));
            }
            self->list_done(1);
          },
          this),
      pa_context_get_sink_info_list(
          context(),
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* self = static_cast<CaptureSession*>(data);
            // A nonzero eol ends the listing: positive means done, negative means failed.
            // list_done counts it down either way.
            if (eol != 0) return self->list_done(eol);
            if (info != nullptr) self->on_sink(*info);
          },
          this),
      pa_context_get_client_info_list(
          context(),
          [](pa_context*, const pa_client_info* info, int eol, void* data) {
            auto* self = static_cast<CaptureSession*>(data);
            if (eol != 0) return self->list_done(eol);
            if (info != nullptr) self->on_client(*info);
          },
          this),
      pa_context_get_sink_input_info_list(
          context(),
          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* self = static_cast<CaptureSession*>(data);
            if (eol != 0) return self->list_done(eol);
            if (info != nullptr) self->on_sink_input(*info);
          },
          this),
  };
  bool all = true;
  for (pa_operation* operation : operations) {
    if (operation == nullptr) {
      all = false;
    } else {
      pa_operation_unref(operation);
    }
  }
  // If any request could not be sent, start fails with the context's error text; the requests that
  // did start are still released.
  if (!all) return pulse_lost_message(pa_context_errno(context()));
  return wait_for_start(deadline);
}

// The process's streams simply go when it exits; that the capture has nothing left to record is
// found by looking at the process itself, a few times a second.
void CaptureSession::watch_process() {
  // The timer fires once; on_process_watch re-arms it each time, so checks repeat until the
  // process is gone or the session fails or closes. The handle is kept so the destructor can free
  // it.
  process_watch_ = pa_context_rttime_new(
      context(), pa_rtclock_now() + kProcessWatchUsec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        static_cast<CaptureSession*>(data)->on_process_watch();
      },
      this);
}

void CaptureSession::on_process_watch() {
  // Once failed or closing, the timer is not re-armed.
  if (failed_ || closing_) return;
  if (!process_running(target_.process_id)) {
    fail("The captured application has exited");
    return;
  }
  pa_context_rttime_restart(context(), process_watch_, pa_rtclock_now() + kProcessWatchUsec);
}

void CaptureSession::list_done(int eol) {
  // A negative eol records a server failure. The signal then wakes wait_for_start so it can test
  // its condition again.
  if (eol < 0) setup_problem(pulse_lost_message(pa_context_errno(context())));
  --lists_pending_;
  connection_->signal();
}

// Before running, only the first problem is kept and the starter is woken. After running, the
// problem becomes a capture failure reported to the output.
void CaptureSession::setup_problem(std::string message) {
  if (!running_) {
    if (!setup_error_) setup_error_ = std::move(message);
    connection_->signal();
  } else {
    fail(std::move(message));
  }
}

void CaptureSession::on_event(pa_subscription_event_type_t type, std::uint32_t index) {
  if (failed_ || closing_) return;
  // The event packs a facility and an event type; each mask pulls out one of them.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  pa_operation* operation = nullptr;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
      // A server event may mean the default output changed, so the system mix asks for it again.
      if (target_.kind == PulseCaptureTarget::Kind::system_mix) request_default_sink();
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) {
        // A removed sink forgets its monitor; a new or changed sink is fetched again so its
        // monitor name stays current.
        sink_monitors_.erase(index);
      } else {
        operation = pa_context_get_sink_info_by_index(
            context(), index,
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr) static_cast<CaptureSession*>(data)->on_sink(*info);
            },
            this);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (removed) {
        // A removed client forgets its process id, so later streams cannot inherit a stale one.
        client_pids_.erase(index);
      } else {
        operation = pa_context_get_client_info(
            context(), index,
            [](pa_context*, const pa_client_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr) {
                static_cast<CaptureSession*>(data)->on_client(*info);
              }
            },
            this);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) {
        // A removed playback stream loses its tap; a new or changed one is fetched and checked
        // against the target.
        remove_tap(index);
      } else {
        operation = pa_context_get_sink_input_info(
            context(), index,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr) {
                static_cast<CaptureSession*>(data)->on_sink_input(*info);
              }
            },
            this);
      }
      break;
    default:
      break;
  }
  if (operation != nullptr) pa_operation_unref(operation);
}

void CaptureSession::on_sink(const pa_sink_info& info) {
  // Sinks without a monitor are not recorded, so a stream playing on one connects with a null
  // source name.
  if (info.monitor_source_name != nullptr) sink_monitors_[info.index] = info.monitor_source_name;
}

void CaptureSession::on_client(const pa_client_info& info) {
  // A client whose properties give no process id is removed rather than left with an old value.
  if (const auto pid = pulse_process_id(info.proplist)) {
    client_pids_[info.index] = *pid;
  } else {
    client_pids_.erase(info.index);
  }
}

void CaptureSession::on_sink_input(const pa_sink_input_info& info) {
  if (failed_ || closing_) return;
  // The stream's own properties name its process; the client's are the fallback.
  std::optional<pid_t> pid = pulse_process_id(info.proplist);
  // Uses the client's recorded process id only when the stream names none; a stream with no
  // process id at all is ignored.
  if (!pid && info.client != PA_INVALID_INDEX) {
    if (const auto found = client_pids_.find(info.client); found != client_pids_.end()) {
      pid = found->second;
    }
  }
  if (!pid) return;
  // The tree is read when the stream shows up, so a child started during the take counts too.
  if (*pid != target_.process_id &&
      !(target_.with_descendants && process_descends_from(*pid, target_.process_id))) {
    return;
  }

  // Taps are keyed by stream index, so a changed stream updates its existing tap. For example, a
  // stream moving from sink 3 to sink 5 has info.sink 5 while tap->sink is 3, so it is reconnected
  // to sink 5's monitor.
  Tap* tap = find_tap(info.index);
  if (tap == nullptr) tap = &add_tap(info.index);
  tap->corked = info.corked != 0;
  // A stream that moved to another output loses its monitor stream: record it where it is now.
  if (tap->stream == nullptr || tap->failed || tap->sink != info.sink) {
    const auto monitor = sink_monitors_.find(info.sink);
    connect_tap(*tap, info.sink,
                monitor != sink_monitors_.end() ? monitor->second.c_str() : nullptr);
  }
  // Applies the corked state just read, whether or not the tap was reconnected.
  update_pause(*tap);
}

// Two steps: server info gives the default sink's name, then that sink is looked up by name to get
// its monitor. An empty name or a failed lookup is a setup problem.
void CaptureSession::request_default_sink() {
  pa_operation* operation = pa_context_get_server_info(
      context(),
      [](pa_context* context, const pa_server_info* info, void* data) {
        auto* self = static_cast<CaptureSession*>(data);
        if (self->failed_ || self->closing_) return;
        if (info == nullptr) {
          return self->setup_problem(pulse_lost_message(pa_context_errno(context)));
        }
        if (info->default_sink_name == nullptr || info->default_sink_name[0] == '\0') {
          return self->setup_problem("The PulseAudio server has no default output to capture");
        }
        pa_operation* lookup = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int eol, void* inner) {
              auto* session = static_cast<CaptureSession*>(inner);
              if (eol < 0) {
                return session->setup_problem(
                    "The PulseAudio server's default output has gone away");
              }
              if (eol == 0 && sink != nullptr) session->on_default_sink(*sink);
            },
            self);
        if (lookup != nullptr) pa_operation_unref(lookup);
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void CaptureSession::on_default_sink(const pa_sink_info& info) {
  if (failed_ || closing_) return;
  // The system mix uses PA_INVALID_INDEX as its key, which no server stream index can equal. A tap
  // already connected, unfailed, to this same sink is left alone, so repeated server events do not
  // reconnect it.
  Tap* tap = find_tap(PA_INVALID_INDEX);
  if (tap != nullptr && tap->stream != nullptr && !tap->failed && tap->sink == info.index) return;
  if (tap == nullptr) tap = &add_tap(PA_INVALID_INDEX);
  if (info.monitor_source_name == nullptr) {
    return setup_problem("The PulseAudio server's default output has no monitor");
  }
  if (!connect_tap(*tap, info.index, info.monitor_source_name)) {
    setup_problem("Cannot record the system audio: " + error_text(pa_context_errno(context())));
  }
  update_pause(*tap);
}

void CaptureSession::on_context_failed() {
  // During start the waiting caller notices the loss itself, so it is not reported twice.
  if (!running_ || closing_) return;  // during start the waiting caller reports it
  fail(pulse_lost_message(pa_context_errno(context())));
}

// Reports one failure only. Each stream's state and read callbacks are detached first, so no audio
// or state change follows the error, and then the output is told once.
void CaptureSession::fail(std::string message) {
  if (failed_ || closing_) return;
  failed_ = true;
  // The streams are released with the session; from now on they are only silenced.
  for (auto& tap : taps_) {
    if (tap->stream != nullptr) {
      pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
      pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
    }
  }
  output_->on_error(message);
}

}  // namespace linux_capture

namespace {

using linux_capture::CaptureSession;

// One server session per start. A stream that captures no audio runs without a server. Stopping
// destroys the session, which waits for the loop thread.
class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(PulseCaptureTarget target, const StreamConfig& config,
                     std::shared_ptr<StreamOutput> output)
      : target_(target), config_(config), output_(std::move(output)) {}
  ~PulseCaptureStream() override { session_.reset(); }

  std::optional<ServiceError> start() override {
    // A second start without a stop is refused, whether the first used a session or ran without
    // audio.
    if (session_ || running_without_audio_) {
      return ServiceError{"The capture is already running"};
    }
    // A stream asked for no audio delivers nothing and needs no server.
    if (!config_.captures_audio) {
      running_without_audio_ = true;
      return std::nullopt;
    }
    auto session = CaptureSession::start(target_, config_, output_);
    // On failure the server's text becomes the service error and session_ stays empty.
    if (!session) return ServiceError{std::move(session.error())};
    session_ = std::move(*session);
    return std::nullopt;
  }

  // Lets go of the server without waiting for it, so it cannot hang. A connection that was lost
  // while running has been reported already.
  std::optional<ServiceError> stop() override {
    // The main loop thread cannot wait for its own end.
    if (session_ && session_->on_loop_thread()) {
      return ServiceError{"A capture cannot be stopped from its own callbacks"};
    }
    // Stopping a stream that is not running does nothing and returns no error.
    running_without_audio_ = false;
    session_.reset();
    return std::nullopt;
  }

 private:
  const PulseCaptureTarget target_;
  const StreamConfig config_;
  const std::shared_ptr<StreamOutput> output_;
  std::unique_ptr<CaptureSession> session_;
  bool running_without_audio_ = false;
};

}  // namespace

std::optional<std::string> pulse_format_problem(const StreamConfig& config) {
  pa_sample_spec sample_spec{};
  sample_spec.format = PA_SAMPLE_FLOAT32LE;
  sample_spec.rate = config.sample_rate;
  // The count is clamped so the byte cast cannot wrap: 257 would become 1 and pass. The
  // PA_CHANNELS_MAX test then rejects any count over the server's limit, and pa_sample_spec_valid
  // checks the rate and the rest.
  sample_spec.channels =
      static_cast<std::uint8_t>(std::min<std::uint32_t>(config.channel_count, 255));
  if (config.channel_count > PA_CHANNELS_MAX || pa_sample_spec_valid(&sample_spec) == 0) {
    return "The PulseAudio server cannot record " + std::to_string(config.channel_count) +
           " channels at " + std::to_string(config.sample_rate) + " Hz";
  }
  return std::nullopt;
}

// Returns a stream that is not yet connected; nothing contacts the server until start().
std::unique_ptr<CaptureStream> make_pulse_capture_stream(PulseCaptureTarget target,
                                                         const StreamConfig& config,
                                                         std::shared_ptr<StreamOutput> output) {
  return std::make_unique<PulseCaptureStream>(target, config, std::move(output));
}

}  // namespace velarion::bridge
