// What asks a running `velarion record` for markers: SIGUSR1, or Enter on standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <signal.h>

namespace velarion::cli {

class MarkerInput {
 public:
  using Clock = std::chrono::steady_clock;

  // Catches SIGUSR1 from now on, and watches `input_fd` for lines when it is a terminal, a pipe
  // or a socket (a file or /dev/null is not someone pressing Enter). The previous SIGUSR1
  // handling comes back at the end.
  explicit MarkerInput(int input_fd);
  ~MarkerInput();
  MarkerInput(const MarkerInput&) = delete;
  MarkerInput& operator=(const MarkerInput&) = delete;

  // Sleeps up to `timeout`, waking early for a line on the input or any signal.
  void wait(std::chrono::milliseconds timeout);
  // When each marker asked for since the last call was asked for: the signal's arrival, or when
  // the line was seen. Never blocks; input that ended or failed is no longer watched.
  std::vector<Clock::time_point> take_requests();
  bool watching_input() const { return input_fd_ >= 0; }

 private:
  void read_lines(Clock::time_point seen);

  int input_fd_ = -1;
  struct sigaction previous_ {};
  std::vector<Clock::time_point> lines_;
};

}  // namespace velarion::cli
