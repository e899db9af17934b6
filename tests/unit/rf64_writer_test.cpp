#include "io/rf64_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_size_limit.hpp"
#include "rf64_writer_peer.hpp"
#include "wav_file.hpp"

namespace {

using velarion::io::AutoRf64Writer;
using velarion::io::AutoRf64WriterTestPeer;
using velarion::io::ByteSink;
using velarion::io::FdSink;
using velarion::io::HeaderPatcher;
using velarion::io::numbered_take_path;
using velarion::testing::FileSizeLimit;
using velarion::testing::fourcc_at;
using velarion::testing::le_u16;
using velarion::testing::le_u32;
using velarion::testing::le_u64;
using velarion::testing::read_file_bytes;
using velarion::testing::read_sound_file;
using velarion::testing::read_sound_info;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velarion-rf64-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps every byte and the size of every write_all call, so field-by-field writing shows.
class RecordingSink : public ByteSink {
 public:
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_at_call_ >= 0 && static_cast<int>(sizes.size()) == fail_at_call_) {
      return std::unexpected(std::string("sink refused"));
    }
    sizes.push_back(bytes.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  void fail_at_call(int n) { fail_at_call_ = n; }

  Bytes data;
  std::vector<std::size_t> sizes;

 private:
  int fail_at_call_ = -1;
};

Bytes file_bytes(const std::string& path) {
  auto bytes = read_file_bytes(path);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or(Bytes{});
}

Bytes le_bytes_of(const std::vector<float>& samples) {
  Bytes out;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float s : samples) out.push_back(std::bit_cast<std::uint32_t>(s));
  return out;
}

// The 80 bytes a 2-channel 48 kHz float file starts with, spelled out byte by byte.
const Bytes kPlaceholder2ch48k = {
    'R',  'I',  'F',  'F',                           // 0
    0x00, 0x00, 0x00, 0x00,                          // 4: RIFF size placeholder
    'W',  'A',  'V',  'E',                           // 8
    'J',  'U',  'N',  'K',                           // 12
    0x1C, 0x00, 0x00, 0x00,                          // 16: 28
    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // 20: 28 zero bytes
    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  //
    0,    0,    0,    0,                             //
    'f',  'm',  't',  ' ',                           // 48
    0x10, 0x00, 0x00, 0x00,                          // 52: 16
    0x03, 0x00,                                      // 56: IEEE float
    0x02, 0x00,                                      // 58: 2 channels
    0x80, 0xBB, 0x00, 0x00,                          // 60: 48000
    0x00, 0xDC, 0x05, 0x00,                          // 64: 384000
    0x08, 0x00,                                      // 68: block align 8
    0x20, 0x00,                                      // 70: 32 bits
    'd',  'a',  't',  'a',                           // 72
    0x00, 0x00, 0x00, 0x00,                          // 76: data size placeholder
};

// One write per field, in file order; the 28-byte reservation in one go.
const std::vector<std::size_t> kFmtDataWriteSizes = {4, 4, 2, 2, 4, 4, 2, 2, 4, 4};

std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Rf64HeaderTest, PlaceholderHeaderIsByteExactWithOneWritePerField) {
  RecordingSink sink;
  ASSERT_TRUE(velarion::io::write_placeholder_header(sink, 2, 48000, 32, 3).has_value());
  EXPECT_EQ(sink.data, kPlaceholder2ch48k);
  EXPECT_EQ(sink.sizes, concat({4, 4, 4, 4, 4, 28}, kFmtDataWriteSizes));
}

TEST(Rf64HeaderTest, FmtDataHeaderCarriesTheGivenFieldsAndDataSize) {
  RecordingSink sink;
  ASSERT_TRUE(velarion::io::write_fmt_data_header(sink, 2, 96000, 24, 1, 0x12345678).has_value());
  ASSERT_EQ(sink.data.size(), 32u);
  EXPECT_EQ(sink.sizes, kFmtDataWriteSizes);
  EXPECT_EQ(fourcc_at(sink.data, 0), "fmt ");
  EXPECT_EQ(le_u32(sink.data, 4), 16u);
  EXPECT_EQ(le_u16(sink.data, 8), 1u);
  EXPECT_EQ(le_u16(sink.data, 10), 2u);
  EXPECT_EQ(le_u32(sink.data, 12), 96000u);
  EXPECT_EQ(le_u32(sink.data, 16), 96000u * 6);  // block align 2 * 3 bytes
  EXPECT_EQ(le_u16(sink.data, 20), 6u);
  EXPECT_EQ(le_u16(sink.data, 22), 24u);
  EXPECT_EQ(fourcc_at(sink.data, 24), "data");
  EXPECT_EQ(le_u32(sink.data, 28), 0x12345678u);
}

// More than two channels: WAVE_FORMAT_EXTENSIBLE, the given format in its sub-format GUID
// ({tag}-0000-0010-8000-00AA00389B71) and the speaker mask, the valid bits all of the sample's.
TEST(Rf64HeaderTest, ExtensibleFmtCarriesTheMaskAndTheSubFormat) {
  RecordingSink sink;
  ASSERT_TRUE(
      velarion::io::write_fmt_data_header(sink, 6, 96000, 24, 1, 0x12345678, 0x60F).has_value());
  ASSERT_EQ(sink.data.size(), 56u);
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{4, 4, 2, 2, 4, 4, 2, 2, 2, 2, 4, 16, 4, 4}));
  EXPECT_EQ(fourcc_at(sink.data, 0), "fmt ");
  EXPECT_EQ(le_u32(sink.data, 4), 40u);
  EXPECT_EQ(le_u16(sink.data, 8), 0xFFFEu);
  EXPECT_EQ(le_u16(sink.data, 10), 6u);
  EXPECT_EQ(le_u32(sink.data, 12), 96000u);
  EXPECT_EQ(le_u32(sink.data, 16), 96000u * 18);  // block align 6 * 3 bytes
  EXPECT_EQ(le_u16(sink.data, 20), 18u);
  EXPECT_EQ(le_u16(sink.data, 22), 24u);
  EXPECT_EQ(le_u16(sink.data, 24), 22u);  // cbSize
  EXPECT_EQ(le_u16(sink.data, 26), 24u);  // valid bits
  EXPECT_EQ(le_u32(sink.data, 28), 0x60Fu);
  const Bytes pcm_guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(Bytes(sink.data.begin() + 32, sink.data.begin() + 48), pcm_guid);
  EXPECT_EQ(fourcc_at(sink.data, 48), "data");
  EXPECT_EQ(le_u32(sink.data, 52), 0x12345678u);
}

// The 104 bytes a 5.1 float file at 48 kHz starts with.
const Bytes kPlaceholder6ch48k = {
    'R',  'I',  'F',  'F',                                       // 0
    0x00, 0x00, 0x00, 0x00,                                      // 4: RIFF size placeholder
    'W',  'A',  'V',  'E',                                       // 8
    'J',  'U',  'N',  'K',                                       // 12
    0x1C, 0x00, 0x00, 0x00,                                      // 16: 28
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  // 20: 28 zero bytes
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  //
    0,    0,    0,    0,                                         //
    'f',  'm',  't',  ' ',                                       // 48
    0x28, 0x00, 0x00, 0x00,                                      // 52: 40
    0xFE, 0xFF,                                                  // 56: WAVE_FORMAT_EXTENSIBLE
    0x06, 0x00,                                                  // 58: 6 channels
    0x80, 0xBB, 0x00, 0x00,                                      // 60: 48000
    0x00, 0x94, 0x11, 0x00,                                      // 64: 1152000
    0x18, 0x00,                                                  // 68: block align 24
    0x20, 0x00,                                                  // 70: 32 bits
    0x16, 0x00,                                                  // 72: cbSize 22
    0x20, 0x00,                                                  // 74: 32 valid bits
    0x3F, 0x00, 0x00, 0x00,                                      // 76: FL FR FC LFE BL BR
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,  // 80: KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,  //
    'd',  'a',  't',  'a',                           // 96
    0x00, 0x00, 0x00, 0x00,                          // 100: data size placeholder
};

TEST(Rf64WriterTest, CreateWritesTheExtensiblePlaceholderForMoreThanTwoChannels) {
  TempDir dir;
  const auto path = dir.file("surround.wav");
  auto writer = AutoRf64Writer::create_f32(path, 6, 48000, 0x3F);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(writer->header_bytes(), 104u);
  EXPECT_EQ(writer->channel_mask(), 0x3Fu);
  EXPECT_EQ(file_bytes(path), kPlaceholder6ch48k);
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  Bytes expected = kPlaceholder6ch48k;
  expected[4] = 96;  // RIFF size = 104 - 8
  EXPECT_EQ(file_bytes(path), expected);

  // Mono and stereo never carry a mask: their header stays the 80-byte one.
  auto stereo = AutoRf64Writer::create_f32(dir.file("stereo.wav"), 2, 48000, 0x3);
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(stereo->header_bytes(), 80u);
  EXPECT_EQ(stereo->channel_mask(), 0u);
  EXPECT_EQ(file_bytes(dir.file("stereo.wav")), kPlaceholder2ch48k);
}

TEST(Rf64HeaderTest, FinalHeaderWritesOneFieldPerCall) {
  RecordingSink riff;
  ASSERT_EQ(velarion::io::write_final_header(riff, 2, 48000, 32, 3, 800), false);
  EXPECT_EQ(riff.sizes, concat({4, 4, 4, 4, 4, 28}, kFmtDataWriteSizes));

  RecordingSink rf64;
  ASSERT_EQ(velarion::io::write_final_header(rf64, 2, 48000, 32, 3, 5'000'000'000), true);
  EXPECT_EQ(rf64.sizes, concat({4, 4, 4, 4, 4, 8, 8, 8, 4}, kFmtDataWriteSizes));
  EXPECT_EQ(rf64.data.size(), 80u);
}

TEST(Rf64HeaderTest, SinkErrorStopsTheHeaderAndPassesTheTextThrough) {
  for (int fail_at : {0, 5, 9, 15}) {
    RecordingSink sink;
    sink.fail_at_call(fail_at);
    auto r = velarion::io::write_placeholder_header(sink, 2, 48000, 32, 3);
    ASSERT_FALSE(r.has_value()) << "failing call " << fail_at;
    EXPECT_EQ(r.error(), "sink refused");
    EXPECT_EQ(sink.sizes.size(), static_cast<std::size_t>(fail_at));
  }
  RecordingSink sink;
  sink.fail_at_call(7);
  auto r = velarion::io::write_final_header(sink, 2, 48000, 32, 3, 5'000'000'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sink refused");
  EXPECT_EQ(sink.sizes.size(), 7u);
}

TEST(Rf64WriterTest, CreateWritesThePlaceholderHeader) {
  TempDir dir;
  const auto path = dir.file("a.wav");
  {
    auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_EQ(writer->data_bytes(), 0u);
    EXPECT_EQ(writer->channels(), 2u);
    EXPECT_EQ(writer->sample_rate(), 48000u);
    EXPECT_EQ(file_bytes(path), kPlaceholder2ch48k);
  }
  EXPECT_EQ(file_bytes(path), kPlaceholder2ch48k);
}

// An existing file is a take: it is never opened, let alone truncated; the new take goes to the
// next free numbered name beside it.
TEST(Rf64WriterTest, CreateLeavesAnExistingFileAloneAndUsesMode0666LessUmask) {
  TempDir dir;
  const auto path = dir.file("old.wav");
  const Bytes old_take(10000, 'x');
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(old_take.data(), 1, old_take.size(), f);
    std::fclose(f);
  }
  auto second = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->path(), dir.file("old-2.wav"));
  EXPECT_EQ(file_bytes(path), old_take);
  EXPECT_EQ(file_bytes(dir.file("old-2.wav")), kPlaceholder2ch48k);
  auto third = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->path(), dir.file("old-3.wav"));

  const mode_t old_mask = ::umask(0);
  auto writer = AutoRf64Writer::create_f32(dir.file("new.wav"), 1, 8000);
  ::umask(027);
  auto masked = AutoRf64Writer::create_f32(dir.file("masked.wav"), 1, 8000);
  ::umask(old_mask);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(masked.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(dir.file("masked.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Rf64WriterTest, EmptyRecordingFinalizesAsAnEightyByteRiff) {
  TempDir dir;
  const auto path = dir.file("empty.wav");
  auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  auto rf64 = std::move(*writer).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_FALSE(*rf64);

  Bytes expected = kPlaceholder2ch48k;
  expected[4] = 72;  // RIFF size = 80 - 8; everything else, the zero JUNK body included, as before
  EXPECT_EQ(file_bytes(path), expected);

  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, 0);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 48000);
  EXPECT_EQ(info->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

struct FormatCase {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint16_t block_align;
  std::uint32_t byte_rate;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.channels << " ch at " << c.sample_rate << " Hz";
}

class Rf64FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Rf64FormatTest, FmtFieldsFollowChannelsAndRate) {
  const FormatCase c = GetParam();
  TempDir dir;
  const auto path = dir.file("fmt.wav");
  auto writer = AutoRf64Writer::create_f32(path, c.channels, c.sample_rate);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  const Bytes bytes = file_bytes(path);
  const bool extensible = c.channels > 2;
  ASSERT_EQ(bytes.size(), extensible ? 104u : 80u);
  EXPECT_EQ(bytes.size(), velarion::io::wav_header_bytes(c.channels));
  EXPECT_EQ(le_u32(bytes, 52), extensible ? 40u : 16u);
  EXPECT_EQ(le_u16(bytes, 56), extensible ? 0xFFFEu : 3u);
  EXPECT_EQ(le_u16(bytes, 58), c.channels);
  EXPECT_EQ(le_u32(bytes, 60), c.sample_rate);
  EXPECT_EQ(le_u32(bytes, 64), c.byte_rate);
  EXPECT_EQ(le_u16(bytes, 68), c.block_align);
  EXPECT_EQ(le_u16(bytes, 70), 32u);
  if (extensible) {
    // No speakers named: the mask is 0, the sub-format 32-bit float.
    EXPECT_EQ(le_u32(bytes, 76), 0u);
    EXPECT_EQ(le_u16(bytes, 80), 3u);
    EXPECT_EQ(fourcc_at(bytes, 96), "data");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Rf64FormatTest,
                         ::testing::Values(FormatCase{2, 48000, 8, 384000},
                                           FormatCase{1, 44100, 4, 176400},
                                           FormatCase{8, 192000, 32, 6144000},
                                           FormatCase{0, 48000, 0, 0},
                                           // The widest formats whose fields still fit.
                                           FormatCase{16383, 65540, 65532, 65532u * 65540u},
                                           FormatCase{2, 536870911, 8, 4294967288u}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return std::to_string(info.param.channels) + "ch_" +
                                  std::to_string(info.param.sample_rate) + "Hz";
                         });

// Samples that a careless conversion would alter: signed zero, subnormals, extremes, infinity.
const std::vector<float> kOddSamples = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    0.5f,
    1e-30f,
    -1e-30f,
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    FLT_MIN / 3.0f,
    FLT_MAX,
    -FLT_MAX,
    123456.789f,
    -98765.4321f,
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    3.14159265f,
    -2.71828183f,
};

TEST(Rf64WriterTest, SamplesAreStoredBitExactAndReadBackByLibsndfile) {
  TempDir dir;
  const auto path = dir.file("data.wav");
  auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();

  // Several appends of different sizes, an empty one among them, make one continuous stream.
  std::vector<float> all;
  const std::vector<std::size_t> batch_sizes = {kOddSamples.size(), 0, 2, 16384, 6};
  for (std::size_t size : batch_sizes) {
    std::vector<float> batch;
    for (std::size_t i = 0; i < size; ++i) {
      batch.push_back(i < kOddSamples.size() ? kOddSamples[i]
                                             : static_cast<float>(all.size() + i) * -0.001f);
    }
    const std::uint64_t before = writer->data_bytes();
    ASSERT_TRUE(writer->write_interleaved_f32(batch).has_value());
    EXPECT_EQ(writer->data_bytes(), before + 4 * size);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  ASSERT_TRUE(writer->flush().has_value());
  auto rf64 = std::move(*writer).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_FALSE(*rf64);

  const Bytes bytes = file_bytes(path);
  const std::uint64_t data_bytes = 4 * all.size();
  ASSERT_EQ(bytes.size(), 80 + data_bytes);
  EXPECT_EQ(fourcc_at(bytes, 0), "RIFF");
  EXPECT_EQ(le_u32(bytes, 4), data_bytes + 72);
  EXPECT_EQ(fourcc_at(bytes, 12), "JUNK");
  EXPECT_EQ(le_u32(bytes, 16), 28u);
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 48), Bytes(28, 0));
  EXPECT_EQ(le_u32(bytes, 76), data_bytes);
  EXPECT_EQ(Bytes(bytes.begin() + 80, bytes.end()), le_bytes_of(all));

  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->frames, static_cast<std::int64_t>(all.size() / 2));
  EXPECT_EQ(sound->sample_rate, 48000);
  EXPECT_EQ(sound->channels, 2);
  EXPECT_EQ(sound->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(bits_of(sound->samples), bits_of(all));
}

std::string run_command(const std::string& command, int& status) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

bool tool_installed(const std::string& name) {
  int status = 0;
  run_command("command -v " + name + " >/dev/null 2>&1", status);
  return status == 0;
}

TEST(Rf64WriterTest, SoxAndSndfileInfoAcceptTheRiffFile) {
  if (!tool_installed("sox") || !tool_installed("sndfile-info")) {
    GTEST_SKIP() << "sox or sndfile-info is not installed";
  }
  TempDir dir;
  const auto path = dir.file("tools.wav");
  auto writer = AutoRf64Writer::create_f32(path, 2, 44100);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  std::vector<float> samples(2 * 4410);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 ? 0.25f : -0.25f);
  ASSERT_TRUE(writer->write_interleaved_f32(samples).has_value());
  ASSERT_TRUE(std::move(*writer).finalize().has_value());

  int status = 0;
  const std::string info = run_command("sndfile-info '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_THAT(info, ::testing::HasSubstr("Frames      : 4410"));
  EXPECT_THAT(info, ::testing::HasSubstr("Channels    : 2"));

  // sox warns on stderr that the float fmt chunk has no extension-size field; it still reads it.
  EXPECT_EQ(run_command("sox --i -s '" + path + "' 2>/dev/null", status), "4410\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_command("sox --i -r '" + path + "' 2>/dev/null", status), "44100\n");
  EXPECT_EQ(run_command("sox --i -e '" + path + "' 2>/dev/null", status), "Floating Point PCM\n");
}

struct BoundaryCase {
  std::uint64_t data_bytes;
  std::uint16_t channels;
  bool rf64;
};

// The speaker mask the boundary files of more than two channels get: the first positions.
std::uint32_t first_speakers(std::uint16_t channels) {
  return channels > 2 ? (std::uint32_t{1} << channels) - 1 : 0;
}

void PrintTo(const BoundaryCase& c, std::ostream* os) {
  *os << c.data_bytes << " data bytes, " << c.channels << " ch";
}

class Rf64BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// The writer is told it appended `data_bytes`; the file is extended sparsely to match, so the
// real finalize path and libsndfile both see a file of the full size without writing 4 GiB.
TEST_P(Rf64BoundaryTest, FinalizeSwitchesToRf64ExactlyWhenSizesOutgrow32Bits) {
  const BoundaryCase c = GetParam();
  TempDir dir;
  const auto path = dir.file("big.wav");
  const std::uint32_t mask = first_speakers(c.channels);
  auto writer = AutoRf64Writer::create_f32(path, c.channels, 48000, mask);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  const std::uint64_t header = writer->header_bytes();
  ASSERT_EQ(header, c.channels > 2 ? 104u : 80u);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header + c.data_bytes)), 0);
  AutoRf64WriterTestPeer::set_data_bytes(*writer, c.data_bytes);

  auto rf64 = std::move(*writer).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_EQ(*rf64, c.rf64);

  auto head = read_file_bytes(path, 0, header);
  ASSERT_TRUE(head.has_value()) << head.error();
  const Bytes& h = *head;
  ASSERT_EQ(h.size(), header);
  EXPECT_EQ(fs::file_size(path), header + c.data_bytes);  // finalize never moves the end
  const std::uint64_t frames = c.data_bytes / (4u * c.channels);
  EXPECT_EQ(fourcc_at(h, 8), "WAVE");
  EXPECT_EQ(le_u32(h, 16), 28u);
  EXPECT_EQ(fourcc_at(h, 48), "fmt ");
  EXPECT_EQ(le_u16(h, 58), c.channels);
  if (c.channels > 2) {
    EXPECT_EQ(le_u16(h, 56), 0xFFFEu);
    EXPECT_EQ(le_u32(h, 76), mask);
  }
  EXPECT_EQ(fourcc_at(h, header - 8), "data");
  if (c.rf64) {
    EXPECT_EQ(fourcc_at(h, 0), "RF64");
    EXPECT_EQ(le_u32(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(fourcc_at(h, 12), "ds64");
    EXPECT_EQ(le_u64(h, 20), c.data_bytes + header - 8);
    EXPECT_EQ(le_u64(h, 28), c.data_bytes);
    EXPECT_EQ(le_u64(h, 36), frames);
    EXPECT_EQ(le_u32(h, 44), 0u);
    EXPECT_EQ(le_u32(h, header - 4), 0xFFFFFFFFu);
  } else {
    EXPECT_EQ(fourcc_at(h, 0), "RIFF");
    EXPECT_EQ(le_u32(h, 4), c.data_bytes + header - 8);
    EXPECT_EQ(fourcc_at(h, 12), "JUNK");
    EXPECT_EQ(Bytes(h.begin() + 20, h.begin() + 48), Bytes(28, 0));
    EXPECT_EQ(le_u32(h, header - 4), c.data_bytes);
  }

  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, static_cast<std::int64_t>(frames));
  EXPECT_EQ(info->channels, c.channels);
  EXPECT_EQ(info->sample_rate, 48000);
  // libsndfile calls an extensible RIFF file WAVEX.
  const int major = c.rf64 ? SF_FORMAT_RF64 : c.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
  EXPECT_EQ(info->format, major | SF_FORMAT_FLOAT);

  // sox counts the frames of files with 4 GiB of data or more by reading all of it: too slow here.
  if (c.data_bytes < (std::uint64_t{1} << 32) && tool_installed("sox")) {
    int status = 0;
    EXPECT_EQ(run_command("sox --i -s '" + path + "' 2>/dev/null", status),
              std::to_string(frames) + "\n");
    EXPECT_EQ(status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Rf64BoundaryTest,
    ::testing::Values(BoundaryCase{4'294'967'220, 2, false},  // largest RIFF: size 0xFFFFFFFC
                      BoundaryCase{4'294'967'224, 2, true},   // smallest RF64
                      BoundaryCase{4'294'967'220, 1, false}, BoundaryCase{4'294'967'224, 1, true},
                      BoundaryCase{4'294'967'296, 2, true},  // data size alone past 32 bits
                      // The extensible header is 24 bytes longer: the boundary comes 24 earlier.
                      BoundaryCase{4'294'967'184, 4, false},  // RIFF size 0xFFFFFFF0
                      BoundaryCase{4'294'967'200, 4, true},   // RIFF size 2^32
                      BoundaryCase{6'442'450'944, 6, true}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) {
      return std::string(info.param.rf64 ? "rf64_" : "riff_") +
             std::to_string(info.param.data_bytes) + "_bytes_" +
             std::to_string(info.param.channels) + "ch";
    });

TEST(Rf64WriterTest, BoundaryHeadersAreExact) {
  // Largest RIFF: RIFF size 4,294,967,292 at offset 4.
  RecordingSink riff;
  ASSERT_EQ(velarion::io::write_final_header(riff, 2, 48000, 32, 3, 4'294'967'220), false);
  EXPECT_EQ(le_u32(riff.data, 4), 0xFFFFFFFCu);
  EXPECT_EQ(le_u32(riff.data, 76), 4'294'967'220u);

  // Smallest RF64: 0xFFFFFFFF at 4 and 76, RIFF size 2^32, frames = bytes / 8.
  RecordingSink rf64;
  ASSERT_EQ(velarion::io::write_final_header(rf64, 2, 48000, 32, 3, 4'294'967'224), true);
  EXPECT_EQ(le_u32(rf64.data, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le_u64(rf64.data, 20), 4'294'967'296u);
  EXPECT_EQ(le_u64(rf64.data, 28), 4'294'967'224u);
  EXPECT_EQ(le_u64(rf64.data, 36), 536'870'903u);
  EXPECT_EQ(le_u32(rf64.data, 76), 0xFFFFFFFFu);
}

TEST(Rf64WriterTest, ZeroChannelsGiveZeroBlockAlignAndZeroSampleCount) {
  RecordingSink rf64;
  ASSERT_EQ(velarion::io::write_final_header(rf64, 0, 48000, 32, 3, 5'000'000'000), true);
  EXPECT_EQ(le_u64(rf64.data, 28), 5'000'000'000u);
  EXPECT_EQ(le_u64(rf64.data, 36), 0u);
  EXPECT_EQ(le_u16(rf64.data, 58), 0u);
  EXPECT_EQ(le_u32(rf64.data, 64), 0u);
  EXPECT_EQ(le_u16(rf64.data, 68), 0u);

  // The same through a real writer, with data appended.
  TempDir dir;
  const auto path = dir.file("zero.wav");
  auto writer = AutoRf64Writer::create_f32(path, 0, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  const std::vector<float> samples = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(writer->write_interleaved_f32(samples).has_value());
  EXPECT_EQ(writer->data_bytes(), 12u);
  AutoRf64WriterTestPeer::set_data_bytes(*writer, 5'000'000'000);
  auto finalized = std::move(*writer).finalize();
  ASSERT_TRUE(finalized.has_value()) << finalized.error();
  EXPECT_TRUE(*finalized);
  const Bytes bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_EQ(fourcc_at(bytes, 0), "RF64");
  EXPECT_EQ(le_u64(bytes, 36), 0u);
  EXPECT_EQ(le_u16(bytes, 68), 0u);
}

struct CreateErrorCase {
  const char* name;
  std::string path;  // relative to a temp dir; empty means the temp dir itself
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::string error_prefix;
};

TEST(Rf64WriterTest, CreateFailuresNameTheCauseAndLeaveNoFile) {
  TempDir dir;
  const std::vector<CreateErrorCase> cases = {
      {"missing directory", "no/such/dir/a.wav", 2, 48000,
       "cannot create " + dir.file("no/such/dir/a.wav") + ": No such file or directory"},
      {"directory as path", "", 2, 48000,
       "cannot create " + dir.path().string() + ": Is a directory"},
      {"too many channels", "wide.wav", 16384, 48000,
       "create failed: unsupported format: 16384 channels do not fit a WAV header"},
      {"block align over 16 bits", "wider.wav", 20000, 8000,
       "create failed: unsupported format: 20000 channels do not fit a WAV header"},
      {"byte rate over 32 bits", "fast.wav", 2, 536870912,
       "create failed: unsupported format: 2 channels at 536870912 Hz do not fit a WAV header"},
      {"widest block align too fast", "fast2.wav", 16383, 65541,
       "create failed: unsupported format: 16383 channels at 65541 Hz do not fit a WAV header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.empty() ? dir.path().string() : dir.file(c.path);
    auto writer = AutoRf64Writer::create_f32(path, c.channels, c.sample_rate);
    ASSERT_FALSE(writer.has_value());
    EXPECT_THAT(writer.error(), ::testing::StartsWith(c.error_prefix));
    if (!c.path.empty()) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0);
}

TEST(Rf64WriterTest, WriteToAFullDeviceFailsAndLeavesTheWriterUsable) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writer = AutoRf64WriterTestPeer::adopt(fd, 2, 48000);
  const std::vector<float> batch(1024, 0.5f);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = writer.write_interleaved_f32(batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "write failed: No space left on device");
    EXPECT_EQ(writer.data_bytes(), 0u);
    // A device that cannot sync takes the flush request as done.
    EXPECT_TRUE(writer.flush().has_value());
  }
  // A device is a stream: its header is never rewritten, so finalize only closes it.
  auto finalized = std::move(writer).finalize();
  ASSERT_TRUE(finalized.has_value()) << finalized.error();
  EXPECT_FALSE(*finalized);
  // finalize closed the descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Rf64WriterTest, CreateOnAFullDeviceNamesItInTheHeaderError) {
  auto writer = AutoRf64Writer::create_f32("/dev/full", 2, 48000);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), "cannot write /dev/full: No space left on device");
  EXPECT_TRUE(fs::exists("/dev/full"));  // a device is never removed
}

// A file system that is full when the take starts: the file created for the header goes again,
// also under a numbered name that was reserved for it.
TEST(Rf64WriterTest, AHeaderThatCannotBeWrittenLeavesNoFile) {
  TempDir dir;
  {
    std::ofstream taken(dir.file("take.wav"));
    taken << "earlier take";
  }
  const FileSizeLimit full(40);  // half the header fits
  ASSERT_TRUE(full.ok());
  auto writer = AutoRf64Writer::create_f32(dir.file("take.wav"), 2, 48000);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), "cannot write " + dir.file("take-2.wav") + ": File too large");
  EXPECT_FALSE(fs::exists(dir.file("take-2.wav")));
  const Bytes earlier = file_bytes(dir.file("take.wav"));
  EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "earlier take");
}

TEST(Rf64WriterTest, FinalizeOnAPipeLeavesTheStreamAsWrittenAndClosesIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto writer = AutoRf64WriterTestPeer::adopt(fds[1], 1, 8000);
  const std::vector<float> samples = {0.25f, -0.75f};
  ASSERT_TRUE(writer.write_interleaved_f32(samples).has_value());
  EXPECT_EQ(writer.data_bytes(), 8u);
  EXPECT_TRUE(writer.flush().has_value());

  auto finalized = std::move(writer).finalize();
  ASSERT_TRUE(finalized.has_value()) << finalized.error();
  EXPECT_FALSE(*finalized);

  // The write end is closed, so the reader sees the samples and then the end of the stream.
  std::uint8_t buf[64];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 8);
  EXPECT_EQ(Bytes(buf, buf + 8), le_bytes_of(samples));
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

TEST(Rf64WriterTest, DiscardedWriterLeavesZeroSizesAndTheData) {
  TempDir dir;
  const auto path = dir.file("abandoned.wav");
  std::vector<float> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.01f;
  {
    auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write_interleaved_f32(samples).has_value());
    ASSERT_TRUE(writer->write_interleaved_f32(samples).has_value());
  }
  const Bytes bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 80 + 2 * 4 * samples.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 80), kPlaceholder2ch48k);
  EXPECT_EQ(le_u32(bytes, 4), 0u);
  EXPECT_EQ(le_u32(bytes, 76), 0u);
  Bytes twice = le_bytes_of(samples);
  const Bytes once = twice;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Bytes(bytes.begin() + 80, bytes.end()), twice);
}

TEST(Rf64WriterTest, MovedWriterKeepsWritingTheSameFile) {
  TempDir dir;
  const auto path = dir.file("moved.wav");
  const auto other_path = dir.file("other.wav");
  const std::vector<float> a = {1.0f, 2.0f};
  const std::vector<float> b = {3.0f, 4.0f};

  auto created = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_TRUE(created->write_interleaved_f32(a).has_value());
  AutoRf64Writer moved(std::move(*created));
  { auto gone = std::move(created); }  // destroying the moved-from writer must not close the file
  ASSERT_TRUE(moved.write_interleaved_f32(b).has_value());
  EXPECT_EQ(moved.data_bytes(), 16u);

  // Assigning over a writer closes the file it had, as it stands.
  auto other = AutoRf64Writer::create_f32(other_path, 1, 8000);
  ASSERT_TRUE(other.has_value());
  *other = std::move(moved);
  EXPECT_EQ(other->data_bytes(), 16u);
  auto rf64 = std::move(*other).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();

  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(fs::file_size(other_path), 80u);
}

std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals.fetch_add(1, std::memory_order_relaxed);
}

// Signals without SA_RESTART make a blocked pipe write return early, partly done or with EINTR;
// every byte must still arrive once and in order.
TEST(Rf64WriterTest, FdSinkWritesEverythingThroughInterruptedAndPartialWrites) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = count_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);

  Bytes payload(4 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  std::expected<void, std::string> result;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    FdSink sink(fds[1]);
    result = sink.write_all(payload);
    done.store(true);
    ::close(fds[1]);  // the reader stops at the end of the stream, even after a failure
  });
  const pthread_t writer_thread = writer.native_handle();

  Bytes received;
  std::vector<std::uint8_t> buf(3000);
  for (int i = 0;; ++i) {
    if (!done.load()) ::pthread_kill(writer_thread, SIGUSR1);
    const ssize_t n = ::read(fds[0], buf.data(), (i % 7 + 1) * 400);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.insert(received.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(received, payload);
  EXPECT_GT(g_signals.load(), 0);
}

// ---- new takes never destroy a file ----------------------------------------------------

struct NumberedCase {
  std::string path;
  std::uint32_t attempt;
  std::string expected;
};

TEST(NumberedTakePathTest, CountsBesideTheNameAndOnFromANumberItAlreadyHas) {
  const std::vector<NumberedCase> cases = {
      {"recorded_rf64_auto.wav", 0, "recorded_rf64_auto.wav"},
      {"recorded_rf64_auto.wav", 1, "recorded_rf64_auto-2.wav"},
      {"recorded_rf64_auto.wav", 5, "recorded_rf64_auto-6.wav"},
      // The take after "-2" is "-3", not "-2-2".
      {"recorded_rf64_auto-2.wav", 1, "recorded_rf64_auto-3.wav"},
      {"/a/b.c/take-9.wav", 2, "/a/b.c/take-11.wav"},
      {"./x-1.wav", 1, "./x-2.wav"},
      // Only a plain decimal number counts as one.
      {"take-02.wav", 1, "take-02-2.wav"},
      {"take-0.wav", 1, "take-0-2.wav"},
      {"take-1234567890.wav", 1, "take-1234567890-2.wav"},
      {"take-.wav", 1, "take--2.wav"},
      {"take-2x.wav", 1, "take-2x-2.wav"},
      {"-3.wav", 1, "-3-2.wav"},
      // Names without or with several extensions.
      {"take", 1, "take-2"},
      {"a.b.wav", 1, "a.b-2.wav"},
      {"/tmp/.hidden", 1, "/tmp/.hidden-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_take_path(c.path, c.attempt), c.expected)
        << c.path << " attempt " << c.attempt;
  }
}

void write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string text_of(const std::string& path) {
  const Bytes bytes = file_bytes(path);
  return {bytes.begin(), bytes.end()};
}

TEST(Rf64WriterTest, CreateTakesTheFirstFreeNumberedNameAndTouchesNoTakenOne) {
  TempDir dir;
  write_text(dir.file("x.wav"), "first");
  write_text(dir.file("x-2.wav"), "second");
  fs::create_directory(dir.file("x-3.wav"));  // taken too, by a directory
  auto writer = AutoRf64Writer::create_f32(dir.file("x.wav"), 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(writer->path(), dir.file("x-4.wav"));

  // A field that already names a numbered take counts on from its number.
  auto next = AutoRf64Writer::create_f32(dir.file("x-4.wav"), 2, 48000);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->path(), dir.file("x-5.wav"));
  // A free name is used as it is.
  auto free_name = AutoRf64Writer::create_f32(dir.file("x-9.wav"), 2, 48000);
  ASSERT_TRUE(free_name.has_value()) << free_name.error();
  EXPECT_EQ(free_name->path(), dir.file("x-9.wav"));

  EXPECT_EQ(text_of(dir.file("x.wav")), "first");
  EXPECT_EQ(text_of(dir.file("x-2.wav")), "second");
  EXPECT_TRUE(fs::is_directory(dir.file("x-3.wav")));
  EXPECT_EQ(file_bytes(dir.file("x-4.wav")), kPlaceholder2ch48k);
}

TEST(Rf64WriterTest, ASymlinkToATakeIsTakenAndADanglingOneToo) {
  TempDir dir;
  write_text(dir.file("real.wav"), "take");
  fs::create_symlink(dir.file("real.wav"), dir.file("link.wav"));
  fs::create_symlink(dir.file("nowhere.wav"), dir.file("dangling.wav"));
  auto through_link = AutoRf64Writer::create_f32(dir.file("link.wav"), 1, 8000);
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  EXPECT_EQ(through_link->path(), dir.file("link-2.wav"));
  EXPECT_EQ(text_of(dir.file("real.wav")), "take");
  auto dangling = AutoRf64Writer::create_f32(dir.file("dangling.wav"), 1, 8000);
  ASSERT_TRUE(dangling.has_value()) << dangling.error();
  EXPECT_EQ(dangling->path(), dir.file("dangling-2.wav"));
  EXPECT_FALSE(fs::exists(dir.file("nowhere.wav")));
}

// Nothing can be destroyed by writing to a character device: the user asked for it, it is used.
TEST(Rf64WriterTest, ACharacterDeviceIsWrittenAsItIs) {
  auto writer = AutoRf64Writer::create_f32("/dev/null", 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(writer->path(), "/dev/null");
  const std::vector<float> samples(64, 0.5f);
  EXPECT_TRUE(writer->write_interleaved_f32(samples).has_value());
  EXPECT_TRUE(writer->flush().has_value());
  EXPECT_FALSE(fs::exists("/dev/null-2"));
}

// A pipe is written as it is too, but a pipe nobody reads fails at once instead of blocking
// the start for ever.
TEST(Rf64WriterTest, APipeIsWrittenAsItIsAndOneWithoutReaderFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto lonely = AutoRf64Writer::create_f32(fifo, 1, 8000);
  ASSERT_FALSE(lonely.has_value());
  EXPECT_EQ(lonely.error(), "cannot open " + fifo + ": nothing reads from the pipe");

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto writer = AutoRf64Writer::create_f32(fifo, 1, 8000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  EXPECT_EQ(writer->path(), fifo);
  std::uint8_t head[80];
  EXPECT_EQ(::read(reader, head, sizeof head), 80);
  // The streaming header: the placeholder with "unknown length" sizes.
  RecordingSink placeholder;
  ASSERT_TRUE(write_placeholder_header(placeholder, 1, 8000, 32, 3).has_value());
  Bytes expected = placeholder.data;
  for (std::size_t offset : {4U, 76U}) {
    for (std::size_t i = 0; i < 4; ++i) expected[offset + i] = 0xFF;
  }
  EXPECT_EQ(Bytes(head, head + 80), expected);
  ASSERT_TRUE(writer->write_interleaved_f32(std::vector<float>{0.5f}).has_value());
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  // Nothing went back to the header: the sample follows it and the stream ends.
  EXPECT_EQ(::read(reader, head, sizeof head), 4);
  ::close(reader);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Many takes started at once on one name: each gets a file of its own, none is truncated.
TEST(Rf64WriterTest, ConcurrentCreatesOfOneNameGetOneFileEach) {
  TempDir dir;
  const std::string path = dir.file("race.wav");
  constexpr int kTakes = 8;
  std::vector<std::string> used(kTakes);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kTakes; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto writer = AutoRf64Writer::create_f32(path, 1, 8000);
      if (!writer) return;
      used[t] = writer->path();
      const std::vector<float> mark(16, static_cast<float>(t));
      if (writer->write_interleaved_f32(mark)) (void)std::move(*writer).finalize();
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(used.begin(), used.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTakes));
  for (int t = 0; t < kTakes; ++t) {
    ASSERT_FALSE(used[t].empty()) << "take " << t;
    auto sound = read_sound_file(used[t]);
    ASSERT_TRUE(sound.has_value()) << sound.error();
    EXPECT_EQ(sound->samples, std::vector<float>(16, static_cast<float>(t))) << used[t];
  }
}

// ---- the header follows the data -------------------------------------------------------

TEST(Rf64WriterTest, FlushMakesTheHeaderDescribeTheDataWrittenSoFar) {
  TempDir dir;
  const auto path = dir.file("live.wav");
  std::vector<float> first(4800);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<float>(i) * 1e-4f;
  {
    auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write_interleaved_f32(first).has_value());
    ASSERT_TRUE(writer->flush().has_value());

    Bytes head = file_bytes(path);
    EXPECT_EQ(le_u32(head, 4), 4800u * 4 + 72);
    EXPECT_EQ(le_u32(head, 76), 4800u * 4);
    // Nothing else of the header changes: the reservation stays a zero JUNK body.
    Bytes expected = kPlaceholder2ch48k;
    std::copy_n(head.begin() + 4, 4, expected.begin() + 4);
    std::copy_n(head.begin() + 76, 4, expected.begin() + 76);
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 80), expected);

    // More data without a flush: the header keeps claiming only what was flushed.
    ASSERT_TRUE(writer->write_interleaved_f32(std::vector<float>(960, 0.25f)).has_value());
    head = file_bytes(path);
    EXPECT_EQ(le_u32(head, 76), 4800u * 4);
    // The writer is dropped without finalize, as when the process dies.
  }
  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->frames, 2400);
  EXPECT_EQ(bits_of(sound->samples), bits_of(first));
  if (tool_installed("sox")) {
    int status = 0;
    EXPECT_EQ(run_command("sox --i -s '" + path + "' 2>/dev/null", status), "2400\n");
    EXPECT_EQ(status, 0);
  }
}

// A sync that stalls until the test lets it go, remembering what the header claimed at each call.
struct StalledDisk {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> claimed_at_sync;
  bool go = false;
};
StalledDisk* g_disk = nullptr;
std::expected<void, std::string> stalled_sync(int fd) {
  const auto claimed = velarion::io::data_size_field_of(fd);
  std::unique_lock lock(g_disk->mutex);
  g_disk->claimed_at_sync.push_back(claimed.value_or(0xFFFFFFFFu));
  g_disk->changed.notify_all();
  if (!g_disk->changed.wait_for(lock, std::chrono::seconds(20), [] { return g_disk->go; })) {
    return std::unexpected(std::string("the disk never went on"));
  }
  return {};
}

// The worker flushes on another thread while it goes on appending: the flush makes the data up
// to the point it was given durable and then has the header claim exactly that point, however
// much was appended while its sync stalled.
TEST(Rf64WriterTest, AFlushThroughAnEarlierPointGoesOnBesideAppendsAndClaimsOnlyThatPoint) {
  TempDir dir;
  const auto path = dir.file("beside.wav");
  StalledDisk disk;
  g_disk = &disk;
  auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  AutoRf64WriterTestPeer::set_sync(*writer, stalled_sync);
  std::vector<float> samples(6000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const std::span<const float> all(samples);
  ASSERT_TRUE(writer->write_interleaved_f32(all.first(4000)).has_value());
  const std::uint64_t point = writer->data_bytes();

  std::expected<void, std::string> flushed;
  std::thread flusher([&] { flushed = writer->flush_through(point); });
  {
    std::unique_lock lock(disk.mutex);
    ASSERT_TRUE(disk.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return disk.claimed_at_sync.size() == 1; }));
  }
  // The data sync stalls; appends go on meanwhile.
  ASSERT_TRUE(writer->write_interleaved_f32(all.subspan(4000, 1000)).has_value());
  ASSERT_TRUE(writer->write_interleaved_f32(all.subspan(5000)).has_value());
  EXPECT_EQ(le_u32(file_bytes(path), 76), 0u);  // nothing claimed before the data is durable
  {
    std::lock_guard lock(disk.mutex);
    disk.go = true;
  }
  disk.changed.notify_all();
  flusher.join();
  ASSERT_TRUE(flushed.has_value()) << flushed.error();
  EXPECT_EQ(disk.claimed_at_sync, (std::vector<std::uint32_t>{0u, 4000u * 4}));
  Bytes head = file_bytes(path);
  EXPECT_EQ(le_u32(head, 4), 4000u * 4 + 72);
  EXPECT_EQ(le_u32(head, 76), 4000u * 4);
  EXPECT_EQ(writer->data_bytes(), 6000u * 4);

  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, samples);
  g_disk = nullptr;
}

// Flushing changes what a crash leaves, never what a clean stop leaves.
TEST(Rf64WriterTest, AFlushedTakeFinalizesByteForByteLikeAnUnflushedOne) {
  TempDir dir;
  std::vector<float> samples(3000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = std::sin(0.01f * static_cast<float>(i));
  for (const char* name : {"flushed.wav", "plain.wav"}) {
    auto writer = AutoRf64Writer::create_f32(dir.file(name), 3, 44100);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(writer->write_interleaved_f32(samples).has_value());
      if (std::string(name) == "flushed.wav") {
        ASSERT_TRUE(writer->flush().has_value());
      }
    }
    ASSERT_TRUE(std::move(*writer).finalize().has_value());
  }
  EXPECT_EQ(file_bytes(dir.file("flushed.wav")), file_bytes(dir.file("plain.wav")));
}

// Keeps every patch, in order, as (offset, bytes).
class RecordingPatcher : public HeaderPatcher {
 public:
  std::expected<void, std::string> write_at(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) override {
    patches.emplace_back(offset, Bytes(bytes.begin(), bytes.end()));
    return {};
  }
  std::vector<std::pair<std::uint64_t, Bytes>> patches;
};

void apply_patch(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Rf64HeaderTest, BelowTheBoundaryOnlyTheTwoSizesArePatched) {
  RecordingPatcher patcher;
  auto form = velarion::io::patch_size_fields(patcher, 2, 32, 8000, false);
  ASSERT_TRUE(form.has_value());
  EXPECT_FALSE(*form);
  ASSERT_EQ(patcher.patches.size(), 2u);
  EXPECT_EQ(patcher.patches[0].first, 4u);
  EXPECT_EQ(le_u32(patcher.patches[0].second, 0), 8072u);
  EXPECT_EQ(patcher.patches[1].first, 76u);
  EXPECT_EQ(le_u32(patcher.patches[1].second, 0), 8000u);

  // The extensible header's data size is at 100, its RIFF size 96 more than the data.
  RecordingPatcher surround;
  ASSERT_TRUE(velarion::io::patch_size_fields(surround, 6, 32, 24000, false).has_value());
  ASSERT_EQ(surround.patches.size(), 2u);
  EXPECT_EQ(surround.patches[0].first, 4u);
  EXPECT_EQ(le_u32(surround.patches[0].second, 0), 24096u);
  EXPECT_EQ(surround.patches[1].first, 100u);
  EXPECT_EQ(le_u32(surround.patches[1].second, 0), 24000u);
}

// What a header claims, read the way RIFF and RF64 readers do: the RIFF size and the data size,
// from ds64 where the 32-bit fields say so. Nothing when the header is not a valid one.
struct Claims {
  std::uint64_t riff_size = 0;
  std::uint64_t data_size = 0;
};

std::optional<Claims> header_claims(const Bytes& h) {
  const bool rf64 = fourcc_at(h, 0) == "RF64";
  if (!rf64 && fourcc_at(h, 0) != "RIFF") return std::nullopt;
  if (fourcc_at(h, 8) != "WAVE" || fourcc_at(h, 48) != "fmt ") return std::nullopt;
  const std::size_t data_at = 56 + le_u32(h, 52);  // after the fmt chunk, whatever its size
  if (h.size() < data_at + 8 || fourcc_at(h, data_at) != "data") return std::nullopt;
  const bool ds64 = fourcc_at(h, 12) == "ds64";
  if (!ds64 && fourcc_at(h, 12) != "JUNK") return std::nullopt;
  if (rf64 && !ds64) return std::nullopt;  // an RF64 file must carry its sizes
  Claims claims{le_u32(h, 4), le_u32(h, data_at + 4)};
  if (rf64 && claims.riff_size == 0xFFFFFFFF) claims.riff_size = le_u64(h, 20);
  if (rf64 && claims.data_size == 0xFFFFFFFF) claims.data_size = le_u64(h, 28);
  return claims;
}

// A crash may come between any two patches. A recording that was flushed last below the
// boundary crosses it: after every prefix of the patches, the header must be valid and claim
// no more than the file holds (and no less than the last flush did), and libsndfile must open
// the file. Just past the boundary the margin is smallest: a data size of 0xFFFFFFFF written
// too early would claim 63 bytes too many. The same for the extensible header of a 5.1 take,
// whose data size field sits 24 bytes further on.
struct CrossingCase {
  std::uint16_t channels;
  std::uint32_t mask;
  std::uint64_t before;  // last flush: still RIFF
  std::vector<std::uint64_t> after;
};

TEST(Rf64HeaderTest, TurningIntoRf64LeavesAReadableTruthfulFileAfterEveryPatch) {
  const CrossingCase cases[] = {
      {2, 0, 4'294'967'200, {4'294'967'232, 4'294'975'224}},
      {6, 0x3F, 4'294'967'184, {4'294'967'208, 4'294'975'224}},
  };
  for (const CrossingCase& c : cases) {
    const std::uint64_t header = velarion::io::wav_header_bytes(c.channels);
    const std::uint64_t frame_bytes = 4u * c.channels;
    for (const std::uint64_t after : c.after) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels crossing to " + std::to_string(after) +
                   " data bytes");
      TempDir dir;
      const auto path = dir.file("crossing.wav");
      {
        auto writer = AutoRf64Writer::create_f32(path, c.channels, 48000, c.mask);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header + after)), 0);
        AutoRf64WriterTestPeer::set_data_bytes(*writer, c.before);
        ASSERT_TRUE(writer->flush().has_value());
      }
      auto info = read_sound_info(path);
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->frames, static_cast<std::int64_t>(c.before / frame_bytes));

      RecordingPatcher patcher;
      auto form = velarion::io::patch_size_fields(patcher, c.channels, 32, after, false);
      ASSERT_TRUE(form.has_value());
      EXPECT_TRUE(*form);
      for (std::size_t i = 0; i < patcher.patches.size(); ++i) {
        const auto& [offset, bytes] = patcher.patches[i];
        EXPECT_TRUE(bytes.size() == 4 || bytes.size() == 8) << "one field per patch";
        apply_patch(path, offset, bytes);
        const auto claims = header_claims(*read_file_bytes(path, 0, header));
        ASSERT_TRUE(claims.has_value()) << "no valid header after patch " << i;
        EXPECT_LE(claims->riff_size, header - 8 + after) << "after patch " << i;
        EXPECT_LE(claims->data_size, after) << "after patch " << i;
        EXPECT_GE(claims->data_size, c.before) << "after patch " << i;
        auto now = read_sound_info(path);
        ASSERT_TRUE(now.has_value()) << "after patch " << i << ": " << now.error();
        EXPECT_GE(now->frames, static_cast<std::int64_t>(c.before / frame_bytes))
            << "after patch " << i;
        EXPECT_LE(now->frames, static_cast<std::int64_t>(after / frame_bytes))
            << "after patch " << i;
      }
      info = read_sound_info(path);
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
      EXPECT_EQ(info->frames, static_cast<std::int64_t>(after / frame_bytes));
      const Bytes head = *read_file_bytes(path, 0, header);
      const auto final_claims = header_claims(head);
      ASSERT_TRUE(final_claims.has_value());
      EXPECT_EQ(final_claims->data_size, after);
      EXPECT_EQ(final_claims->riff_size, after + header - 8);
      // The promotion touched sizes only: the fmt chunk and its mask are as created.
      if (c.channels > 2) {
        EXPECT_EQ(le_u32(head, 76), c.mask);
      }
    }
  }

  // Once in RF64 form, a later flush touches only the three ds64 sizes.
  RecordingPatcher later;
  ASSERT_TRUE(velarion::io::patch_size_fields(later, 2, 32, 4'294'975'224 + 800, true));
  ASSERT_EQ(later.patches.size(), 3u);
  EXPECT_EQ(later.patches[0].first, 20u);
  EXPECT_EQ(later.patches[1].first, 28u);
  EXPECT_EQ(later.patches[2].first, 36u);
}

// The writer end to end across the boundary, on a sparse file: the header is RF64 after the
// flush, the next flush keeps it so, and finalize writes exactly the header it always has.
TEST(Rf64WriterTest, FlushPastTheBoundaryKeepsTheRf64FormAndFinalizeStaysTheSame) {
  TempDir dir;
  const auto path = dir.file("big.wav");
  constexpr std::uint64_t kFirst = 4'294'967'224;
  constexpr std::uint64_t kSecond = kFirst + 6 * 4 * 100;
  constexpr std::uint32_t kFivePointOne = 0x3F;
  auto writer = AutoRf64Writer::create_f32(path, 6, 96000, kFivePointOne);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  constexpr std::uint64_t kHeader = 104;
  ASSERT_EQ(writer->header_bytes(), kHeader);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kHeader + kSecond)), 0);
  AutoRf64WriterTestPeer::set_data_bytes(*writer, kFirst);
  ASSERT_TRUE(writer->flush().has_value());
  Bytes head = *read_file_bytes(path, 0, kHeader);
  EXPECT_EQ(fourcc_at(head, 0), "RF64");
  EXPECT_EQ(le_u32(head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(fourcc_at(head, 12), "ds64");
  EXPECT_EQ(le_u64(head, 20), kFirst + kHeader - 8);
  EXPECT_EQ(le_u64(head, 28), kFirst);
  EXPECT_EQ(le_u64(head, 36), kFirst / 24);
  EXPECT_EQ(le_u32(head, 44), 0u);
  EXPECT_EQ(le_u32(head, 76), kFivePointOne);  // the mask, where the short header's size sits
  EXPECT_EQ(le_u32(head, 100), 0xFFFFFFFFu);

  AutoRf64WriterTestPeer::set_data_bytes(*writer, kSecond);
  ASSERT_TRUE(writer->flush().has_value());
  head = *read_file_bytes(path, 0, kHeader);
  EXPECT_EQ(le_u64(head, 28), kSecond);
  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, static_cast<std::int64_t>(kSecond / 24));

  auto rf64 = std::move(*writer).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_TRUE(*rf64);
  RecordingSink expected;
  ASSERT_TRUE(velarion::io::write_final_header(expected, 6, 96000, 32, 3, kSecond, 0, kFivePointOne)
                  .has_value());
  EXPECT_EQ(*read_file_bytes(path, 0, kHeader), expected.data);
}

// ---- failures ---------------------------------------------------------------------------

// The file system refuses bytes part-way through an append (here: a file size limit).
TEST(Rf64WriterTest, AFailedWriteKeepsTheWholeFramesThatReachedTheFile) {
  TempDir dir;
  const auto path = dir.file("limited.wav");
  auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  std::vector<float> samples(400);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  {
    // Room for 125 frames and half a sample more.
    FileSizeLimit limit(80 + 1002);
    ASSERT_TRUE(limit.ok());
    auto r = writer->write_interleaved_f32(samples);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "write failed: File too large");
    EXPECT_EQ(writer->data_bytes(), 1000u);
    EXPECT_EQ(fs::file_size(path), 1080u);  // the partial frame is cut off
  }
  // Usable again once there is room: the next append follows the kept frames directly.
  const std::vector<float> more = {-1.0f, -2.0f};
  ASSERT_TRUE(writer->write_interleaved_f32(more).has_value());
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  auto sound = read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  std::vector<float> expected(samples.begin(), samples.begin() + 250);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(sound->samples, expected);
}

TEST(Rf64WriterTest, AFailingSyncFailsTheFlushWithItsText) {
  TempDir dir;
  auto writer = AutoRf64Writer::create_f32(dir.file("sync.wav"), 1, 8000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(writer->write_interleaved_f32(std::vector<float>(8, 0.5f)).has_value());
  AutoRf64WriterTestPeer::set_sync(*writer, velarion::io::failing_sync);
  auto flushed = writer->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error(), "flush failed: Input/output error");
  // The header is not touched before the data it would claim is known to be safe.
  EXPECT_EQ(le_u32(*read_file_bytes(dir.file("sync.wav"), 0, 80), 76), 0u);
}

}  // namespace
