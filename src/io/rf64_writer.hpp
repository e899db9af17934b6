#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velarion::io {

// Where header fields go: a file descriptor in the program, anything in tests.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes`, going on after partial and interrupted writes.
  virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A ByteSink over a POSIX file descriptor, with no buffering of its own. Does not own the fd.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // On failure the error is the system's text for errno; a write accepting no bytes also fails.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// 80-byte placeholder header: RIFF/WAVE, a 28-byte JUNK reservation, fmt, data.
std::expected<void, std::string> write_placeholder_header(ByteSink& out, std::uint16_t channels,
                                                          std::uint32_t sample_rate,
                                                          std::uint16_t bits_per_sample,
                                                          std::uint16_t format_tag);
// The 32 bytes from "fmt " to the data size field (offsets 48 to 79).
std::expected<void, std::string> write_fmt_data_header(ByteSink& out, std::uint16_t channels,
                                                       std::uint32_t sample_rate,
                                                       std::uint16_t bits_per_sample,
                                                       std::uint16_t format_tag,
                                                       std::uint32_t data_size);
// The final 80-byte header for `data_bytes` of samples: RIFF with a JUNK chunk when the sizes
// fit 32 bits, otherwise RF64 with a ds64 chunk in the JUNK's place. Returns true for RF64.
std::expected<bool, std::string> write_final_header(ByteSink& out, std::uint16_t channels,
                                                    std::uint32_t sample_rate,
                                                    std::uint16_t bits_per_sample,
                                                    std::uint16_t format_tag,
                                                    std::uint64_t data_bytes);

// Writes interleaved 32-bit float WAV; finalize() turns it into RF64 when it outgrew 4 GiB.
class AutoRf64Writer {
 public:
  static std::expected<AutoRf64Writer, std::string> create_f32(const std::string& path,
                                                               std::uint16_t channels,
                                                               std::uint32_t sample_rate);
  AutoRf64Writer(AutoRf64Writer&& other) noexcept;
  AutoRf64Writer& operator=(AutoRf64Writer&& other) noexcept;
  AutoRf64Writer(const AutoRf64Writer&) = delete;
  AutoRf64Writer& operator=(const AutoRf64Writer&) = delete;
  ~AutoRf64Writer();  // closes the file as it stands (placeholder sizes) if not finalized

  std::expected<void, std::string> write_interleaved_f32(std::span<const float> samples);
  std::expected<void, std::string> flush();
  // Rewrites the header as RIFF (false) or RF64 (true) and closes the file.
  std::expected<bool, std::string> finalize() &&;

  std::uint64_t data_bytes() const { return data_bytes_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  AutoRf64Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate);
  void close_file() noexcept;

  // Tests reach the private constructor and counters through this (e.g. a writer on /dev/full,
  // or one that has "appended" 4 GiB into a sparse file).
  friend class AutoRf64WriterTestPeer;

  int fd_ = -1;
  std::uint64_t data_bytes_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint16_t bits_per_sample_ = 32;
  std::uint16_t format_tag_ = 3;
};

}  // namespace velarion::io
