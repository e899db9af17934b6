// The taps of a capture session: one record stream per source of sound, their states and
// reads, and the mix that leaves the session as one stream of frames.
#include <algorithm>

#include "linux_capture_session.hpp"

namespace velarion::bridge::linux_capture {

CaptureSession::Tap& CaptureSession::add_tap(std::uint32_t sink_input) {
  auto tap = std::make_unique<Tap>();
  tap->session = this;
  tap->sink_input = sink_input;
  tap->mixer_input = mixer_.add_input();
  taps_.push_back(std::move(tap));
  return *taps_.back();
}

CaptureSession::Tap* CaptureSession::find_tap(std::uint32_t sink_input) {
  for (auto& tap : taps_) {
    if (tap->sink_input == sink_input) return tap.get();
  }
  return nullptr;
}

void CaptureSession::remove_tap(std::uint32_t sink_input) {
  const auto found = std::find_if(taps_.begin(), taps_.end(),
                                  [&](const auto& tap) { return tap->sink_input == sink_input; });
  if (found == taps_.end()) return;
  close_tap_stream(**found);
  const std::size_t input = (*found)->mixer_input;
  taps_.erase(found);
  mixer_.remove_input(input);
}

void CaptureSession::update_pause(const Tap& tap) {
  mixer_.set_paused(tap.mixer_input, tap.corked || tap.failed || tap.stream == nullptr);
}

bool CaptureSession::connect_tap(Tap& tap, std::uint32_t sink, const char* source) {
  close_tap_stream(tap);
  tap.sink = sink;
  tap.failed = true;
  pa_stream* stream = pa_stream_new(context(), "audiotap capture", &spec_, &map_);
  if (stream == nullptr) return false;
  if (tap.sink_input != PA_INVALID_INDEX &&
      pa_stream_set_monitor_stream(stream, tap.sink_input) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* s, void* data) {
        auto* t = static_cast<Tap*>(data);
        t->session->on_tap_state(*t, s);
      },
      &tap);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, std::size_t, void* data) {
        auto* t = static_cast<Tap*>(data);
        t->session->on_tap_readable(*t, s);
      },
      &tap);
  // The monitor is chosen here and followed by this session; the server must not move it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, source, &attr_, flags) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  tap.stream = stream;
  tap.failed = false;
  return true;
}

void CaptureSession::close_tap_stream(Tap& tap) {
  pa_stream* stream = tap.stream;
  if (stream == nullptr) return;
  tap.stream = nullptr;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void CaptureSession::on_tap_state(Tap& tap, pa_stream* stream) {
  // Also called from within connect_tap, before the tap holds the stream.
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    if (tap.sink_input == PA_INVALID_INDEX) {
      system_mix_ready_ = true;
      connection_->signal();
    }
    return;
  }
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  tap.failed = true;
  update_pause(tap);
  // A failing connection is reported once, by the context.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context())) || failed_ || closing_) return;
  if (tap.sink_input != PA_INVALID_INDEX) return;  // the playback stream ended or moved
  const std::string reason = error_text(pa_context_errno(context()));
  if (!running_) return setup_problem("Cannot record the system audio: " + reason);
  // The output went away: follow the new default output, unless that keeps failing.
  if (++system_mix_reattempts_ > kMaxSystemMixReattempts) {
    return fail("System audio capture ended: " + reason);
  }
  request_default_sink();
}

void CaptureSession::on_tap_readable(Tap& tap, pa_stream* stream) {
  while (!failed_ && !closing_) {
    const std::size_t readable = pa_stream_readable_size(stream);
    if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) break;
    if (data != nullptr) {
      mixer_.write(tap.mixer_input, data, size);
    } else {
      mixer_.write_silence(tap.mixer_input, size);  // a hole in the recording
    }
    pa_stream_drop(stream);
    if (tap.sink_input == PA_INVALID_INDEX) system_mix_reattempts_ = 0;
  }
}

void CaptureSession::deliver(const float* samples, std::size_t frames) {
  if (failed_ || closing_ || frames == 0) return;
  block_.reset(samples, frames * mixer_.channels() * sizeof(float));
  const AudioBuffer buffer{
      .valid = true, .description = &description_, .data = &block_, .channel_planes = {}};
  output_->on_output(OutputType::audio, &buffer);
}

}  // namespace velarion::bridge::linux_capture
