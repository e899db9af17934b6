/* libaudiotap: audio of displays, windows and applications behind a plain C interface. */
#ifndef AUDIOTAP_H
#define AUDIOTAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define SCKIT_EXPORT __attribute__((visibility("default")))
#else
#define SCKIT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Target kind codes. */
#define SCKIT_KIND_DISPLAY 0u
#define SCKIT_KIND_WINDOW 1u
#define SCKIT_KIND_APPLICATION 2u

typedef struct SckitTarget {
  uint64_t id;
  uint32_t kind;
  char* name; /* NUL-terminated UTF-8, owned by the list; null if the copy failed */
} SckitTarget;

typedef struct SckitTargetList {
  SckitTarget* items;
  size_t count;
} SckitTargetList;

typedef struct SckitCaptureConfig {
  uint32_t sample_rate;   /* 0 means 48000 */
  uint32_t channel_count; /* 0 means 2 */
  bool excludes_current_process_audio;
  bool captures_audio;
} SckitCaptureConfig;

typedef void (*SckitAudioCallback)(void* user_data, const float* samples, uint32_t frames,
                                   uint32_t channels, uint32_t sample_rate);
typedef void (*SckitErrorCallback)(void* user_data, const char* message);

typedef struct CaptureContext CaptureContext;

SCKIT_EXPORT bool sckit_list_targets(SckitTargetList* out, SckitErrorCallback error_cb,
                                     void* user_data);
SCKIT_EXPORT void sckit_free_target_list(SckitTarget* items, size_t count);

SCKIT_EXPORT CaptureContext* sckit_create_target_audio_capture(SckitCaptureConfig config,
                                                               uint32_t kind, uint64_t id,
                                                               SckitAudioCallback audio_cb,
                                                               SckitErrorCallback error_cb,
                                                               void* user_data);
SCKIT_EXPORT bool sckit_start_capture(CaptureContext* ctx);
SCKIT_EXPORT void sckit_stop_capture(CaptureContext* ctx);
SCKIT_EXPORT void sckit_destroy_capture(CaptureContext* ctx);

#ifdef __cplusplus
}
#endif

#endif /* AUDIOTAP_H */
