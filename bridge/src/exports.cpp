// The exported C interface: thin entry points into the core over the active service.
#include "core.hpp"

#include <atomic>

using velarion::bridge::active_service;

namespace velarion::bridge {
namespace {
// Process-wide flag for hiding the program's own windows and audio; relaxed order, because readers
// need only the latest value and nothing else is published with it.
std::atomic<bool> g_hide_own_program{false};
}  // namespace
void set_hide_own_program(bool hide) {
  g_hide_own_program.store(hide, std::memory_order_relaxed);
}
bool hide_own_program() {
  return g_hide_own_program.load(std::memory_order_relaxed);
}
}  // namespace velarion::bridge

extern "C" {

// A null `out` fails without any report; otherwise the list is emptied first, so every failure
// below leaves the caller holding no items and a count of 0.
SCKIT_EXPORT bool sckit_list_targets(SckitTargetList* out, SckitErrorCallback error_cb,
                                     void* user_data) {
  if (out == nullptr) return false;
  out->items = nullptr;
  out->count = 0;
  const auto service = active_service();
  // An empty service pointer is reported with the out-of-memory text and the listing fails.
  if (!service) {
    velarion::bridge::report_error(error_cb, user_data, "Out of memory allocating target list");
    return false;
  }
  return velarion::bridge::list_targets(*service, out, error_cb, user_data,
                                        velarion::bridge::system_allocator());
}

// Frees a list made by sckit_list_targets; the items and count must be the ones it returned.
SCKIT_EXPORT void sckit_free_target_list(SckitTarget* items, size_t count) {
  velarion::bridge::free_target_list(items, count);
}

SCKIT_EXPORT void sckit_set_hide_own_program(bool hide) {
  velarion::bridge::set_hide_own_program(hide);
}

// The active service is passed on as it is, even when empty; create_capture decides what an empty
// service means.
SCKIT_EXPORT CaptureContext* sckit_create_target_audio_capture(SckitCaptureConfig config,
                                                               uint32_t kind, uint64_t id,
                                                               SckitAudioCallback audio_cb,
                                                               SckitErrorCallback error_cb,
                                                               void* user_data) {
  return velarion::bridge::create_capture(active_service(), config, kind, id, audio_cb, error_cb,
                                          user_data);
}

SCKIT_EXPORT bool sckit_start_capture(CaptureContext* ctx) {
  return velarion::bridge::start_capture(ctx);
}

SCKIT_EXPORT void sckit_stop_capture(CaptureContext* ctx) {
  velarion::bridge::stop_capture(ctx);
}

SCKIT_EXPORT void sckit_destroy_capture(CaptureContext* ctx) {
  velarion::bridge::destroy_capture(ctx);
}

SCKIT_EXPORT bool sckit_capture_ended(const CaptureContext* ctx) {
  return velarion::bridge::capture_ended(ctx);
}

}  // extern "C"
