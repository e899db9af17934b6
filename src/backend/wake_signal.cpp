#include "backend/wake_signal.hpp"

namespace velarion::backend {

void WakeSignal::notify() noexcept {
  // Only a sleeper in a wait needs the system call; otherwise the post just waits in the state.
  if (state_.exchange(kPosted) == kSleeping) wake();
}

void WakeSignal::alert() noexcept {
  // The flag before the state: a doze that set its state before this exchange either sees the
  // flag or is woken below.
  alerted_.store(true);
  state_.exchange(kPosted);
  wake();
}

bool WakeSignal::wait_for(std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  if (state_.exchange(kEmpty) == kPosted) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  const Clock::time_point until = Clock::now() + timeout;
  std::uint32_t expected = kEmpty;
  // A post between the exchange above and here leaves kPosted, and the sleep is skipped.
  if (state_.compare_exchange_strong(expected, kSleeping)) {
    // A sleep can also end without a post (an interrupt, or the late wake of a notify() meant
    // for an earlier wait): sleep on until a post or the time-out.
    for (;;) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      sleep(kSleeping, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      if (state_.load() != kSleeping) break;
    }
  }
  return state_.exchange(kEmpty) == kPosted;
}

bool WakeSignal::doze_for(std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + timeout;
  bool alerted = false;
  for (;;) {
    // Takes any post; a post from now on only changes the state, which at worst ends this
    // round's sleep early, and the next round sleeps again.
    state_.store(kDozing);
    alerted = alerted_.load();
    if (alerted) break;
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    sleep(kDozing, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  state_.store(kEmpty);
  return alerted;
}

}  // namespace velarion::backend
