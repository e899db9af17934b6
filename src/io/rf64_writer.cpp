#include "io/rf64_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace velarion::io {

namespace {

constexpr std::uint32_t kReservedChunkSize = 28;
constexpr std::uint32_t kFmtChunkSize = 16;
// WAVE_FORMAT_EXTENSIBLE: the plain fields, then cbSize 22, the valid bits, the speaker mask
// and the sub-format GUID.
constexpr std::uint32_t kExtensibleFmtChunkSize = 40;
constexpr std::uint16_t kExtensibleFormatTag = 0xFFFE;
constexpr std::uint16_t kExtensionSize = 22;
// KSDATAFORMAT_SUBTYPE_* is {format tag}-0000-0010-8000-00AA00389B71; these are its bytes after
// the tag's two, as they lie in the file.
constexpr std::array<std::uint8_t, 14> kSubFormatGuidTail = {
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;
// Header offsets of the fields that change while recording.
constexpr std::uint64_t kRiffSizeOffset = 4;
constexpr std::uint64_t kReservedIdOffset = 12;
constexpr std::uint64_t kDs64SizesOffset = 20;

// The RIFF size less the samples: the header but "RIFF" and the size field itself.
constexpr std::uint64_t header_bytes_after_riff_size(std::uint16_t channels) {
  return wav_header_bytes(channels) - 8;
}
// The data chunk's size field is the header's last four bytes.
constexpr std::uint64_t data_size_offset(std::uint16_t channels) {
  return wav_header_bytes(channels) - 4;
}
// How many numbered names a new take tries before it gives up.
constexpr std::uint32_t kMaxNumberedTakes = 10'000;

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
  // The 16-byte sub-format GUID of `format_tag`, in one write.
  FieldWriter& sub_format_guid(std::uint16_t format_tag) {
    std::array<std::uint8_t, 16> guid{};
    guid[0] = static_cast<std::uint8_t>(format_tag);
    guid[1] = static_cast<std::uint8_t>(format_tag >> 8);
    std::copy(kSubFormatGuidTail.begin(), kSubFormatGuidTail.end(), guid.begin() + 2);
    return put(guid);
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
#ifdef __APPLE__
  // fsync there only reaches the drive's cache; F_FULLFSYNC reaches the medium. Some file
  // systems refuse it, and fsync is then the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (::fsync(fd) == 0) return {};
#else
  if (::fdatasync(fd) == 0) return {};
#endif
  const int err = errno;
  if (err == EINVAL || err == EROFS || err == ENOTSUP) return {};
  return std::unexpected(errno_text(err));
}

// Writes all of `bytes`, going on after partial and interrupted writes; `written` counts what
// the file took, also when the write fails part-way.
std::expected<void, std::string> write_counting(int fd, std::span<const std::uint8_t> bytes,
                                                std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Patches the header of an open file in place; the append position does not move.
class FdPatcher final : public HeaderPatcher {
 public:
  explicit FdPatcher(int fd) : fd_(fd) {}
  std::expected<void, std::string> write_at(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) override {
    auto at = static_cast<off_t>(offset);
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      at += n;
    }
    return {};
  }

 private:
  int fd_;
};

// Consecutive fields from `offset` on, each its own patch.
class PatchSink final : public ByteSink {
 public:
  PatchSink(HeaderPatcher& out, std::uint64_t offset) : out_(out), offset_(offset) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = out_.write_at(offset_, bytes);
    offset_ += bytes.size();
    return r;
  }

 private:
  HeaderPatcher& out_;
  std::uint64_t offset_;
};

// Runs `fill` on a FieldWriter whose fields land at `offset` onwards.
template <typename Fill>
std::expected<void, std::string> patch_fields(HeaderPatcher& out, std::uint64_t offset,
                                              Fill&& fill) {
  PatchSink sink(out, offset);
  FieldWriter fields(sink);
  fill(fields);
  return fields.result();
}

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A take may be written over only where nothing can be destroyed: a character device such
// as /dev/null, or a pipe.
bool is_stream_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// How errors name the output: the full path, so a relative one says where it was looked for.
std::string shown_name(const std::string& path) {
  if (path == kStandardOutputPath) return "standard output";
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  std::string shown = absolute.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();  // "dir/." is "dir"
  return shown;
}

// Collects header fields in memory, so a header can be adjusted and then written in one piece.
class BufferSink final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::expected<void, std::string> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  return write_counting(fd_, bytes, written);
}

std::expected<bool, std::string> patch_size_fields(HeaderPatcher& out, std::uint16_t channels,
                                                   std::uint16_t bits_per_sample,
                                                   std::uint64_t data_bytes, bool rf64_form) {
  const std::uint64_t riff_size = data_bytes + header_bytes_after_riff_size(channels);
  const std::uint64_t data_size_at = data_size_offset(channels);
  if (riff_size <= 0xFFFFFFFF && !rf64_form) {
    // Either field alone is true of the file, so a crash between the two does no harm.
    auto riff = patch_fields(out, kRiffSizeOffset,
                             [&](FieldWriter& f) { f.u32(static_cast<std::uint32_t>(riff_size)); });
    if (!riff) return std::unexpected(std::move(riff.error()));
    auto data = patch_fields(
        out, data_size_at, [&](FieldWriter& f) { f.u32(static_cast<std::uint32_t>(data_bytes)); });
    if (!data) return std::unexpected(std::move(data.error()));
    return false;
  }
  const std::uint16_t block_align = block_align_of(channels, bits_per_sample);
  const std::uint64_t frames = block_align == 0 ? 0 : data_bytes / block_align;
  auto sizes = patch_fields(out, kDs64SizesOffset,
                            [&](FieldWriter& f) { f.u64(riff_size).u64(data_bytes).u64(frames); });
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  if (rf64_form) return true;
  // Into the RF64 form one field at a time, each step leaving a file that reads correctly:
  // the sizes above went into the reservation's body (still JUNK to a RIFF reader); the
  // reservation becomes ds64 (an unknown chunk to a RIFF reader); the RIFF size 0xFFFFFFFF is
  // less than the file holds by now; then "RF64", whose readers take the sizes from ds64;
  // last the data size field that points there.
  const std::array<std::pair<std::uint64_t, void (*)(FieldWriter&)>, 4> steps = {{
      {kReservedIdOffset, [](FieldWriter& f) { f.tag("ds64"); }},
      {kRiffSizeOffset, [](FieldWriter& f) { f.u32(kSizeInDs64); }},
      {0, [](FieldWriter& f) { f.tag("RF64"); }},
      {data_size_at, [](FieldWriter& f) { f.u32(kSizeInDs64); }},
  }};
  for (const auto& [offset, step] : steps) {
    if (auto r = patch_fields(out, offset, step); !r) return std::unexpected(std::move(r.error()));
  }
  return true;
}

std::string numbered_take_path(const std::string& path, std::uint32_t attempt) {
  if (attempt == 0) return path;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::filesystem::path name(path.substr(directory.size()));
  std::string stem = name.stem().string();
  const std::string extension = name.extension().string();

  // A name that already carries a number ("x-2") is a take of "x": count on from there.
  std::uint64_t first = 2;
  const std::size_t dash = stem.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    const std::string_view digits = std::string_view(stem).substr(dash + 1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        digits.size() <= 9 && digits.front() != '0') {
      stem.resize(dash);
      first = number + 1;
    }
  }
  return directory + stem + "-" + std::to_string(first + attempt - 1) + extension;
}

std::expected<void, std::string> write_placeholder_header(ByteSink& out, std::uint16_t channels,
                                                          std::uint32_t sample_rate,
                                                          std::uint16_t bits_per_sample,
                                                          std::uint16_t format_tag,
                                                          std::uint32_t channel_mask) {
  auto head = FieldWriter(out)
                  .tag("RIFF")
                  .u32(0)
                  .tag("WAVE")
                  .tag("JUNK")
                  .u32(kReservedChunkSize)
                  .zeros28()
                  .result();
  if (!head) return head;
  return write_fmt_data_header(out, channels, sample_rate, bits_per_sample, format_tag, 0,
                               channel_mask);
}

std::expected<void, std::string> write_streaming_header(ByteSink& out, std::uint16_t channels,
                                                        std::uint32_t sample_rate,
                                                        std::uint16_t bits_per_sample,
                                                        std::uint16_t format_tag,
                                                        std::uint32_t channel_mask) {
  BufferSink header;
  if (auto r = write_placeholder_header(header, channels, sample_rate, bits_per_sample, format_tag,
                                        channel_mask);
      !r) {
    return r;
  }
  // The RIFF size follows "RIFF"; the data size ends the header, whatever the fmt chunk holds.
  std::vector<std::uint8_t>& bytes = header.bytes();
  put_u32(bytes, kRiffSizeOffset, kSizeInDs64);
  put_u32(bytes, bytes.size() - 4, kSizeInDs64);
  return out.write_all(bytes);
}

std::expected<void, std::string> write_fmt_data_header(
    ByteSink& out, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample,
    std::uint16_t format_tag, std::uint32_t data_size, std::uint32_t channel_mask) {
  const std::uint16_t block_align = block_align_of(channels, bits_per_sample);
  const auto byte_rate = static_cast<std::uint32_t>(sample_rate * std::uint64_t{block_align});
  const bool extensible = wav_header_is_extensible(channels);
  FieldWriter fields(out);
  fields.tag("fmt ")
      .u32(extensible ? kExtensibleFmtChunkSize : kFmtChunkSize)
      .u16(extensible ? kExtensibleFormatTag : format_tag)
      .u16(channels)
      .u32(sample_rate)
      .u32(byte_rate)
      .u16(block_align)
      .u16(bits_per_sample);
  if (extensible) {
    fields.u16(kExtensionSize).u16(bits_per_sample).u32(channel_mask).sub_format_guid(format_tag);
  }
  return fields.tag("data").u32(data_size).result();
}

std::expected<bool, std::string> write_final_header(
    ByteSink& out, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample,
    std::uint16_t format_tag, std::uint64_t data_bytes, std::uint64_t trailing_bytes,
    std::uint32_t channel_mask) {
  const std::uint16_t block_align = block_align_of(channels, bits_per_sample);
  const std::uint64_t riff_size =
      data_bytes + header_bytes_after_riff_size(channels) + trailing_bytes;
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
  if (auto r = write_fmt_data_header(out, channels, sample_rate, bits_per_sample, format_tag,
                                     data_size, channel_mask);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return rf64;
}

std::expected<AutoRf64Writer, std::string> AutoRf64Writer::create_f32(const std::string& path,
                                                                      std::uint16_t channels,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint32_t channel_mask) {
  if (auto ok = check_f32_format(channels, sample_rate); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  int fd = -1;
  std::string used;
  bool stream = false;
  if (path == kStandardOutputPath) {
    // A descriptor of its own: closing the take's file leaves the process's standard output.
    fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot write standard output: " + errno_text(errno));
    used = path;
    stream = true;
  }
  // O_EXCL makes taking a name and creating the file one step: no other take can appear at
  // the name in between and be truncated.
  for (std::uint32_t attempt = 0; fd < 0; ++attempt) {
    if (attempt > kMaxNumberedTakes) {
      return std::unexpected("create failed: no free name for a new take beside " +
                             shown_name(path));
    }
    used = numbered_take_path(path, attempt);
    fd = ::open(used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST) {
      return std::unexpected("cannot create " + shown_name(used) + ": " + errno_text(err));
    }
    if (attempt == 0 && is_directory(used)) {
      return std::unexpected("cannot create " + shown_name(used) + ": " + errno_text(EISDIR));
    }
    if (attempt == 0 && is_stream_device(used)) {
      // Without waiting: a pipe nobody reads would otherwise block the start for ever.
      fd = ::open(used.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        const int open_error = errno;
        return std::unexpected("cannot open " + shown_name(used) + ": " +
                               (open_error == ENXIO ? std::string("nothing reads from the pipe")
                                                    : errno_text(open_error)));
      }
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int flag_error = errno;
        ::close(fd);
        return std::unexpected("cannot open " + shown_name(used) + ": " + errno_text(flag_error));
      }
      stream = true;
    }
  }

  // From here the writer owns the fd and closes it on every path.
  AutoRf64Writer writer(fd, channels, sample_rate);
  writer.path_ = std::move(used);
  writer.channel_mask_ = wav_header_is_extensible(channels) ? channel_mask : 0;
  // Standard output may be a regular file, but it is not ours to seek in or cut.
  if (stream) writer.regular_file_ = false;
  FdSink sink(fd);
  auto header = writer.regular_file_
                    ? write_placeholder_header(sink, channels, sample_rate, writer.bits_per_sample_,
                                               writer.format_tag_, writer.channel_mask_)
                    : write_streaming_header(sink, channels, sample_rate, writer.bits_per_sample_,
                                             writer.format_tag_, writer.channel_mask_);
  if (!header) {
    // A start that failed leaves nothing: the file was created just now, for this take alone.
    if (writer.regular_file_) ::unlink(writer.path_.c_str());
    return std::unexpected("cannot write " + shown_name(writer.path_) + ": " + header.error());
  }
  if (const std::uint64_t hole = hole_for_new_writers_.load(); hole != 0 && writer.regular_file_) {
    const auto end = static_cast<off_t>(writer.header_bytes() + hole);
    if (::ftruncate(fd, end) != 0 || ::lseek(fd, end, SEEK_SET) != end) {
      return std::unexpected("create failed: " + errno_text(errno));
    }
    writer.data_bytes_ = hole;
  }
  return writer;
}

std::atomic<AutoRf64Writer::SyncFn> AutoRf64Writer::sync_for_new_writers_{nullptr};
std::atomic<std::uint64_t> AutoRf64Writer::hole_for_new_writers_{0};

AutoRf64Writer::AutoRf64Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate)
    : fd_(fd),
      regular_file_(is_regular_file(fd)),
      sync_fn_(sync_for_new_writers_.load()),
      sample_rate_(sample_rate),
      channels_(channels) {
  if (sync_fn_ == nullptr) sync_fn_ = &sync_data;
}

AutoRf64Writer::AutoRf64Writer(AutoRf64Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      regular_file_(other.regular_file_),
      rf64_header_(other.rf64_header_),
      path_(std::move(other.path_)),
      sync_fn_(other.sync_fn_),
      data_bytes_(other.data_bytes_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      channel_mask_(other.channel_mask_),
      bits_per_sample_(other.bits_per_sample_),
      format_tag_(other.format_tag_) {}

AutoRf64Writer& AutoRf64Writer::operator=(AutoRf64Writer&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    regular_file_ = other.regular_file_;
    rf64_header_ = other.rf64_header_;
    path_ = std::move(other.path_);
    sync_fn_ = other.sync_fn_;
    data_bytes_ = other.data_bytes_;
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
    channel_mask_ = other.channel_mask_;
    bits_per_sample_ = other.bits_per_sample_;
    format_tag_ = other.format_tag_;
  }
  return *this;
}

std::uint64_t AutoRf64Writer::file_bytes() const {
  return header_bytes() + data_bytes_;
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
  // The file is little-endian: such a host writes the caller's samples as they are, any other
  // converts them first.
  std::span<const std::uint8_t> bytes;
  std::unique_ptr<std::uint8_t[]> converted;
  if constexpr (std::endian::native == std::endian::little) {
    bytes = {reinterpret_cast<const std::uint8_t*>(samples.data()), len};
  } else {
    converted = std::make_unique_for_overwrite<std::uint8_t[]>(len);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < 4; ++b) {
        converted[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
      }
    }
    bytes = {converted.get(), len};
  }
  std::size_t written = 0;
  auto r = write_counting(fd_, bytes, written);
  if (r) {
    data_bytes_ += len;
    return {};
  }
  // What reached the file in whole frames stays part of the take; a partial frame is cut off
  // so that the data and the append position stay in step.
  const std::uint16_t block_align = block_align_of(channels_, bits_per_sample_);
  const std::size_t unit = block_align == 0 ? sizeof(float) : block_align;
  const std::size_t kept = written - written % unit;
  data_bytes_ += kept;
  if (kept != written && regular_file_) {
    const auto end = static_cast<off_t>(header_bytes() + data_bytes_);
    // Best effort: if either fails, the next append simply overwrites the partial frame.
    [[maybe_unused]] const int cut = ::ftruncate(fd_, end);
    [[maybe_unused]] const off_t moved = ::lseek(fd_, end, SEEK_SET);
  }
  return std::unexpected("write failed: " + r.error());
}

std::expected<void, std::string> AutoRf64Writer::sync() {
  return sync_fn_(fd_);
}

std::expected<void, std::string> AutoRf64Writer::write_sizes(std::uint64_t data_bytes) {
  FdPatcher patcher(fd_);
  auto form = patch_size_fields(patcher, channels_, bits_per_sample_, data_bytes, rf64_header_);
  if (!form) return std::unexpected(std::move(form.error()));
  rf64_header_ = *form;
  return {};
}

std::expected<void, std::string> AutoRf64Writer::flush() {
  return flush_through(data_bytes_);
}

std::expected<void, std::string> AutoRf64Writer::flush_through(std::uint64_t data_bytes) {
  // The data first, then the header that claims it: never the other way round. The sync covers
  // everything written so far, so also the first `data_bytes`, whatever is appended meanwhile.
  if (auto r = sync(); !r) return std::unexpected("flush failed: " + r.error());
  if (!regular_file_) return {};
  if (auto r = write_sizes(data_bytes); !r) return std::unexpected("flush failed: " + r.error());
  if (auto r = sync(); !r) return std::unexpected("flush failed: " + r.error());
  return {};
}

std::expected<bool, std::string> AutoRf64Writer::finalize() && {
  return std::move(*this).finalize_with_chunks({});
}

std::expected<bool, std::string> AutoRf64Writer::finalize_with_chunks(
    std::span<const std::uint8_t> chunks) && {
  // The file is closed on every way out, success or not.
  struct Closer {
    AutoRf64Writer& writer;
    ~Closer() { writer.close_file(); }
  } closer{*this};

  // The chunks go where the data ends, before the header counts them; one that did not reach
  // the file whole is cut off again and not counted.
  std::uint64_t trailing = 0;
  if (!chunks.empty() && regular_file_ && data_bytes_ % 2 == 0) {
    const auto end = static_cast<off_t>(header_bytes() + data_bytes_);
    FdPatcher patcher(fd_);
    if (patcher.write_at(static_cast<std::uint64_t>(end), chunks)) {
      trailing = chunks.size();
    } else {
      [[maybe_unused]] const int cut = ::ftruncate(fd_, end);
    }
  }

  // The data must be durable before the header that claims it. A failing sync still gets the
  // header rewritten (this is also the best effort after an error) and is reported after it.
  auto data_synced = sync();
  // A stream's header already says "up to the end"; there is nothing to go back to.
  if (!regular_file_) {
    if (!data_synced) return std::unexpected(std::move(data_synced.error()));
    return false;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected("seek failed: " + errno_text(errno));
  FdSink sink(fd_);
  auto rf64 = write_final_header(sink, channels_, sample_rate_, bits_per_sample_, format_tag_,
                                 data_bytes_, trailing, channel_mask_);
  if (!rf64) return rf64;
  if (auto r = sync(); !r) return std::unexpected(std::move(r.error()));
  if (!data_synced) return std::unexpected(std::move(data_synced.error()));
  return rf64;
}

}  // namespace velarion::io
