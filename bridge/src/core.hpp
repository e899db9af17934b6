// The portable core of libaudiotap: every rule of the C interface, over a CaptureService.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audiotap.h"
#include "capture_service.hpp"

namespace velarion::bridge {

// The C allocator the target list is made with; replaceable so that failures can be exercised.
struct TargetAllocator {
  void* (*calloc_fn)(std::size_t count, std::size_t size);
  void* (*malloc_fn)(std::size_t size);
};
TargetAllocator system_allocator() noexcept;

// Text sent for a report whose message is missing.
inline constexpr char kUnknownError[] = "Unknown screen-capture error";

// Calls `callback` (when set) with the message, or with kUnknownError when there is none.
void report_error(SckitErrorCallback callback, void* user_data,
                  const std::optional<std::string>& message) noexcept;
void report_error(SckitErrorCallback callback, void* user_data, const char* message) noexcept;

// The text for a failed service call: the error's description, kUnknownError for an error
// without one, or `without_error` when the service gave no error object.
std::optional<std::string> failure_message(const std::optional<ServiceError>& error,
                                           const char* without_error);

// Display names of the listing.
std::string display_target_name(const DisplayInfo& display);
std::string application_target_name(const ApplicationInfo& application);
std::string window_target_name(const WindowInfo& window);

// Ids widened to 64 bits as the records carry them.
inline std::uint64_t display_target_id(const DisplayInfo& d) {
  return d.display_id;
}
inline std::uint64_t window_target_id(const WindowInfo& w) {
  return w.window_id;
}
inline std::uint64_t application_target_id(const ApplicationInfo& a) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(a.process_id));
}

// Index of the first element whose widened id equals `id`.
std::optional<std::size_t> find_display_by_id(const ShareableContent& content, std::uint64_t id);
std::optional<std::size_t> find_window_by_id(const ShareableContent& content, std::uint64_t id);
std::optional<std::size_t> find_app_by_id(const ShareableContent& content, std::uint64_t id);

// sckit_list_targets over a given service and allocator.
bool list_targets(CaptureService& service, SckitTargetList* out, SckitErrorCallback error_cb,
                  void* user_data, const TargetAllocator& allocator) noexcept;

// sckit_free_target_list.
void free_target_list(SckitTarget* items, std::size_t count) noexcept;

// sckit_create_target_audio_capture and the rest of the capture lifecycle over a given service.
CaptureContext* create_capture(std::shared_ptr<CaptureService> service, SckitCaptureConfig config,
                               std::uint32_t kind, std::uint64_t id, SckitAudioCallback audio_cb,
                               SckitErrorCallback error_cb, void* user_data) noexcept;
bool start_capture(CaptureContext* ctx) noexcept;
void stop_capture(CaptureContext* ctx) noexcept;
void destroy_capture(CaptureContext* ctx) noexcept;
// Whether the running stream ended on its own (its server or its target went away).
bool capture_ended(const CaptureContext* ctx) noexcept;

}  // namespace velarion::bridge
