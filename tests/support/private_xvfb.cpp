/*
 * Forks Xvfb with -displayfd pointing at a pipe, reads the display number the server writes there,
 * and kills and reaps the server when the object ends; running() checks on it without blocking.
 */
#include "private_xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velarion::testing {

PrivateXvfb::PrivateXvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", "+extension", "GLX", "+extension", "RANDR",
           static_cast<char*>(nullptr));
    // Reached only when execlp failed; the parent then reads end of file and keeps an empty
    // display.
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the number once it listens; the pipe closes without one when it fails.
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// WNOHANG gives 0 while the child still runs; once the child is reaped this gives -1, so the
// result stays false.
bool PrivateXvfb::running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

}  // namespace velarion::testing
