/*
 * Starts a test program with fork and execve, giving it a rewritten copy of this process's
 * environment and sending its standard output and error to files. The test can then poll for the
 * exit status with a deadline, or kill it. `pid_` and `reaped_` are shared by `wait`, `kill_now`
 * and the destructor: once a child has been reaped, none of them signals or waits on that pid
 * again. `read_text_file` reads a whole file into a string.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velarion::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& working_dir,
                           const std::map<std::string, std::optional<std::string>>& env_changes,
                           const std::string& stdout_path, const std::string& stderr_path) {
  // Everything the child needs is prepared before fork: between fork and exec a child of a
  // threaded process may only make async-signal-safe calls (no malloc, so no setenv).
  std::vector<char*> args;
  // The pointers point into the strings of `argv`, which is a by-value parameter, so they stay
  // valid through the execve in the child.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  // Drops every inherited variable that `env_changes` names. Example: with {"HOME": "/tmp",
  // "LANG": nullopt}, the inherited HOME and LANG are dropped and only "HOME=/tmp" is appended
  // below.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // An entry without '=' gives npos, so the whole entry is taken as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (env_changes.find(name) == env_changes.end()) environment.push_back(entry);
  }
  for (const auto& [name, value] : env_changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  // This covers both the parent (the child's pid) and a failed fork (-1, so `started()` is false).
  if (pid_ != 0) return;
  // Setup failures exit with 126 and a failed execve exits with 127, so a test can tell these
  // apart from the program's own exit codes.
  if (chdir(working_dir.c_str()) != 0) _exit(126);
  // O_CLOEXEC closes these descriptors at exec. The copies that dup2 makes on 1 and 2 do not carry
  // the flag, so only standard output and error survive.
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) _exit(126);
  dup2(out, 1);
  dup2(err, 2);
  // execve does no PATH search, so `args[0]` must be a path to the program.
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_now();
}

// Polls every 20 ms without blocking until the deadline. A zero timeout still checks once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A normal exit gives 0 to 255. A signal gives its number negated; for example, SIGKILL
      // gives -9.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::kill_now() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The blocking wait reaps the killed child so no zombie is left. Setting `reaped_` then keeps
  // the destructor from signalling the pid again.
  waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::string read_text_file(const std::string& path) {
  // A file that cannot be opened inserts nothing, so the result is empty.
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace velarion::testing
