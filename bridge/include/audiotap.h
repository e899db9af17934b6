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

/* The layouts are part of the interface (64-bit platforms). */
#ifdef __cplusplus
#define SCKIT_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define SCKIT_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
SCKIT_STATIC_ASSERT(sizeof(SckitTarget) == 24, "SckitTarget is 24 bytes");
SCKIT_STATIC_ASSERT(offsetof(SckitTarget, id) == 0, "SckitTarget.id at offset 0");
SCKIT_STATIC_ASSERT(offsetof(SckitTarget, kind) == 8, "SckitTarget.kind at offset 8");
SCKIT_STATIC_ASSERT(offsetof(SckitTarget, name) == 16, "SckitTarget.name at offset 16");
SCKIT_STATIC_ASSERT(sizeof(SckitTargetList) == 16, "SckitTargetList is 16 bytes");
SCKIT_STATIC_ASSERT(offsetof(SckitTargetList, items) == 0, "SckitTargetList.items at offset 0");
SCKIT_STATIC_ASSERT(offsetof(SckitTargetList, count) == 8, "SckitTargetList.count at offset 8");
SCKIT_STATIC_ASSERT(sizeof(SckitCaptureConfig) == 12, "SckitCaptureConfig is 12 bytes");
SCKIT_STATIC_ASSERT(offsetof(SckitCaptureConfig, sample_rate) == 0,
                    "SckitCaptureConfig.sample_rate at offset 0");
SCKIT_STATIC_ASSERT(offsetof(SckitCaptureConfig, channel_count) == 4,
                    "SckitCaptureConfig.channel_count at offset 4");
SCKIT_STATIC_ASSERT(offsetof(SckitCaptureConfig, excludes_current_process_audio) == 8,
                    "SckitCaptureConfig.excludes_current_process_audio at offset 8");
SCKIT_STATIC_ASSERT(offsetof(SckitCaptureConfig, captures_audio) == 9,
                    "SckitCaptureConfig.captures_audio at offset 9");

/* Receives each delivered buffer: `frames` frames of `channels` interleaved 32-bit floats,
 * valid only during the call. Runs on the capture service's delivery threads, and two
 * deliveries may overlap. It runs in real time: it must not allocate, block, wait for a lock
 * that another thread can hold for long, do I/O or print, and it must not stop or destroy its
 * own capture (such a call is refused). */
typedef void (*SckitAudioCallback)(void* user_data, const float* samples, uint32_t frames,
                                   uint32_t channels, uint32_t sample_rate);
/* Receives an error text (UTF-8, valid only during the call) on whatever thread found the
 * error: the caller's own during a listing or a start, a delivery thread while the capture
 * runs. It must return promptly and must not stop or destroy its own capture. */
typedef void (*SckitErrorCallback)(void* user_data, const char* message);

typedef struct CaptureContext CaptureContext;

SCKIT_EXPORT bool sckit_list_targets(SckitTargetList* out, SckitErrorCallback error_cb,
                                     void* user_data);
SCKIT_EXPORT void sckit_free_target_list(SckitTarget* items, size_t count);
/* Whether listings leave out every process running the caller's own program file (another
 * window of the same program included) and their windows; off until set. A recorder sets it so
 * it never offers itself; a tool that inspects what is there leaves it off. */
SCKIT_EXPORT void sckit_set_hide_own_program(bool hide);

SCKIT_EXPORT CaptureContext* sckit_create_target_audio_capture(SckitCaptureConfig config,
                                                               uint32_t kind, uint64_t id,
                                                               SckitAudioCallback audio_cb,
                                                               SckitErrorCallback error_cb,
                                                               void* user_data);
SCKIT_EXPORT bool sckit_start_capture(CaptureContext* ctx);
SCKIT_EXPORT void sckit_stop_capture(CaptureContext* ctx);
SCKIT_EXPORT void sckit_destroy_capture(CaptureContext* ctx);
/* True once a started capture's stream has ended on its own (its sound server, application,
 * window or display went away): no audio comes any more and the error callback has been or is
 * being told why. False for a null context. Safe from any thread, the callbacks included. */
SCKIT_EXPORT bool sckit_capture_ended(const CaptureContext* ctx);

#ifdef __cplusplus
}
#endif

#endif /* AUDIOTAP_H */
