#include "io/rf64_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace velarion::io {

namespace {

constexpr std::uint64_t kHeaderBytesAfterRiffSize = 72;  // 80-byte header less "RIFF" and size
constexpr std::uint32_t kReservedChunkSize = 28;
constexpr std::uint32_t kFmtChunkSize = 16;
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Writes header fields one write_all each, in order, and stops at the first failure.
class FieldWriter {
 public:
  explicit FieldWriter(ByteSink& out) : out_(out) {}

  FieldWriter& tag(const char (&text)[5]) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), text, bytes.size());
    return put(bytes);
  }
  FieldWriter& u16(std::uint16_t v) { return put(le_bytes(v)); }
  FieldWriter& u32(std::uint32_t v) { return put(le_bytes(v)); }
  FieldWriter& u64(std::uint64_t v) { return put(le_bytes(v)); }
  FieldWriter& zeros28() {
    const std::array<std::uint8_t, kReservedChunkSize> zeros{};
    return put(zeros);
  }
  std::expected<void, std::string> result() const { return status_; }

 private:
  // Little-endian whatever the host, so the file is the same everywhere.
  template <typename T>
  static std::array<std::uint8_t, sizeof(T)> le_bytes(T value) {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    return bytes;
  }
  FieldWriter& put(std::span<const std::uint8_t> bytes) {
    if (status_) status_ = out_.write_all(bytes);
    return *this;
  }

  ByteSink& out_;
  std::expected<void, std::string> status_;
};

std::uint16_t block_align_of(std::uint16_t channels, std::uint16_t bits_per_sample) {
  return static_cast<std::uint16_t>(channels * (bits_per_sample / 8));
}

// Checked before the file exists, so a refused format leaves nothing behind.
std::expected<void, std::string> check_f32_format(std::uint16_t channels,
                                                  std::uint32_t sample_rate) {
  const std::uint64_t block_align = std::uint64_t{channels} * 4;
  if (block_align > 0xFFFF) {
    return std::unexpected("create failed: unsupported format: " + std::to_string(channels) +
                           " channels do not fit a WAV header (block align over 16 bits)");
  }
  if (block_align * sample_rate > 0xFFFFFFFF) {
    return std::unexpected("create failed: unsupported format: " + std::to_string(channels) +
                           " channels at " + std::to_string(sample_rate) +
                           " Hz do not fit a WAV header (byte rate over 32 bits)");
  }
  return {};
}

// Pipes, character devices and some file systems cannot sync; for them there is nothing to flush.
std::expected<void, std::string> sync_data(int fd) {
  if (::fdatasync(fd) == 0) return {};
  const int err = errno;
  if (err == EINVAL || err == EROFS || err == ENOTSUP) return {};
  return std::unexpected(errno_text(err));
}

}  // namespace

std::expected<void, std::string> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_placeholder_header(ByteSink& out, std::uint16_t channels,
                                                          std::uint32_t sample_rate,
                                                          std::uint16_t bits_per_sample,
                                                          std::uint16_t format_tag) {
  auto head = FieldWriter(out)
                  .tag("RIFF")
                  .u32(0)
                  .tag("WAVE")
                  .tag("JUNK")
                  .u32(kReservedChunkSize)
                  .zeros28()
                  .result();
  if (!head) return head;
  return write_fmt_data_header(out, channels, sample_rate, bits_per_sample, format_tag, 0);
}

std::expected<void, std::string> write_fmt_data_header(ByteSink& out, std::uint16_t channels,
                                                       std::uint32_t sample_rate,
                                                       std::uint16_t bits_per_sample,
                                                       std::uint16_t format_tag,
                                                       std::uint32_t data_size) {
  const std::uint16_t block_align = block_align_of(channels, bits_per_sample);
  const auto byte_rate = static_cast<std::uint32_t>(sample_rate * std::uint64_t{block_align});
  return FieldWriter(out)
      .tag("fmt ")
      .u32(kFmtChunkSize)
      .u16(format_tag)
      .u16(channels)
      .u32(sample_rate)
      .u32(byte_rate)
      .u16(block_align)
      .u16(bits_per_sample)
      .tag("data")
      .u32(data_size)
      .result();
}

std::expected<bool, std::string> write_final_header(ByteSink& out, std::uint16_t channels,
                                                    std::uint32_t sample_rate,
                                                    std::uint16_t bits_per_sample,
                                                    std::uint16_t format_tag,
                                                    std::uint64_t data_bytes) {
  const std::uint16_t block_align = block_align_of(channels, bits_per_sample);
  const std::uint64_t riff_size = data_bytes + kHeaderBytesAfterRiffSize;
  const std::uint64_t frames = block_align == 0 ? 0 : data_bytes / block_align;
  // The RIFF size test also covers data_bytes itself, which is always the smaller.
  const bool rf64 = riff_size > 0xFFFFFFFF;

  FieldWriter fields(out);
  if (rf64) {
    fields.tag("RF64")
        .u32(kSizeInDs64)
        .tag("WAVE")
        .tag("ds64")
        .u32(kReservedChunkSize)
        .u64(riff_size)
        .u64(data_bytes)
        .u64(frames)
        .u32(0);
  } else {
    fields.tag("RIFF")
        .u32(static_cast<std::uint32_t>(riff_size))
        .tag("WAVE")
        .tag("JUNK")
        .u32(kReservedChunkSize)
        .zeros28();
  }
  auto head = fields.result();
  if (!head) return std::unexpected(std::move(head.error()));

  const std::uint32_t data_size = rf64 ? kSizeInDs64 : static_cast<std::uint32_t>(data_bytes);
  if (auto r =
          write_fmt_data_header(out, channels, sample_rate, bits_per_sample, format_tag, data_size);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return rf64;
}

std::expected<AutoRf64Writer, std::string> AutoRf64Writer::create_f32(const std::string& path,
                                                                      std::uint16_t channels,
                                                                      std::uint32_t sample_rate) {
  if (auto ok = check_f32_format(channels, sample_rate); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create failed: " + errno_text(errno));

  // From here the writer owns the fd and closes it on every path.
  AutoRf64Writer writer(fd, channels, sample_rate);
  FdSink sink(fd);
  if (auto r = write_placeholder_header(sink, channels, sample_rate, writer.bits_per_sample_,
                                        writer.format_tag_);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return writer;
}

AutoRf64Writer::AutoRf64Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate)
    : fd_(fd), sample_rate_(sample_rate), channels_(channels) {}

AutoRf64Writer::AutoRf64Writer(AutoRf64Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_bytes_(other.data_bytes_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      bits_per_sample_(other.bits_per_sample_),
      format_tag_(other.format_tag_) {}

AutoRf64Writer& AutoRf64Writer::operator=(AutoRf64Writer&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    data_bytes_ = other.data_bytes_;
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
    bits_per_sample_ = other.bits_per_sample_;
    format_tag_ = other.format_tag_;
  }
  return *this;
}

AutoRf64Writer::~AutoRf64Writer() {
  close_file();
}

void AutoRf64Writer::close_file() noexcept {
  if (fd_ >= 0) {
    // Nothing useful can be done about a failing close here: the file stays as it stands.
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, std::string> AutoRf64Writer::write_interleaved_f32(
    std::span<const float> samples) {
  const std::size_t len = samples.size() * sizeof(float);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(len);
  if constexpr (std::endian::native == std::endian::little) {
    if (len != 0) std::memcpy(buffer.get(), samples.data(), len);
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < 4; ++b) {
        buffer[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
      }
    }
  }
  FdSink sink(fd_);
  if (auto r = sink.write_all({buffer.get(), len}); !r) {
    return std::unexpected("write failed: " + r.error());
  }
  data_bytes_ += len;
  return {};
}

std::expected<void, std::string> AutoRf64Writer::flush() {
  if (auto r = sync_data(fd_); !r) return std::unexpected("flush failed: " + r.error());
  return {};
}

std::expected<bool, std::string> AutoRf64Writer::finalize() && {
  // The file is closed on every way out, success or not.
  struct Closer {
    AutoRf64Writer& writer;
    ~Closer() { writer.close_file(); }
  } closer{*this};

  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected("seek failed: " + errno_text(errno));
  FdSink sink(fd_);
  auto rf64 =
      write_final_header(sink, channels_, sample_rate_, bits_per_sample_, format_tag_, data_bytes_);
  if (!rf64) return rf64;
  if (auto r = sync_data(fd_); !r) return std::unexpected(std::move(r.error()));
  return rf64;
}

}  // namespace velarion::io
