// A wake-up one thread posts and one other thread sleeps on, with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velarion::backend {

// Posts coalesce: any number of notify() calls before a wait count as one. notify() and alert()
// are safe on a real-time thread: they never lock, allocate or block; notify() makes a system
// call only when the waiter is asleep in wait_for(). Only one thread at a time may wait.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes a waiter in wait_for(), or makes its next wait return at once. A doze goes on.
  void notify() noexcept;
  // Like notify(), and also ends a doze; every later doze returns at once (for a stop request).
  void alert() noexcept;

  // Returns true when a post arrived (before the call or during it) and takes it; false when
  // `timeout` passed without one. A zero or negative time-out only takes a pending post.
  bool wait_for(std::chrono::nanoseconds timeout) noexcept;
  // Sleeps for `timeout` whatever is posted meanwhile, unless alerted; true when an alert ended
  // it. Takes the posts that came before or during it: the caller looks for data afterwards.
  bool doze_for(std::chrono::nanoseconds timeout) noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kPosted = 1;
  static constexpr std::uint32_t kSleeping = 2;  // the waiter is (about to be) asleep in a wait
  static constexpr std::uint32_t kDozing = 3;    // asleep in a doze: posts do not wake it

  // The platform's part (platform/wake_signal_*.cpp): sleeps at most `timeout` while the state
  // is still `asleep`, and wakes such a sleeper. A spurious return is allowed.
  void sleep(std::uint32_t asleep, std::chrono::nanoseconds timeout) noexcept;
  void wake() noexcept;

  alignas(64) std::atomic<std::uint32_t> state_{kEmpty};
  std::atomic<bool> alerted_{false};
#if defined(__APPLE__) || defined(VELARION_WAKE_SIGNAL_DISPATCH)
  void* native_ = nullptr;  // the dispatch semaphore
#endif
};

}  // namespace velarion::backend
