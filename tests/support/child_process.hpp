#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velarion::testing {

// A program started for a test; killed on destruction if still running.
class ChildProcess {
 public:
  // Starts `argv` in `working_dir`; `env_changes` set (value) or unset (nullopt) variables.
  // Standard output and error go to the given files.
  ChildProcess(std::vector<std::string> argv, const std::string& working_dir,
               const std::map<std::string, std::optional<std::string>>& env_changes,
               const std::string& stdout_path, const std::string& stderr_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status, or nullopt if it has not exited in time (or died of a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The whole content of a text file ("" when missing).
std::string read_text_file(const std::string& path);

}  // namespace velarion::testing
