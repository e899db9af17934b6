// Capture lifecycle: create (filter choice, effective configuration), start, stop, destroy.
#include <atomic>
#include <exception>
#include <new>
#include <vector>

#include "capture_sink.hpp"
#include "core.hpp"

// One capture, handed to the caller as an opaque pointer. The sink is shared with the service's
// output so that a late delivery never touches freed memory; its gate keeps such a delivery away
// from the caller's callbacks.
struct CaptureContext {
  std::shared_ptr<velarion::bridge::CaptureService> service;
  std::shared_ptr<velarion::bridge::CaptureSink> sink;
  std::unique_ptr<velarion::bridge::CaptureStream> stream;
  std::atomic<bool> running{false};  // started, and not stopped since
};

namespace velarion::bridge {
namespace {

constexpr char kQueryFailed[] = "Failed to query shareable content";
constexpr char kDisplayNotFound[] = "Display target not found";
constexpr char kWindowNotFound[] = "Window target not found";
constexpr char kWindowFilterFailed[] = "Window filter creation failed";
constexpr char kApplicationNotFound[] = "Application target not found";
constexpr char kNoDisplayForApplication[] = "No shareable display found for application filter";
constexpr char kApplicationFilterUnavailable[] =
    "Application filter creation API unavailable in this SDK";
constexpr char kUnknownKind[] = "Unknown target kind";
constexpr char kAddOutputFailed[] = "Failed to add audio stream output";
constexpr char kOutOfMemory[] = "Out of memory allocating capture context";
constexpr char kAlreadyRunning[] = "The capture is already running";
constexpr char kStopFromCallback[] = "A capture cannot be stopped from its own callbacks";
constexpr char kDestroyFromCallback[] = "A capture cannot be destroyed from its own callbacks";

constexpr std::uint32_t kDefaultSampleRate = 48000;
constexpr std::uint32_t kDefaultChannelCount = 2;

struct Reporter {
  SckitErrorCallback callback;
  void* user_data;
  void operator()(const char* message) const noexcept {
    report_error(callback, user_data, message);
  }
};

// A filter the service failed to build is reported as an error without a description.
std::unique_ptr<ContentFilter> built(std::unique_ptr<ContentFilter> filter,
                                     const Reporter& report) {
  if (!filter) report(kUnknownError);
  return filter;
}

// Null after reporting why no filter can be built for the target.
std::unique_ptr<ContentFilter> make_filter_for_target(CaptureService& service,
                                                      const ShareableContent& content,
                                                      std::uint32_t kind, std::uint64_t id,
                                                      const Reporter& report) {
  switch (kind) {
    case SCKIT_KIND_DISPLAY: {
      const auto display = find_display_by_id(content, id);
      if (!display) {
        report(kDisplayNotFound);
        return nullptr;
      }
      return built(service.make_display_filter(content, *display, {}), report);
    }
    case SCKIT_KIND_WINDOW: {
      const auto window = find_window_by_id(content, id);
      if (!window) {
        report(kWindowNotFound);
        return nullptr;
      }
      if (service.supports_desktop_independent_window_filter()) {
        return built(service.make_window_filter(content, *window), report);
      }
      // Without a filter for a lone window: its display, with every other window left out.
      if (!content.windows[*window].owner || content.displays.empty()) {
        report(kWindowFilterFailed);
        return nullptr;
      }
      std::vector<std::size_t> others;
      others.reserve(content.windows.size());
      for (std::size_t i = 0; i < content.windows.size(); ++i) {
        if (content.windows[i].window_id != content.windows[*window].window_id) {
          others.push_back(i);
        }
      }
      return built(service.make_display_filter(content, 0, others), report);
    }
    case SCKIT_KIND_APPLICATION: {
      const auto application = find_app_by_id(content, id);
      if (!application) {
        report(kApplicationNotFound);
        return nullptr;
      }
      if (content.displays.empty()) {
        report(kNoDisplayForApplication);
        return nullptr;
      }
      if (!service.supports_application_filter()) {
        report(kApplicationFilterUnavailable);
        return nullptr;
      }
      return built(service.make_application_filter(content, 0, *application), report);
    }
    default:
      report(kUnknownKind);
      return nullptr;
  }
}

}  // namespace

CaptureContext* create_capture(std::shared_ptr<CaptureService> service, SckitCaptureConfig config,
                               std::uint32_t kind, std::uint64_t id, SckitAudioCallback audio_cb,
                               SckitErrorCallback error_cb, void* user_data) noexcept {
  const Reporter report{error_cb, user_data};
  try {
    if (!service) {
      report(kOutOfMemory);
      return nullptr;
    }
    if (const auto reason = service->unavailable_reason()) {
      report_error(error_cb, user_data, reason);
      return nullptr;
    }

    const ContentQueryResult query = service->query_content();
    if (!query.content || query.error) {
      report_error(error_cb, user_data, failure_message(query.error, kQueryFailed));
      return nullptr;
    }

    const auto filter = make_filter_for_target(*service, *query.content, kind, id, report);
    if (!filter) return nullptr;

    const std::uint32_t sample_rate =
        config.sample_rate != 0 ? config.sample_rate : kDefaultSampleRate;
    const std::uint32_t channel_count =
        config.channel_count != 0 ? config.channel_count : kDefaultChannelCount;
    auto context = std::make_unique<CaptureContext>();
    context->service = service;
    context->sink =
        std::make_shared<CaptureSink>(audio_cb, error_cb, user_data, sample_rate, channel_count);

    const StreamConfig stream_config{
        .captures_audio = config.captures_audio,
        .excludes_current_process_audio = config.excludes_current_process_audio,
        .sample_rate = sample_rate,
        .channel_count = channel_count,
    };
    StreamCreation created = service->create_stream(*filter, stream_config, context->sink);
    if (!created.stream || created.error) {
      report_error(error_cb, user_data, failure_message(created.error, kAddOutputFailed));
      return nullptr;
    }
    context->stream = std::move(created.stream);
    return context.release();
  } catch (const std::bad_alloc&) {
    report(kOutOfMemory);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report(kUnknownError);
  }
  return nullptr;
}

bool start_capture(CaptureContext* ctx) noexcept {
  if (ctx == nullptr || !ctx->stream) return false;
  // A running capture is left as it is: neither the service nor the delivery gate hears of a
  // second start, so the stream goes on delivering.
  if (ctx->running.exchange(true)) {
    ctx->sink->report(kAlreadyRunning);
    return false;
  }
  // Open before starting so that the first buffers are not lost.
  ctx->sink->open();
  std::optional<ServiceError> error;
  try {
    error = ctx->stream->start();
  } catch (...) {
    error = ServiceError{};
  }
  if (error) {
    ctx->sink->close();
    ctx->running.store(false);
    ctx->sink->report(error->description);
    return false;
  }
  return true;
}

void stop_capture(CaptureContext* ctx) noexcept {
  if (ctx == nullptr || !ctx->stream) return;
  // Stop returns only once no callback of the capture is running; called from one of them it
  // would wait for itself for good. It is refused, and the capture runs on.
  if (ctx->sink->inside_callback_on_this_thread()) {
    ctx->sink->report(kStopFromCallback);
    return;
  }
  std::optional<ServiceError> error;
  try {
    error = ctx->stream->stop();
  } catch (...) {
    error = ServiceError{};
  }
  // Whatever the service said, no callback runs once stop has returned.
  ctx->sink->close();
  ctx->running.store(false);
  if (error) ctx->sink->report(error->description);
}

void destroy_capture(CaptureContext* ctx) noexcept {
  if (ctx == nullptr) return;
  // Destroy waits like stop, and would free the context under the callback that called it: from
  // there it is refused and the capture is left as it was.
  if (ctx->sink && ctx->sink->inside_callback_on_this_thread()) {
    ctx->sink->report(kDestroyFromCallback);
    return;
  }
  // A caller that destroys without stopping still gets the same guarantee.
  if (ctx->sink) ctx->sink->close();
  ctx->stream.reset();
  delete ctx;
}

bool capture_ended(const CaptureContext* ctx) noexcept {
  return ctx != nullptr && ctx->sink && ctx->sink->ended();
}

}  // namespace velarion::bridge
