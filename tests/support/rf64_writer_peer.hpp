// Builds and bends AutoRf64Writers in ways the public API cannot, for tests.
#pragma once

#include <cstdint>
#include <expected>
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
};

// A sync that fails the way a dying disk does.
inline std::expected<void, std::string> failing_sync(int /*fd*/) {
  return std::unexpected(std::string("Input/output error"));
}

}  // namespace velarion::io
