// Makes writes past a file size fail (EFBIG, "File too large") for as long as it lives: a way
// to make a disk "full" at an exact byte without root or a special file system.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace velarion::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    // The signal would end the process; ignored, the write fails with EFBIG instead.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &previous_) == 0;
    rlimit limit = previous_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace velarion::testing
