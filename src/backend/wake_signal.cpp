#include "backend/wake_signal.hpp"

namespace velarion::backend {

void WakeSignal::notify() noexcept {
  // Only a sleeper needs the system call; otherwise the post just waits in the state.
  if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) wake();
}

bool WakeSignal::wait_for(std::chrono::nanoseconds timeout) noexcept {
  if (state_.exchange(kEmpty, std::memory_order_acq_rel) == kPosted) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  std::uint32_t expected = kEmpty;
  // A post between the exchange above and here leaves kPosted, and the sleep is skipped.
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    sleep(timeout);
  }
  return state_.exchange(kEmpty, std::memory_order_acq_rel) == kPosted;
}

}  // namespace velarion::backend
