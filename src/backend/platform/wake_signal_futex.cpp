// The wake signal on Linux: a futex on the state word itself.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "backend/wake_signal.hpp"

namespace velarion::backend {

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::sleep(std::uint32_t asleep, std::chrono::nanoseconds timeout) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(seconds.count());
  relative.tv_nsec = static_cast<long>((timeout - seconds).count());
  // Returns at once when the state is no longer `asleep` (a post came first); an interrupt or
  // a time-out just ends the sleep, and the caller looks at the state again.
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, asleep,
                  &relative, nullptr, 0);
}

void WakeSignal::wake() noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
                  nullptr, nullptr, 0);
}

}  // namespace velarion::backend
