// What the measuring tools read about processes and threads from /proc and getrusage.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velarion::bench {

// User plus system CPU seconds from a /proc stat file (a process's or one thread's); negative
// when it cannot be read (the process or thread is gone).
inline double stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text;
  if (!std::getline(stat, text)) return -1.0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return -1.0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// All threads of another process so far.
inline double process_cpu_seconds(pid_t pid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// One thread of this process so far.
inline double thread_cpu_seconds(int tid) {
  return stat_cpu_seconds("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// All threads of this process so far, to the microsecond.
inline double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The ids of this process's threads.
inline std::set<int> task_ids() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

// Voluntary plus involuntary context switches of one thread of this process: each one ends a
// time it ran.
inline long context_switches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.find("ctxt_switches:") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find(':') + 1));
    long n = 0;
    fields >> n;
    total += n;
  }
  return total;
}

}  // namespace velarion::bench
