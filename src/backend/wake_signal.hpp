// A wake-up one thread posts and one other thread sleeps on, with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velarion::backend {

// Posts coalesce: any number of notify() calls before a wait count as one. notify() is safe on
// a real-time thread: it never locks, allocates or blocks; it makes a system call only when
// the waiter is asleep. Only one thread at a time may wait.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the waiter, or makes its next wait return at once.
  void notify() noexcept;
  // Returns true when a post arrived (before the call or during it) and takes it; false when
  // `timeout` passed without one. A zero or negative time-out only takes a pending post.
  bool wait_for(std::chrono::nanoseconds timeout) noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kPosted = 1;
  static constexpr std::uint32_t kSleeping = 2;  // the waiter is (about to be) asleep

  // The platform's part (platform/wake_signal_*.cpp): sleeps while the state is still
  // kSleeping, at most `timeout`, and wakes such a sleeper. A spurious return is allowed.
  void sleep(std::chrono::nanoseconds timeout) noexcept;
  void wake() noexcept;

  alignas(64) std::atomic<std::uint32_t> state_{kEmpty};
#if defined(__APPLE__) || defined(VELARION_WAKE_SIGNAL_DISPATCH)
  void* native_ = nullptr;  // the dispatch semaphore
#endif
};

}  // namespace velarion::backend
