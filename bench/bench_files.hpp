// Where the file-writing benchmarks write, and their check that they leave nothing behind.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "scratch_dir.hpp"

namespace velarion::bench {

// VELARION_BENCH_DIR when set; else /dev/shm where it exists (memory: the benchmarks measure
// our cost, not the disk's); else the system's temporary folder.
inline std::filesystem::path bench_file_root() {
  if (const char* dir = std::getenv("VELARION_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path(error);
}

// With VELARION_BENCH_QUICK set, the file-writing benchmarks do a small part of their work,
// still through every path that makes or removes a file: a check that they leave nothing
// behind, not a measurement.
inline bool bench_quick() {
  const char* quick = std::getenv("VELARION_BENCH_QUICK");
  return quick != nullptr && *quick != '\0';
}

// A folder of its own for one run of a benchmark; nothing (and the benchmark skipped with the
// reason) when it cannot be made.
inline std::optional<ScratchDir> bench_scratch(benchmark::State& state, const std::string& what) {
  auto dir = ScratchDir::create(bench_file_root(), "velarion-bench-" + what);
  if (!dir) {
    state.SkipWithError(dir.error().c_str());
    return std::nullopt;
  }
  return std::move(*dir);
}

// The benchmark's teardown: a file it did not remove by its reported name is its error. The
// folder goes in any case.
inline void close_scratch(benchmark::State& state, ScratchDir& dir) {
  const auto left = dir.close();
  if (!left.empty()) state.SkipWithError(("left behind: " + join_names(left)).c_str());
}

}  // namespace velarion::bench
