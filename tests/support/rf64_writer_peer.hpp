// Builds and bends AutoRf64Writers in ways the public API cannot, for tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "io/rf64_writer.hpp"

namespace velarion::io {

class AutoRf64WriterTestPeer {
 public:
  // A writer on an arbitrary descriptor (a full device, a pipe), which it then owns.
  static AutoRf64Writer adopt(int fd, std::uint16_t channels, std::uint32_t sample_rate) {
    return AutoRf64Writer(fd, channels, sample_rate);
  }
  // As if `bytes` had been appended already (with a file extended sparsely to match).
  static void set_data_bytes(AutoRf64Writer& writer, std::uint64_t bytes) {
    writer.data_bytes_ = bytes;
  }
  // Replaces the call that makes the file durable, for instance by one that fails.
  using SyncFn = std::expected<void, std::string> (*)(int fd);
  static void set_sync(AutoRf64Writer& writer, SyncFn sync) { writer.sync_fn_ = sync; }
  // The same for every writer created from now on, also those the code under test creates;
  // nullptr gives them the system's sync again.
  static void set_sync_for_new_writers(SyncFn sync) {
    AutoRf64Writer::sync_for_new_writers_.store(sync);
  }
  static void set_hole_for_new_writers(std::uint64_t bytes) {
    AutoRf64Writer::hole_for_new_writers_.store(bytes);
  }
};

// The writers created during its life begin with `bytes` of data already "written" (a sparse
// hole), so a take reaches the RF64 form at once.
class HoleForNewWriters {
 public:
  explicit HoleForNewWriters(std::uint64_t bytes) {
    AutoRf64WriterTestPeer::set_hole_for_new_writers(bytes);
  }
  ~HoleForNewWriters() { AutoRf64WriterTestPeer::set_hole_for_new_writers(0); }
  HoleForNewWriters(const HoleForNewWriters&) = delete;
  HoleForNewWriters& operator=(const HoleForNewWriters&) = delete;
};

// Gives the writers created during its life `sync` (see set_sync_for_new_writers).
class SyncForNewWriters {
 public:
  explicit SyncForNewWriters(AutoRf64WriterTestPeer::SyncFn sync) {
    AutoRf64WriterTestPeer::set_sync_for_new_writers(sync);
  }
  ~SyncForNewWriters() { AutoRf64WriterTestPeer::set_sync_for_new_writers(nullptr); }
  SyncForNewWriters(const SyncForNewWriters&) = delete;
  SyncForNewWriters& operator=(const SyncForNewWriters&) = delete;
};

// The data size field (the header's last four bytes) of the file of `channels` channels open at
// `fd` as it stands, read through a descriptor of its own: the writer's is write-only. For syncs
// that look at what they make durable.
inline std::optional<std::uint32_t> data_size_field_of(int fd, std::uint16_t channels = 2) {
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  unsigned char field[4] = {};
  const auto offset = static_cast<off_t>(wav_header_bytes(channels) - 4);
  const bool read = ::pread(own, field, sizeof field, offset) == 4;
  ::close(own);
  if (!read) return std::nullopt;
  return static_cast<std::uint32_t>(field[0] | field[1] << 8 | field[2] << 16 |
                                    static_cast<std::uint32_t>(field[3]) << 24);
}

// A sync that fails the way a dying disk does.
inline std::expected<void, std::string> failing_sync(int /*fd*/) {
  return std::unexpected(std::string("Input/output error"));
}

}  // namespace velarion::io
