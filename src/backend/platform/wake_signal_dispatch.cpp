// The wake signal on Apple: a dispatch semaphore, whose signal is safe on a real-time thread.
#include <dispatch/dispatch.h>

#include <cstdint>

#include "backend/wake_signal.hpp"

namespace velarion::backend {

namespace {

dispatch_semaphore_t semaphore(void* native) {
  return static_cast<dispatch_semaphore_t>(native);
}

}  // namespace

WakeSignal::WakeSignal() : native_(dispatch_semaphore_create(0)) {}

WakeSignal::~WakeSignal() {
  if (native_ != nullptr) dispatch_release(semaphore(native_));
}

void WakeSignal::sleep(std::uint32_t /*asleep*/, std::chrono::nanoseconds timeout) noexcept {
  // Only a post to a sleeper signals, so the state need not be looked at again here. A wake
  // that comes after a time-out leaves the count at one; the next sleep then returns at once,
  // which the caller takes as a spurious wake.
  (void)dispatch_semaphore_wait(
      semaphore(native_),
      dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(timeout.count())));
}

void WakeSignal::wake() noexcept {
  (void)dispatch_semaphore_signal(semaphore(native_));
}

}  // namespace velarion::backend
