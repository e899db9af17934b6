#include "cli/marker_input.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace velarion::cli {

namespace {

// The handler notes when each signal came (the clock steady_clock reads), into a ring the loop
// empties; lock-free atomics are safe in a handler. More signals than slots between two looks
// still count, at the time of the last one kept.
constexpr std::size_t kSlots = 64;
std::array<std::atomic<std::int64_t>, kSlots> g_arrivals{};
std::atomic<std::uint64_t> g_signalled{0};
std::uint64_t g_taken = 0;

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

extern "C" void on_marker_signal(int) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t n = g_signalled.load(std::memory_order_relaxed);
  g_arrivals[n % kSlots].store(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec,
                               std::memory_order_relaxed);
  g_signalled.store(n + 1, std::memory_order_release);
}

bool is_interactive(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return ::isatty(fd) == 1 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

MarkerInput::Clock::time_point from_monotonic_ns(std::int64_t ns) {
  // steady_clock is CLOCK_MONOTONIC on the platforms built for.
  return MarkerInput::Clock::time_point(
      std::chrono::duration_cast<MarkerInput::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

MarkerInput::MarkerInput(int input_fd) {
  g_taken = g_signalled.load(std::memory_order_acquire);
  struct sigaction action {};
  action.sa_handler = on_marker_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, &previous_);
  if (is_interactive(input_fd)) input_fd_ = input_fd;
}

MarkerInput::~MarkerInput() {
  ::sigaction(SIGUSR1, &previous_, nullptr);
}

void MarkerInput::wait(std::chrono::milliseconds timeout) {
  if (input_fd_ < 0) {
    // A signal ends the sleep early: nanosleep returns EINTR.
    const timespec span{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<long>(timeout.count() % 1000) * 1'000'000};
    ::nanosleep(&span, nullptr);
    return;
  }
  pollfd watched{input_fd_, POLLIN, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
  if (ready > 0) read_lines(Clock::now());
}

void MarkerInput::read_lines(Clock::time_point seen) {
  for (;;) {
    pollfd watched{input_fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, 0);
    if (ready <= 0) return;
    if ((watched.revents & POLLIN) == 0) {
      input_fd_ = -1;  // hung up or failed, with nothing left to read
      return;
    }
    std::array<char, 256> buffer{};
    const ssize_t n = ::read(input_fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_fd_ = -1;  // the input ended
      return;
    }
    const auto lines = std::count(buffer.begin(), buffer.begin() + n, '\n');
    lines_.insert(lines_.end(), static_cast<std::size_t>(lines), seen);
  }
}

std::vector<MarkerInput::Clock::time_point> MarkerInput::take_requests() {
  if (input_fd_ >= 0) read_lines(Clock::now());
  std::vector<Clock::time_point> out;
  const std::uint64_t signalled = g_signalled.load(std::memory_order_acquire);
  for (; g_taken < signalled; ++g_taken) {
    const std::uint64_t slot = signalled - g_taken > kSlots ? signalled - 1 : g_taken;
    out.push_back(from_monotonic_ns(g_arrivals[slot % kSlots].load(std::memory_order_relaxed)));
  }
  out.insert(out.end(), lines_.begin(), lines_.end());
  lines_.clear();
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velarion::cli
