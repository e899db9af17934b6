#include "backend/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#endif

namespace velarion::backend {
namespace {

using namespace std::chrono_literals;

// Long enough that a waiter that returns true was woken by the post, not by its time-out.
constexpr auto kNeverInATest = 60s;

TEST(WakeSignal, APostBeforeTheWaitIsTakenAtOnceAndOnlyOnce) {
  WakeSignal signal;
  EXPECT_FALSE(signal.wait_for(0ns));  // nothing posted yet
  signal.notify();
  EXPECT_TRUE(signal.wait_for(kNeverInATest));
  EXPECT_FALSE(signal.wait_for(0ns));  // taken
}

TEST(WakeSignal, PostsBeforeAWaitCountAsOne) {
  WakeSignal signal;
  for (int i = 0; i < 5; ++i) signal.notify();
  EXPECT_TRUE(signal.wait_for(0ns));
  EXPECT_FALSE(signal.wait_for(1ms));
}

TEST(WakeSignal, AWaitWithoutAPostEndsAtItsTimeOut) {
  WakeSignal signal;
  EXPECT_FALSE(signal.wait_for(2ms));
  EXPECT_FALSE(signal.wait_for(-5ms));
  // The signal still works after a time-out.
  signal.notify();
  EXPECT_TRUE(signal.wait_for(kNeverInATest));
}

TEST(WakeSignal, APostFromAnotherThreadWakesASleepingWaiter) {
  WakeSignal signal;
  std::atomic<bool> waiting{false};
  bool woken = false;
  std::thread waiter([&] {
    waiting.store(true);
    woken = signal.wait_for(kNeverInATest);
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way it must wake
  signal.notify();
  waiter.join();
  EXPECT_TRUE(woken);
}

#if defined(__linux__)
extern "C" void ignore_signal(int) {}

TEST(WakeSignal, AnInterruptedSleepIsNotATimeOut) {
  // A handler without SA_RESTART makes the sleeping system call return early.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  WakeSignal signal;
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  bool posted = true;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    waiting.store(true);
    const auto start = std::chrono::steady_clock::now();
    posted = signal.wait_for(300ms);
    waited = std::chrono::steady_clock::now() - start;
    done.store(true);
  });
  while (!waiting.load()) std::this_thread::yield();
  // Interrupt it several times while it sleeps.
  for (int i = 0; i < 5 && !done.load(); ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  waiter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(posted);
  EXPECT_GE(waited, 300ms);
}
#endif

// Two threads hand a turn back and forth; a post lost between a waiter's check and its sleep
// would leave one of them waiting out its time-out and fail the round.
TEST(WakeSignal, NoPostIsLostWhenPostsAndWaitsInterleave) {
  WakeSignal to_second;
  WakeSignal to_first;
  constexpr int kRounds = 20'000;
  std::atomic<int> turn{0};
  int second_failures = 0;
  std::thread second([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (turn.load(std::memory_order_acquire) != 2 * round + 1) {
        if (!to_second.wait_for(kNeverInATest)) ++second_failures;
      }
      turn.store(2 * round + 2, std::memory_order_release);
      to_first.notify();
    }
  });
  int first_failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    turn.store(2 * round + 1, std::memory_order_release);
    to_second.notify();
    while (turn.load(std::memory_order_acquire) != 2 * round + 2) {
      if (!to_first.wait_for(kNeverInATest)) ++first_failures;
    }
  }
  second.join();
  EXPECT_EQ(first_failures, 0);
  EXPECT_EQ(second_failures, 0);
}

TEST(WakeSignal, ADozeLastsItsWholeTimeWhateverIsPosted) {
  WakeSignal signal;
  signal.notify();  // a post before the doze does not end it either
  std::atomic<bool> dozing{true};
  std::thread poster([&] {
    while (dozing.load()) {
      signal.notify();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.doze_for(30ms));  // not alerted
  const auto slept = std::chrono::steady_clock::now() - start;
  dozing.store(false);
  poster.join();
  EXPECT_GE(slept, 30ms);
  // The posts during the doze were taken with it: the next wait finds none.
  EXPECT_FALSE(signal.wait_for(0ns));
}

TEST(WakeSignal, AnAlertEndsADozeAndEveryLaterOne) {
  WakeSignal signal;
  std::atomic<bool> dozing{false};
  bool alerted = false;
  std::thread sleeper([&] {
    dozing.store(true);
    alerted = signal.doze_for(kNeverInATest);
  });
  while (!dozing.load()) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way it must end
  signal.alert();
  sleeper.join();
  EXPECT_TRUE(alerted);
  EXPECT_TRUE(signal.doze_for(kNeverInATest));  // the alert stays
}

TEST(WakeSignal, AnAlertAlsoWakesAWaiter) {
  WakeSignal signal;
  bool woken = false;
  std::thread waiter([&] { woken = signal.wait_for(kNeverInATest); });
  std::this_thread::sleep_for(20ms);
  signal.alert();
  waiter.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace velarion::backend
