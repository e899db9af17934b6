/*
 * Reads the process tree from /proc. parent_process_id parses the PPid line of a process's status
 * file, process_descends_from follows those parents upward one read at a time, and
 * process_is_this_program compares the file names that the exe links point to.
 */
#include "linux_process.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velarion::bridge {

namespace {

// Deeper than any real tree; only guards the walk against a tree that changes under it.
constexpr int kMaxDepth = 256;

// The file name of the program a process runs ("" when it cannot be read).
std::string program_file_name(const std::string& exe_link) {
  // The non-throwing overload is used: a gone process or a denied link gives an empty name instead
  // of an exception.
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(exe_link, error);
  if (error) return {};
  return target.filename().string();
}

}  // namespace

std::optional<pid_t> parent_process_id(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view kField = "PPid:";
  // A status file that cannot be opened leaves the stream failed, so the loop does not run and
  // nothing is returned.
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(kField)) continue;
    std::string_view value = std::string_view(line).substr(kField.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    pid_t parent = 0;
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), parent);
    // The whole rest after blanks must be digits: "PPid:\t1234" gives 1234. A parent of 0 is
    // accepted, and since the walk needs pid > 0, it ends there.
    if (error != std::errc() || rest != value.data() + value.size() || parent < 0) {
      return std::nullopt;
    }
    return parent;
  }
  return std::nullopt;
}

bool process_descends_from(pid_t pid, pid_t ancestor) {
  if (ancestor <= 0) return false;
  // Each step reads /proc afresh, so a process that exits mid-walk ends it with false.
  for (int depth = 0; depth < kMaxDepth && pid > 0; ++depth) {
    const auto parent = parent_process_id(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

bool process_is_this_program(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == getpid()) return true;
  // Read once on the first call and kept for the life of the process.
  static const std::string own = program_file_name("/proc/self/exe");
  if (own.empty()) return false;
  return program_file_name("/proc/" + std::to_string(pid) + "/exe") == own;
}

}  // namespace velarion::bridge
