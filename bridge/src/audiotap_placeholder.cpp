// Temporary: replaced by the portable core and its services.
#include "audiotap.h"

extern "C" {
// Refuses only a null out; otherwise it hands back an empty list and reports success without
// calling the error callback.
bool sckit_list_targets(SckitTargetList* out, SckitErrorCallback, void*) {
  if (out == nullptr) return false;
  out->items = nullptr;
  out->count = 0;
  return true;
}
// Listings here never hold items, so there is nothing to release.
void sckit_free_target_list(SckitTarget*, size_t) {}
CaptureContext* sckit_create_target_audio_capture(SckitCaptureConfig, uint32_t, uint64_t,
                                                  SckitAudioCallback, SckitErrorCallback,
                                                  void*) {
  // Every creation fails without an error message.
  return nullptr;
}
// With no context ever created, every start fails.
bool sckit_start_capture(CaptureContext*) { return false; }
void sckit_stop_capture(CaptureContext*) {}
void sckit_destroy_capture(CaptureContext*) {}
}
