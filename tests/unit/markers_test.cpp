// Markers in finalized files (cue and label chunks read back by libsndfile and ffprobe), the
// label file kept beside a take, and a take split into contiguous segments.
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "io/markers.hpp"
#include "io/take_files.hpp"
#include "io/worker.hpp"
#include "rf64_writer_peer.hpp"
#include "tagged_frames.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::io {
namespace {

namespace fs = std::filesystem;
using testing::fourcc_at;
using testing::le_u32;
using testing::le_u64;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Runs the command through the shell and collects everything it writes to stdout in 4,096-byte
// reads until end of stream. The exit status is dropped, and if popen fails the result is empty,
// the same as a command that printed nothing.
std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// `command -v` prints the tool's path only when the shell can find it, and stderr is discarded, so
// any output at all means the tool is installed.
bool tool_installed(const std::string& name) {
  return !run_command("command -v " + name + " 2>/dev/null").empty();
}

// One cue point as libsndfile reports it: its id (`indx`) and its sample offset.
struct CuePoint {
  std::int32_t id;
  std::uint32_t sample_offset;
};

// The cue points as libsndfile reads them.
std::vector<CuePoint> cues_of(const std::string& path) {
  // libsndfile expects a zeroed SF_INFO when a file is opened for reading. A file that cannot be
  // opened yields no cue points rather than an error.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::uint32_t count = 0;
  std::vector<CuePoint> out;
  // The count is asked for first, so the cue table is read only when there is at least one point.
  if (sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
    SF_CUES cues{};
    if (sf_command(file, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE) {
      // SF_CUES holds a fixed array of 100 points, so the loop never reads past it even if the
      // reported count were larger.
      for (std::uint32_t i = 0; i < cues.cue_count && i < 100; ++i) {
        out.push_back({cues.cue_points[i].indx, cues.cue_points[i].sample_offset});
      }
    }
  }
  sf_close(file);
  return out;
}

// "start_time title" per chapter, as ffprobe lists them.
std::vector<std::string> chapters_of(const std::string& path) {
  // With `csv=p=0`, ffprobe prints one "start_time,title" line per chapter. stderr is merged in,
  // so an ffprobe error shows up as an unexpected line and fails the comparison instead of
  // vanishing.
  const std::string out = run_command(
      "ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of csv=p=0 '" + path +
      "' 2>&1");
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    // When no newline follows, `end` is npos and substr clamps to the end of the string, so an
    // unterminated last line is kept before the loop breaks.
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(MarkerChunks, CuePointsThenTheirLabelsEachPaddedToAnEvenLength) {
  const std::vector<Marker> markers = {{480, "Marker 1"}, {96'000, "Odd"}};
  const std::vector<std::uint8_t> bytes = marker_chunks(markers);
  // 12 bytes of cue header (id, size, point count) plus two 24-byte cue points.
  ASSERT_GE(bytes.size(), 12u + 48u);
  EXPECT_EQ(fourcc_at(bytes, 0), "cue ");
  // The cue size counts the 4-byte point count and 24 bytes per point: 4 + 48 = 52. This is the
  // "cue  : 52" that sndfile-info reports later.
  EXPECT_EQ(le_u32(bytes, 4), 4u + 2 * 24);
  EXPECT_EQ(le_u32(bytes, 8), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t at = 12 + 24 * i;
    // Ids are numbered from 1 in the order the markers are given.
    EXPECT_EQ(le_u32(bytes, at), i + 1);  // id
    EXPECT_EQ(le_u32(bytes, at + 4), markers[i].frame);
    // Each point names the data chunk with zero chunk and block starts, so the frame appears both
    // as the position and as the sample offset.
    EXPECT_EQ(fourcc_at(bytes, at + 8), "data");
    EXPECT_EQ(le_u32(bytes, at + 12), 0u);
    EXPECT_EQ(le_u32(bytes, at + 16), 0u);
    EXPECT_EQ(le_u32(bytes, at + 20), markers[i].frame);
  }
  const std::size_t list = 12 + 48;
  EXPECT_EQ(fourcc_at(bytes, list), "LIST");
  // The LIST size covers everything after its own 8-byte header, so the list runs to the end of
  // the bytes.
  EXPECT_EQ(le_u32(bytes, list + 4), bytes.size() - list - 8);
  EXPECT_EQ(fourcc_at(bytes, list + 8), "adtl");
  // "Marker 1": 4 + 8 + 1 = 13 bytes, padded to 14; "Odd": 4 + 3 + 1 = 8.
  EXPECT_EQ(fourcc_at(bytes, list + 12), "labl");
  // The size counts the id and the text with its NUL but not the pad byte.
  EXPECT_EQ(le_u32(bytes, list + 16), 13u);
  EXPECT_EQ(le_u32(bytes, list + 20), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[list + 24])), "Marker 1");
  // The second label follows the 12 bytes of LIST header and "adtl", the first label's 8-byte
  // header, and its 14 padded bytes.
  const std::size_t second = list + 12 + 8 + 14;
  EXPECT_EQ(fourcc_at(bytes, second), "labl");
  EXPECT_EQ(le_u32(bytes, second + 4), 8u);
  EXPECT_EQ(le_u32(bytes, second + 8), 2u);
  // The last label's 8 bytes are already even, so no pad byte follows it.
  EXPECT_EQ(bytes.size(), second + 8 + 8);
  EXPECT_EQ(bytes.size() % 2, 0u);
  // No markers produce no chunks at all, not an empty cue chunk.
  EXPECT_TRUE(marker_chunks({}).empty());
}

TEST(LabelFile, OneTabSeparatedLinePerMarkerOnDiskAtOnceBesideTheTake) {
  TempDir dir;
  const std::string take = dir.file("take.wav");
  EXPECT_EQ(label_file_path(take), dir.file("take.labels.txt"));
  LabelFile labels(take, 48000);
  // The path stays empty until the first marker, so a take without markers leaves no label file
  // behind.
  EXPECT_TRUE(labels.path().empty());
  EXPECT_FALSE(fs::exists(dir.file("take.labels.txt")));  // no file without a marker

  ASSERT_TRUE(labels.add({96'000, "Marker 1"}).has_value());
  EXPECT_EQ(labels.path(), dir.file("take.labels.txt"));
  // Read while the writer still holds it open: nothing waits in a buffer.
  EXPECT_EQ(testing::read_text_file(labels.path()), "2.000000\t2.000000\tMarker 1\n");
  // The tab and newline in the name become spaces so that each marker stays on one line. 24 /
  // 48,000 = 0.0005 s.
  ASSERT_TRUE(labels.add({24, "with\ttab\nand line"}).has_value());
  EXPECT_EQ(testing::read_text_file(labels.path()),
            "2.000000\t2.000000\tMarker 1\n0.000500\t0.000500\twith tab and line\n");
}

TEST(LabelFile, ATakenNameIsNeverWrittenOver) {
  TempDir dir;
  {
    // Occupies the label file's name before the LabelFile is made.
    std::FILE* f = std::fopen(dir.file("take.labels.txt").c_str(), "w");
    std::fputs("mine\n", f);
    std::fclose(f);
  }
  LabelFile labels(dir.file("take.wav"), 1000);
  ASSERT_TRUE(labels.add({1500, "Marker 1"}).has_value());
  // The next free name takes a "-2" suffix before the extension.
  EXPECT_EQ(labels.path(), dir.file("take.labels-2.txt"));
  EXPECT_EQ(testing::read_text_file(dir.file("take.labels.txt")), "mine\n");
}

// A RIFF take and one past 4 GiB (a sparse file the writer is told it filled) finalized with two
// markers: the header counts the chunks after the data, and readers nobody here wrote find
// them at their frames.
struct FinalizeCase {
  // Audio bytes the writer is told it has written. The file is made this large without writing
  // them.
  std::uint64_t data_bytes;
  // Whether finalizing is expected to choose the RF64 form.
  bool rf64;
};

class MarkersInFinalizedFile : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(MarkersInFinalizedFile, CueChunkAndLabelsFollowTheDataAndReadersFindThem) {
  const FinalizeCase c = GetParam();
  TempDir dir;
  const std::string path = dir.file("marked.wav");
  // Stereo float, so 8 bytes a frame, with an 80-byte header ahead of the data.
  auto writer = AutoRf64Writer::create_f32(path, 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Extends the file to header plus data as a sparse file, so the 4 GiB case writes no audio.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(80 + c.data_bytes)), 0);
  AutoRf64WriterTestPeer::set_data_bytes(*writer, c.data_bytes);
  const std::vector<Marker> markers = {{96'000, "Marker 1"}, {192'000, "Source lost (7.2 s)"}};
  const std::vector<std::uint8_t> chunks = marker_chunks(markers);

  // Appends the chunks after the data and reports whether the file ended up as RF64.
  auto rf64 = std::move(*writer).finalize_with_chunks(chunks);
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_EQ(*rf64, c.rf64);
  // Both cases have an even data size, so nothing is padded between the data and the chunks.
  EXPECT_EQ(fs::file_size(path), 80 + c.data_bytes + chunks.size());
  auto head = testing::read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  if (c.rf64) {
    EXPECT_EQ(fourcc_at(*head, 0), "RF64");
    // The RIFF size is the file size less 8: 80 + data + chunks − 8.
    EXPECT_EQ(le_u64(*head, 20), c.data_bytes + 72 + chunks.size());  // RIFF size
    EXPECT_EQ(le_u64(*head, 28), c.data_bytes);                       // data size
    EXPECT_EQ(le_u64(*head, 36), c.data_bytes / 8);                   // frames
  } else {
    EXPECT_EQ(fourcc_at(*head, 0), "RIFF");
    // In plain RIFF form the 32-bit sizes sit at offset 4 (RIFF) and offset 76 (the data chunk
    // header at 72).
    EXPECT_EQ(le_u32(*head, 4), c.data_bytes + 72 + chunks.size());
    EXPECT_EQ(le_u32(*head, 76), c.data_bytes);
  }
  auto tail = testing::read_file_bytes(path, 80 + c.data_bytes);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, chunks);

  auto info = testing::read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  // 8 bytes a frame, so 1,920,000 bytes make 240,000 frames in the RIFF case.
  EXPECT_EQ(info->frames, static_cast<std::int64_t>(c.data_bytes / 8));
  // libsndfile's RF64 reader walks past the cue chunk without reading its points (its RIFF
  // reader reads them); sndfile-info names the chunk and the labels in both forms.
  if (!c.rf64) {
    const auto cues = cues_of(path);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].id, 1);
    EXPECT_EQ(cues[0].sample_offset, 96'000u);
    EXPECT_EQ(cues[1].id, 2);
    EXPECT_EQ(cues[1].sample_offset, 192'000u);
  }
  if (tool_installed("sndfile-info")) {
    const std::string listing = run_command("sndfile-info '" + path + "' 2>&1");
    EXPECT_THAT(listing, ::testing::HasSubstr("cue  : 52"));
    EXPECT_THAT(listing, ::testing::HasSubstr("labl : 1 : Marker 1"));
    EXPECT_THAT(listing, ::testing::HasSubstr("labl : 2 : Source lost (7.2 s)"));
    if (!c.rf64) {
      EXPECT_THAT(listing, ::testing::HasSubstr("Cue ID :  1  Pos : 96000"));
      EXPECT_THAT(listing, ::testing::HasSubstr("Cue ID :  2  Pos : 192000"));
    }
  }
  // The skip comes last, so every check above still runs on a machine without ffprobe.
  if (!tool_installed("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  // 96,000 and 192,000 frames at 48 kHz put the chapters at 2 s and 4 s.
  EXPECT_THAT(chapters_of(path),
              ::testing::ElementsAre("2.000000,Marker 1", "4.000000,Source lost (7.2 s)"));
}

INSTANTIATE_TEST_SUITE_P(Forms, MarkersInFinalizedFile,
                         ::testing::Values(FinalizeCase{48'000 * 8 * 5, false},
                                           FinalizeCase{4'294'967'224, true}));

TEST(Segments, NamesAndLengths) {
  // The segment number is padded to three digits and inserted before the extension. Wider numbers
  // are kept whole, and a name without an extension gets it at the end.
  EXPECT_EQ(segment_path("take.wav", 1), "take-001.wav");
  EXPECT_EQ(segment_path("/a/b/take-2.wav", 12), "/a/b/take-2-012.wav");
  EXPECT_EQ(segment_path("x", 1000), "x-1000");
  using K = SplitEvery::Kind;
  // Off means no splitting, whatever the amount.
  EXPECT_EQ(segment_frames({K::Off, 10}, 48000, 2), 0u);
  EXPECT_EQ(segment_frames({K::Milliseconds, 900'000}, 48000, 2), 900u * 48000);
  // 2.5 s × 44,100 = 110,250 frames.
  EXPECT_EQ(segment_frames({K::Milliseconds, 2'500}, 44100, 2), 110'250u);
  // A size counts the header: 2 GiB of stereo float holds (2^31 - 80) / 8 frames.
  EXPECT_EQ(segment_frames({K::Bytes, 2ULL << 30}, 48000, 2), ((2ULL << 30) - 80) / 8);
  // Mono float takes 4 bytes a frame: (500,000,000 − 80) / 4 = 124,999,980 frames.
  EXPECT_EQ(segment_frames({K::Bytes, 500'000'000}, 44100, 1), (500'000'000u - 80) / 4);
  // A size smaller than the header still yields one frame, never zero.
  EXPECT_EQ(segment_frames({K::Bytes, 10}, 48000, 2), 1u);
}

// A WorkerCore splitting every kSegment frames, fed tagged frames in batches that do not line up
// with the seams.
class SplitTake : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRate = 8000;
  static constexpr std::uint16_t kChannels = 2;
  static constexpr std::uint64_t kSegment = 10'007;  // odd, so no batch ends on a seam by luck

  // The first segment's writer is created and listed in the shared segments before the core
  // exists. split_into_segments is called after construction, and the later counts include that
  // first file.
  WorkerCore& make_core() {
    shared.files = std::make_shared<TakeFilesShared>();
    auto writer = AutoRf64Writer::create_f32(segment_path(base, 1), kChannels, kRate);
    EXPECT_TRUE(writer.has_value());
    shared.files->segments.push_back(SegmentFile{.path = writer->path()});
    core_.emplace(std::move(*writer),
                  dsp::StftEngine(1024, 256, kRate, kChannels, dsp::WindowKind::Hann), shared,
                  start);
    core_->split_into_segments(base, kSegment);
    return *core_;
  }
  // Interleaved samples that encode their frame and channel, so the joined segments can be checked
  // for gaps, repeats and reordering.
  std::vector<float> tagged(std::uint64_t first, std::uint64_t frames) const {
    std::vector<float> out;
    for (std::uint64_t f = first; f < first + frames; ++f) {
      for (std::uint32_t c = 0; c < kChannels; ++c) {
        out.push_back(velarion::testing::tagged_sample(f, c, kChannels));
      }
    }
    return out;
  }
  std::vector<SegmentFile> segments() {
    // Copies the list under the shared mutex so the checks read a consistent snapshot.
    std::lock_guard lock(shared.files->mutex);
    return shared.files->segments;
  }

  TempDir dir;
  // Declared after `dir`, so `dir` is initialised first and can name the file.
  std::string base = dir.file("take.wav");
  WorkerShared shared = make_worker_shared();
  Clock::time_point start = Clock::now();
  // Empty until make_core builds the core.
  std::optional<WorkerCore> core_;
};

TEST_F(SplitTake, SegmentsAreContiguousAndEachIsFinalizedWhenTheNextBegins) {
  WorkerCore& core = make_core();
  // 25,000 = 2 × 10,007 + 4,986.
  const std::uint64_t total = 25'000;  // two full segments and part of a third
  std::uint64_t fed = 0;
  auto now = start;
  // The batches sum to 25,000. Running totals of 10,778 and 20,778 cross the seams at 10,007 and
  // 20,014 in the middle of a batch.
  for (const std::uint64_t batch : {3'001ULL, 7'777ULL, 1ULL, 9'999ULL, 4'222ULL}) {
    ASSERT_TRUE(core.process_batch(tagged(fed, batch), now).has_value());
    fed += batch;
    now += std::chrono::milliseconds(5);
    // Every segment but the last is finished and whole as soon as the next exists.
    const auto files = segments();
    // The expected count is fed / kSegment rounded up. After 10,778 frames that gives 2 files.
    ASSERT_EQ(files.size(), fed / kSegment + (fed % kSegment == 0 ? 0 : 1));
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
      EXPECT_TRUE(files[i].finalized);
      auto info = velarion::testing::read_sound_info(files[i].path);
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->frames, static_cast<std::int64_t>(kSegment));
    }
  }
  ASSERT_EQ(fed, total);
  // finish finalizes the last, partial segment.
  ASSERT_TRUE(core.finish().has_value());

  const auto files = segments();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, dir.file("take-001.wav"));
  EXPECT_EQ(files[1].path, dir.file("take-002.wav"));
  EXPECT_EQ(files[2].path, dir.file("take-003.wav"));
  std::vector<float> joined;
  std::vector<std::int64_t> lengths;
  for (const SegmentFile& file : files) {
    EXPECT_TRUE(file.finalized);
    auto sound = velarion::testing::read_sound_file(file.path);
    ASSERT_TRUE(sound.has_value()) << sound.error();
    lengths.push_back(sound->frames);
    joined.insert(joined.end(), sound->samples.begin(), sound->samples.end());
  }
  EXPECT_THAT(lengths, ::testing::ElementsAre(10'007, 10'007, 25'000 - 2 * 10'007));
  const auto report = velarion::testing::check_tagged_frames(joined, kChannels);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.frames, total);
  EXPECT_EQ(report.missing_frames, 0u);
  EXPECT_EQ(joined.front(), 0.0F);
}

TEST_F(SplitTake, ATakeEndingOnASeamLeavesNoEmptySegment) {
  WorkerCore& core = make_core();
  // Exactly one segment's worth of frames, so the take ends right on the first seam.
  ASSERT_TRUE(core.process_batch(tagged(0, kSegment), start).has_value());
  ASSERT_TRUE(core.finish().has_value());
  ASSERT_EQ(segments().size(), 1u);
}

TEST_F(SplitTake, EachMarkerGoesIntoItsSegmentAtItsTimeThere) {
  WorkerCore& core = make_core();
  // One before the first seam, one on the second seam, one in the third segment, asked for
  // while the first segment is still being written.
  ASSERT_TRUE(core.process_batch(tagged(0, 5'000), start).has_value());
  // An empty name makes the marker numbered, becoming "Marker 1" below. Frame 1,000 / 8,000 Hz =
  // 0.125 s in the first file.
  request_marker(*shared.files, "", 1'000);
  // Frame 20,014 is the first frame of the third segment, so it lands there at offset 0, not at
  // the end of the second.
  request_marker(*shared.files, "Seam", 2 * kSegment);
  request_marker(*shared.files, "", 2 * kSegment + 800);
  // Placed with nothing waiting in the ring and no delay, so each marker keeps the frame it was
  // given.
  core.take_marker_requests(0, start);
  std::uint64_t fed = 5'000;
  // Five batches of 4,000 frames take the total from 5,000 to 25,000.
  while (fed < 25'000) {
    ASSERT_TRUE(core.process_batch(tagged(fed, 4'000), start).has_value());
    fed += 4'000;
  }
  ASSERT_TRUE(core.finish().has_value());

  const auto files = segments();
  ASSERT_EQ(files.size(), 3u);
  const auto first = cues_of(files[0].path);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sample_offset, 1'000u);
  EXPECT_TRUE(cues_of(files[1].path).empty());
  const auto third = cues_of(files[2].path);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].sample_offset, 0u);
  EXPECT_EQ(third[1].sample_offset, 800u);
  EXPECT_EQ(velarion::testing::read_text_file(files[0].label_path),
            "0.125000\t0.125000\tMarker 1\n");
  // A segment without markers gets no label file, so its label path stays empty.
  EXPECT_EQ(files[1].label_path, "");
  EXPECT_EQ(velarion::testing::read_text_file(files[2].label_path),
            "0.000000\t0.000000\tSeam\n0.100000\t0.100000\tMarker 2\n");
  std::lock_guard lock(shared.files->mutex);
  ASSERT_EQ(shared.files->markers.size(), 3u);
  // Segment indices count from 0. Seconds are measured from the start of the take: 20,814 / 8,000
  // = 2.60175 s.
  EXPECT_EQ(shared.files->markers[2].segment, 2u);
  EXPECT_DOUBLE_EQ(shared.files->markers[2].seconds, (2.0 * kSegment + 800) / kRate);
}

// A marker asked for "now" stands at the frames written plus those waiting in the ring, less
// what the source delivered between the request and the worker's look at it.
TEST(MarkerTiming, CountsTheRingAndTakesOffTheTimeSinceTheRequest) {
  TempDir dir;
  WorkerShared shared = make_worker_shared();
  shared.files = std::make_shared<TakeFilesShared>();
  auto writer = AutoRf64Writer::create_f32(dir.file("t.wav"), 1, 48000);
  ASSERT_TRUE(writer.has_value());
  const auto start = Clock::now();
  WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 48000, 1, dsp::WindowKind::Hann),
                  shared, start);
  // 96,000 mono frames written, which is 2 s at 48 kHz.
  ASSERT_TRUE(core.process_batch(std::vector<float>(96'000, 0.1F), start).has_value());
  // No frame is given, so the marker stands for "now" and carries its request time.
  request_marker(*shared.files);
  Clock::time_point made_at;
  {
    std::lock_guard lock(shared.files->mutex);
    // The request time is read under the mutex, so the delay passed next is exact.
    made_at = shared.files->requests.at(0).made_at;
  }
  // 9,600 frames in the ring; 50 ms (2,400 frames) passed since the request.
  core.take_marker_requests(9'600, made_at + std::chrono::milliseconds(50));
  request_marker(*shared.files);  // a second one, looked at without delay
  {
    std::lock_guard lock(shared.files->mutex);
    // The first request has been taken, so index 0 is now the second one.
    made_at = shared.files->requests.at(0).made_at;
  }
  // With an empty ring and no delay the marker lands exactly at the 96,000 frames written.
  core.take_marker_requests(0, made_at);
  ASSERT_TRUE(core.finish().has_value());
  std::lock_guard lock(shared.files->mutex);
  ASSERT_EQ(shared.files->markers.size(), 2u);
  EXPECT_EQ(shared.files->markers[0].name, "Marker 1");
  EXPECT_EQ(shared.files->markers[0].take_frame, 96'000u + 9'600 - 2'400);
  EXPECT_EQ(shared.files->markers[1].name, "Marker 2");
  EXPECT_EQ(shared.files->markers[1].take_frame, 96'000u);
}

// Through the worker thread: a marker asked for just before the stop is still placed, and a
// split take's first file is the first free numbered name's first segment.
TEST(SplitWorker, MarkersBeforeStopArePlacedAndTakenNamesAreLeftAlone) {
  TempDir dir;
  {
    // Occupies take-001.wav, so the worker must move to the next free numbered name.
    std::FILE* f = std::fopen(dir.file("take-001.wav").c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
  }
  auto [producer, consumer] = backend::make_sample_ring(1 << 16);
  WorkerShared shared = make_worker_shared();
  shared.files = std::make_shared<TakeFilesShared>();
  // 1,000 ms at the 1,000 Hz rate passed below is 1,000 frames a segment.
  shared.split = {SplitEvery::Kind::Milliseconds, 1'000};
  auto handle = spawn_worker(std::move(consumer), shared, dir.file("take.wav"), 1000, 1, 256, 64,
                             dsp::WindowKind::Hann);
  // Because take-001.wav is taken, the take becomes "take-2", starting at its first segment.
  ASSERT_EQ(handle.wait_for_file(), dir.file("take-2-001.wav"));
  std::vector<float> samples(2'500);
  // A ramp, so each sample's value is its frame number.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  std::size_t pushed = 0;
  while (pushed < samples.size()) {
    // push_some may take fewer samples than offered when the ring is full. The loop keeps pushing,
    // waking the consumer each time so it drains.
    pushed += producer.push_some(std::span(samples).subspan(pushed));
    producer.notify_consumer();
  }
  // Frame 1,500 lies in the second 1,000-frame segment, at offset 500.
  handle.request_marker("", 1'500);
  // The stop follows the marker request at once. The marker is still expected in the result.
  handle.request_stop();
  const WorkerResult result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(velarion::testing::read_text_file(dir.file("take-001.wav")), "old");
  std::lock_guard lock(shared.files->mutex);
  // 2,500 frames at 1,000 a segment make three files, the last holding 500.
  ASSERT_EQ(shared.files->segments.size(), 3u);
  EXPECT_EQ(shared.files->segments[2].path, dir.file("take-2-003.wav"));
  ASSERT_EQ(shared.files->markers.size(), 1u);
  // Index 1 is the second segment, take-2-002.wav.
  EXPECT_EQ(shared.files->markers[0].segment, 1u);
  EXPECT_EQ(cues_of(dir.file("take-2-002.wav")).at(0).sample_offset, 500u);
}

}  // namespace
}  // namespace velarion::io
