// Stands in for Apple's <dispatch/dispatch.h> as plain C++ sees it, in the type check of the
// Apple wake signal only (VELARION_CHECK_MACOS_SERVICE); never used in a build.
#pragma once

#include <stdint.h>

struct dispatch_object_s {};
struct dispatch_semaphore_s : dispatch_object_s {};
typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_semaphore_s* dispatch_semaphore_t;
typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

extern "C" {
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);
void dispatch_release(dispatch_object_t object);
}
