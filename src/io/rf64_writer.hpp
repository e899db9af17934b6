// The output file: 32-bit float WAV whose header follows the data and becomes RF64 past 4 GiB.
#pragma once

#include <atomic>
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

// Whether a file of `channels` channels has the WAVE_FORMAT_EXTENSIBLE header: every file of
// more than two, so that its speaker mask (0 where the positions are not known) is there for
// players to read; mono and stereo keep the plain 16-byte fmt chunk.
constexpr bool wav_header_is_extensible(std::uint16_t channels) {
  return channels > 2;
}
// The bytes before the samples: 80, or 104 with the extensible fmt chunk. RIFF and RF64 alike,
// from the placeholder on: the samples never move.
constexpr std::uint64_t wav_header_bytes(std::uint16_t channels) {
  return wav_header_is_extensible(channels) ? 104 : 80;
}

// Placeholder header: RIFF/WAVE, a 28-byte JUNK reservation, fmt, data. `channel_mask` is the
// speaker mask of an extensible header (ignored for one or two channels).
std::expected<void, std::string> write_placeholder_header(ByteSink& out, std::uint16_t channels,
                                                          std::uint32_t sample_rate,
                                                          std::uint16_t bits_per_sample,
                                                          std::uint16_t format_tag,
                                                          std::uint32_t channel_mask = 0);
// From "fmt " to the data size field (offsets 48 to 79, or to 103 for an extensible header,
// whose sub-format GUID carries `format_tag`).
std::expected<void, std::string> write_fmt_data_header(
    ByteSink& out, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample,
    std::uint16_t format_tag, std::uint32_t data_size, std::uint32_t channel_mask = 0);
// The final header for `data_bytes` of samples: RIFF with a JUNK chunk when the sizes fit 32
// bits, otherwise RF64 with a ds64 chunk in the JUNK's place. Returns true for RF64.
// `trailing_bytes` of chunks follow the data (the markers' cue and label chunks): the RIFF size
// counts them. `channel_mask` as for write_placeholder_header.
std::expected<bool, std::string> write_final_header(
    ByteSink& out, std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample,
    std::uint16_t format_tag, std::uint64_t data_bytes, std::uint64_t trailing_bytes = 0,
    std::uint32_t channel_mask = 0);

// The header of a stream that cannot seek (a pipe, a device, standard output): the placeholder
// header with the "unknown length" sizes streaming writers use, 0xFFFFFFFF for the RIFF and the
// data size, so a reader takes the samples up to the end of the stream. Nothing rewrites it.
std::expected<void, std::string> write_streaming_header(ByteSink& out, std::uint16_t channels,
                                                        std::uint32_t sample_rate,
                                                        std::uint16_t bits_per_sample,
                                                        std::uint16_t format_tag,
                                                        std::uint32_t channel_mask = 0);

// The path that means standard output.
inline constexpr const char* kStandardOutputPath = "-";

// Where in-place header updates go: the open file in the program, a recorder in tests.
class HeaderPatcher {
 public:
  virtual ~HeaderPatcher() = default;
  virtual std::expected<void, std::string> write_at(std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes) = 0;
};

// The size fields of the header of a recording of `channels` channels that holds `data_bytes`
// of samples, patched in place while it goes on: RIFF and data sizes below the RF64 boundary, the
// ds64 sizes past it. `rf64_form` says the header already has its RF64 form; the first call past
// the boundary turns it into that form one field at a time, in an order that leaves a readable
// file, whose header claims no more than the file holds, after every single patch. One field per
// patch. Returns whether the header has the RF64 form now.
std::expected<bool, std::string> patch_size_fields(HeaderPatcher& out, std::uint16_t channels,
                                                   std::uint16_t bits_per_sample,
                                                   std::uint64_t data_bytes, bool rf64_form);

// Where a new take goes when `path` is taken: "<stem>-N<extension>" in the same directory.
// A stem that already ends in "-N" counts on from N+1 (the take after "x-2.wav" is "x-3.wav"),
// any other starts at 2. `attempt` 0 is `path` itself, 1 the first numbered name, and so on.
std::string numbered_take_path(const std::string& path, std::uint32_t attempt);

// Writes interleaved 32-bit float WAV; finalize() turns it into RF64 when it outgrew 4 GiB.
class AutoRf64Writer {
 public:
  // Creates a new file and never opens an existing one with truncation: when `path` is taken
  // by a file (or anything but a device or pipe), the first free name numbered_take_path gives
  // is used instead, created exclusively so no other take can slip in between. path() tells the
  // name used. A device or FIFO at `path` is written as it is (nothing there can be destroyed),
  // and kStandardOutputPath ("-") means standard output, never a file of that name. Those are
  // streams: they get write_streaming_header, and nothing seeks in them. When the header cannot
  // be written the file created for it is removed again. Errors name the file.
  // `channel_mask` names the speakers of a file of more than two channels (see
  // file_channel_layout), whose channels must then come in the mask's order; 0 names none.
  static std::expected<AutoRf64Writer, std::string> create_f32(const std::string& path,
                                                               std::uint16_t channels,
                                                               std::uint32_t sample_rate,
                                                               std::uint32_t channel_mask = 0);
  AutoRf64Writer(AutoRf64Writer&& other) noexcept;
  AutoRf64Writer& operator=(AutoRf64Writer&& other) noexcept;
  AutoRf64Writer(const AutoRf64Writer&) = delete;
  AutoRf64Writer& operator=(const AutoRf64Writer&) = delete;
  ~AutoRf64Writer();  // closes the file as it stands (placeholder sizes) if not finalized

  // Appends the samples. When the write fails part-way, the whole frames that reached the file
  // still count (data_bytes() grows by them), a partial frame is cut off, and the writer stays
  // usable: a later append continues right after the counted data.
  std::expected<void, std::string> write_interleaved_f32(std::span<const float> samples);
  // Makes the data durable, then (in a regular file) updates the header to describe it and
  // makes that durable too: a crash at any moment leaves a file every reader opens, whose
  // header never claims more data than the file holds.
  std::expected<void, std::string> flush();
  // flush() for the first `data_bytes` of samples only (data_bytes() as it was at some moment
  // on the appending thread). It touches nothing an append changes, so it may run on another
  // thread while appends go on; the header then describes the data up to that point, which the
  // data sync made durable before. At most one at a time, and never together with finalize(),
  // a move or the writer's end.
  std::expected<void, std::string> flush_through(std::uint64_t data_bytes);
  // Rewrites the header as RIFF (false) or RF64 (true) and closes the file. Also the
  // best-effort ending after a failed write or flush: the header then describes the data
  // that reached the file, and rewriting it in place needs no new space. A stream keeps its
  // header and is only closed (false).
  std::expected<bool, std::string> finalize() &&;
  // finalize() with `chunks` (whole RIFF chunks, such as marker_chunks gives) written after the
  // data first and counted in the header. In a device or pipe they are left out: its header
  // is not rewritten either. A failure to write them leaves the file as finalize() would.
  std::expected<bool, std::string> finalize_with_chunks(std::span<const std::uint8_t> chunks) &&;

  std::uint64_t data_bytes() const { return data_bytes_; }
  // The file's length as written so far: the header and data_bytes() of samples.
  std::uint64_t file_bytes() const;
  // A regular file, whose header follows the data (a device, a pipe or standard output is
  // written straight through).
  bool regular_file() const { return regular_file_; }
  const std::string& path() const { return path_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint32_t channel_mask() const { return channel_mask_; }
  // Where the samples begin (see wav_header_bytes).
  std::uint64_t header_bytes() const { return wav_header_bytes(channels_); }

 private:
  AutoRf64Writer(int fd, std::uint16_t channels, std::uint32_t sample_rate);
  void close_file() noexcept;
  // The header's size fields for `data_bytes` of samples, written in place in an order that
  // keeps the file readable after a crash between any two of them.
  std::expected<void, std::string> write_sizes(std::uint64_t data_bytes);
  std::expected<void, std::string> sync();

  using SyncFn = std::expected<void, std::string> (*)(int fd);
  // What writers created from now on make their data durable with; none: the system's sync.
  // A seam for tests whose writer is made by the code under test (set through the peer).
  static std::atomic<SyncFn> sync_for_new_writers_;
  // Bytes of silence that writers created from now on begin with, as a sparse hole after the
  // header (0: none): a seam for tests that need a take past 4 GiB without writing it.
  static std::atomic<std::uint64_t> hole_for_new_writers_;

  // Tests reach the private constructor and counters through this (e.g. a writer on /dev/full,
  // or one that has "appended" 4 GiB into a sparse file).
  friend class AutoRf64WriterTestPeer;

  int fd_ = -1;
  // Only a regular file gets its header updated during the recording and cut back after a
  // failed write; devices, pipes and standard output are written straight through.
  bool regular_file_ = false;
  // The header already has its RF64 form (ds64 in the reservation's place).
  bool rf64_header_ = false;
  std::string path_;
  // Makes the file's data durable; a seam for tests that need a failing flush.
  SyncFn sync_fn_ = nullptr;
  std::uint64_t data_bytes_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint32_t channel_mask_ = 0;
  std::uint16_t bits_per_sample_ = 32;
  std::uint16_t format_tag_ = 3;
};

}  // namespace velarion::io
