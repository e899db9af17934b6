// An Xvfb server of a test's own, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace velarion::testing {

// Starts Xvfb with one screen of the given size (24-bit) on the first free display and waits
// until it listens; the server ends with the object.
class PrivateXvfb {
 public:
  PrivateXvfb(int width, int height);
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // True while the server process has not ended.
  bool running() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace velarion::testing
