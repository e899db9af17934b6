// Which speaker each device channel feeds, as the device libraries name them; the order and
// speaker mask a take's file gets from those names; and the worker putting every frame into that
// order, so that the file, the meters and the views all see the file's order.
#include "io/channel_layout.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/speaker_position.hpp"
#include "io/worker.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::io {
namespace {

using backend::speaker_position;
using backend::SpeakerPosition;
using testing::TempDir;
using namespace std::chrono_literals;

// ---- names to speaker positions ----

struct NameCase {
  // A device-library channel name and the speaker it should place; nullopt means the name places
  // no speaker.
  const char* name;
  std::optional<SpeakerPosition> position;
};

// Checks spellings from each device library, plus names that must place no speaker.
TEST(SpeakerPosition, EveryDeviceLibrarysSpellingPlacesItsSpeaker) {
  using P = SpeakerPosition;
  // Rear maps to back and Subwoofer to the low-frequency speaker. Names matching no position a
  // file mask can hold (Back Left Center, Front Left Wide, Left LFE), bare numbers and the empty
  // string all give nullopt.
  const NameCase cases[] = {
      // libsoundio (soundio_get_channel_name)
      {"Front Left", P::FrontLeft},
      {"Front Right", P::FrontRight},
      {"Front Center", P::FrontCenter},
      {"LFE", P::LowFrequency},
      {"Back Left", P::BackLeft},
      {"Back Right", P::BackRight},
      {"Front Left Center", P::FrontLeftOfCenter},
      {"Front Right Center", P::FrontRightOfCenter},
      {"Back Center", P::BackCenter},
      {"Side Left", P::SideLeft},
      {"Side Right", P::SideRight},
      {"Top Center", P::TopCenter},
      {"Top Front Left", P::TopFrontLeft},
      {"Top Front Center", P::TopFrontCenter},
      {"Top Front Right", P::TopFrontRight},
      {"Top Back Left", P::TopBackLeft},
      {"Top Back Center", P::TopBackCenter},
      {"Top Back Right", P::TopBackRight},
      // libpulse's words (pa_channel_position_to_pretty_string, 16.1 and older releases)
      {"Rear Left", P::BackLeft},
      {"Rear Right", P::BackRight},
      {"Rear Center", P::BackCenter},
      {"Subwoofer", P::LowFrequency},
      {"Low Frequency Emmiter", P::LowFrequency},
      {"Front Left-of-center", P::FrontLeftOfCenter},
      {"Front Right-of-center", P::FrontRightOfCenter},
      {"Top Rear Left", P::TopBackLeft},
      {"Top Rear Center", P::TopBackCenter},
      {"Top Rear Right", P::TopBackRight},
      // libpulse's short names (pa_channel_position_to_string) and its parser's aliases
      {"front-left", P::FrontLeft},
      {"front-right", P::FrontRight},
      {"front-center", P::FrontCenter},
      {"lfe", P::LowFrequency},
      {"rear-left", P::BackLeft},
      {"rear-right", P::BackRight},
      {"rear-center", P::BackCenter},
      {"front-left-of-center", P::FrontLeftOfCenter},
      {"side-right", P::SideRight},
      {"top-rear-center", P::TopBackCenter},
      {"left", P::FrontLeft},
      {"right", P::FrontRight},
      {"center", P::FrontCenter},
      {"subwoofer", P::LowFrequency},
      // abbreviations, any case
      {"FL", P::FrontLeft},
      {"br", P::BackRight},
      {"TFC", P::TopFrontCenter},
      // no speaker: mono, auxiliary channels, what no file mask can name, nothing at all
      {"Mono", std::nullopt},
      {"mono", std::nullopt},
      {"Aux 0", std::nullopt},
      {"Auxiliary 31", std::nullopt},
      {"aux7", std::nullopt},
      {"(Invalid Channel)", std::nullopt},
      {"Back Left Center", std::nullopt},
      {"Front Left Wide", std::nullopt},
      {"Left LFE", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
  };
  // The name is printed in quotes so a failing empty name is visible.
  for (const NameCase& c : cases) {
    EXPECT_EQ(speaker_position(c.name), c.position) << '"' << c.name << '"';
  }
}

// ---- the file's layout ----

struct LayoutCase {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* label;
  // Channel count of the file. It can be smaller than the number of device names, as in the
  // down-mix case.
  std::uint16_t channels;
  // Names as the device reports them, in the device's order; empty means the device named no
  // channels.
  std::vector<std::string> device_names;
  // Expected speaker mask for the file header; 0 means no speaker is placed.
  std::uint32_t mask;
  // Entry i is the device channel that file channel i takes.
  std::vector<std::uint16_t> device_channel;  // empty: the device's order
  // Channel names in file order, which the meters and views also show.
  std::vector<std::string> file_names;
};

// In the first case, device order Front Left, Front Right, Back Left, Back Right, Front Center,
// LFE becomes {0, 1, 4, 5, 2, 3}: file channel 2 takes device channel 4, Front Center. The layout
// is all or nothing: one unknown or repeated position leaves the device's order with mask 0.
// Stereo is never reordered. A down-mix is named L and R, and unnamed channels are numbered from
// 1.
const LayoutCase kLayouts[] = {
    {"5.1 in PulseAudio's order, named by libsoundio",
     6,
     {"Front Left", "Front Right", "Back Left", "Back Right", "Front Center", "LFE"},
     0x3F,
     {0, 1, 4, 5, 2, 3},
     {"Front Left", "Front Right", "Front Center", "LFE", "Back Left", "Back Right"}},
    {"the same named by libpulse",
     6,
     {"Front Left", "Front Right", "Rear Left", "Rear Right", "Front Center", "Subwoofer"},
     0x3F,
     {0, 1, 4, 5, 2, 3},
     {"Front Left", "Front Right", "Front Center", "Subwoofer", "Rear Left", "Rear Right"}},
    {"the same in libpulse's short names",
     6,
     {"front-left", "front-right", "rear-left", "rear-right", "front-center", "lfe"},
     0x3F,
     {0, 1, 4, 5, 2, 3},
     {"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"}},
    {"the server's default 7.1: rear is back, side is side",
     8,
     {"front-left", "front-right", "rear-left", "rear-right", "front-center", "lfe", "side-left",
      "side-right"},
     0x63F,
     {0, 1, 4, 5, 2, 3, 6, 7},
     {"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right", "side-left",
      "side-right"}},
    {"already in the mask's order",
     4,
     {"Front Left", "Front Right", "Side Left", "Side Right"},
     0x603,
     {0, 1, 2, 3},
     {"Front Left", "Front Right", "Side Left", "Side Right"}},
    {"2.1",
     3,
     {"Front Left", "Front Right", "LFE"},
     0xB,
     {0, 1, 2},
     {"Front Left", "Front Right", "LFE"}},
    {"auxiliary channels keep the device's order",
     4,
     {"Auxiliary 0", "Auxiliary 1", "Auxiliary 2", "Auxiliary 3"},
     0,
     {},
     {"Auxiliary 0", "Auxiliary 1", "Auxiliary 2", "Auxiliary 3"}},
    {"one unknown position places none",
     4,
     {"Front Left", "Front Right", "Front Center", "aux0"},
     0,
     {},
     {"Front Left", "Front Right", "Front Center", "aux0"}},
    {"a repeated position (mono channels as libsoundio names them) places none",
     3,
     {"Front Center", "Front Center", "Front Center"},
     0,
     {},
     {"Front Center", "Front Center", "Front Center"}},
    {"stereo is never reordered and carries no mask",
     2,
     {"Front Right", "Front Left"},
     0,
     {},
     {"Front Right", "Front Left"}},
    {"a down-mix has no names of its own",
     2,
     {"Front Left", "Front Right", "Back Left", "Back Right", "Front Center", "LFE"},
     0,
     {},
     {"L", "R"}},
    {"unnamed channels are numbered", 4, {}, 0, {}, {"1", "2", "3", "4"}},
};

// Each expected layout is compared field by field. Where the expected order is empty, the layout
// must carry no device map at all.
TEST(FileChannelLayout, KnownDistinctPositionsGiveTheMaskAndItsOrderOthersKeepTheDevicesOrder) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.label);
    const ChannelLayout layout = file_channel_layout(c.channels, c.device_names);
    EXPECT_EQ(layout.channel_mask, c.mask);
    EXPECT_EQ(layout.names, c.file_names);
    if (c.device_channel.empty()) {
      EXPECT_TRUE(layout.device_channel.empty());
    } else {
      EXPECT_EQ(layout.device_channel, c.device_channel);
    }
    // Frames move only where the mask's order differs from the device's.
    EXPECT_EQ(layout.reorders(), !std::is_sorted(c.device_channel.begin(), c.device_channel.end()));
  }
}

// Frame f, device channel c holds 10f + c. Each file slot i of frame f takes in[f*6 + order[i]],
// so frame 1's file channel 2 gets device channel 4, which is 14. The output starts at -1 so any
// slot left unwritten would show.
TEST(ReorderFrames, EachFileChannelTakesItsDeviceChannelFrameByFrame) {
  const std::vector<std::uint16_t> order = {0, 1, 4, 5, 2, 3};
  std::vector<float> in;
  for (int f = 0; f < 3; ++f) {
    for (int c = 0; c < 6; ++c) in.push_back(static_cast<float>(10 * f + c));
  }
  std::vector<float> out(in.size(), -1.0F);
  reorder_frames(in, out, order);
  EXPECT_EQ(out,
            (std::vector<float>{0, 1, 4, 5, 2, 3, 10, 11, 14, 15, 12, 13, 20, 21, 24, 25, 22, 23}));
}

// Only a permutation of 0..n-1, of length n, that actually moves a channel counts. Identity, a
// wrong count, a repeat, an out-of-range index and the empty order are all rejected.
TEST(ReorderFrames, OnlyAFullRearrangementOfTheChannelsCounts) {
  const std::vector<std::uint16_t> moved = {0, 1, 4, 5, 2, 3};
  EXPECT_TRUE(rearranges_channels(moved, 6));
  EXPECT_FALSE(rearranges_channels(std::vector<std::uint16_t>{0, 1, 2, 3}, 4));  // as it is
  EXPECT_FALSE(rearranges_channels(moved, 8));                                   // other count
  EXPECT_FALSE(rearranges_channels(std::vector<std::uint16_t>{1, 1, 0}, 3));     // repeated
  EXPECT_FALSE(rearranges_channels(std::vector<std::uint16_t>{0, 3, 1}, 3));     // out of range
  EXPECT_FALSE(rearranges_channels({}, 0));
}

// ---- the worker ----

struct RingParts {
  // The producer and consumer share one ring. The ring is declared first, so it exists when both
  // are built from it. The test thread pushes through the producer, and the consumer is moved into
  // the worker.
  std::shared_ptr<backend::RingState> ring =
      std::make_shared<backend::RingState>(backend::kRingCapacity);
  backend::SampleProducer producer{ring};
  backend::SampleConsumer consumer{ring};
};

// The libsndfile channel map of a file: how an independent reader places its channels.
std::optional<std::vector<int>> sndfile_channel_map(const std::string& path) {
  // Opens the file for reading with libsndfile. The result is nullopt when the file cannot be
  // opened or when libsndfile reports no channel map, as for a mask of 0.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  // One map entry per channel. sf_command takes the buffer size in bytes, hence the multiplication
  // by sizeof(int).
  std::vector<int> map(static_cast<std::size_t>(info.channels));
  const bool known = sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
  sf_close(file);
  if (!known) return std::nullopt;
  return map;
}

// A 5.1 source in PulseAudio's order, each channel at its own constant level: the file holds the
// mask's order with the mask in its header, and the meters and the waveform see that same order.
TEST(WorkerChannelOrder, FileMetersAndHistoryAllHoldTheChannelsInTheFilesOrder) {
  const std::vector<std::string> device_names = {"Front Left", "Front Right",  "Back Left",
                                                 "Back Right", "Front Center", "LFE"};
  const ChannelLayout layout = file_channel_layout(6, device_names);
  // The test would prove nothing about reordering if this layout kept the device's order.
  ASSERT_TRUE(layout.reorders());
  // Device channel c carries (c + 1) / 8.
  const auto level = [](std::size_t device_channel) {
    return static_cast<float>(device_channel + 1) / 8.0F;
  };

  TempDir dir;
  RingParts ring;
  // Meter names are set to the file's order before the worker starts, and the test checks later
  // that they are unchanged.
  WorkerShared shared = make_worker_shared();
  {
    std::lock_guard lock(shared.meters->mutex);
    shared.meters->names = layout.names;
  }
  const std::string path = dir.file("surround.wav");
  // The consumer is moved into the worker, which writes path at 48000 Hz with 6 channels and
  // applies the layout.
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 6, 1024, 256,
                             dsp::WindowKind::Hann, kIdleWait, std::nullopt, layout);
  // Waits until the worker reports its file before any sample is pushed.
  ASSERT_EQ(handle.wait_for_file(), path);
  // A second in 10-ms blocks, about as a source delivers: the worker publishes on the way.
  constexpr std::size_t kBlockFrames = 480;
  // 100 blocks of 480 frames is 48000 frames, one second at 48 kHz.
  constexpr std::size_t kFrames = 100 * kBlockFrames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (std::size_t c = 0; c < 6; ++c) {
      while (!ring.producer.try_push(level(c))) std::this_thread::yield();
    }
    // At each block's end the worker is woken and given 10 ms, so it publishes meters and history
    // during the take, not only at its end.
    if (f % kBlockFrames == kBlockFrames - 1) {
      ring.producer.notify_consumer();
      std::this_thread::sleep_for(10ms);
    }
  }
  // Stopping and then joining yields the worker's result, whose error text is printed on failure.
  handle.request_stop();
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->channels, 6);
  // Every pushed frame must reach the file; none may be lost or repeated.
  ASSERT_EQ(file->frames, static_cast<std::int64_t>(kFrames));
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (std::size_t c = 0; c < 6; ++c) {
      // File channel c must hold the constant level of the device channel mapped to it, in every
      // frame.
      ASSERT_EQ(file->samples[f * 6 + c], level(layout.device_channel[c]))
          << "frame " << f << ", file channel " << c;
    }
  }
  // The first 104 bytes hold the header. At the offsets this writer uses, the format tag must be
  // 0xFFFE (extensible) and the speaker mask 0x3F.
  const auto header = testing::read_file_bytes(path, 0, 104);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(testing::le_u16(*header, 56), 0xFFFEu);
  EXPECT_EQ(testing::le_u32(*header, 76), 0x3Fu);
  // libsndfile, reading independently of the writer, must place the channels as left, right,
  // center, LFE, rear left, rear right.
  EXPECT_EQ(
      sndfile_channel_map(path),
      (std::vector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}));

  {
    // Meters are read under their mutex. A constant level's peak in dB is 20·log10 of that level,
    // within 0.01.
    std::lock_guard lock(shared.meters->mutex);
    EXPECT_EQ(shared.meters->names, layout.names);
    ASSERT_EQ(shared.meters->value.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_NEAR(shared.meters->value[c].peak_db,
                  20.0 * std::log10(level(layout.device_channel[c])), 0.01)
          << layout.names[c];
    }
  }
  // The lock is held to the end of the test while the history is read. The history holds whole
  // interleaved 6-channel frames, so each sample is checked against the level of its file channel.
  std::lock_guard lock(shared.waveform->mutex);
  const std::vector<float>& history = shared.waveform->value;
  ASSERT_FALSE(history.empty());
  ASSERT_EQ(history.size() % 6, 0u);
  for (std::size_t i = 0; i < history.size(); ++i) {
    ASSERT_EQ(history[i], level(layout.device_channel[i % 6])) << "history sample " << i;
  }
}

// Channels with no known speaker go into the file as they come, behind a mask of 0.
TEST(WorkerChannelOrder, AuxiliaryChannelsKeepTheDevicesOrderBehindAMaskOfZero) {
  // No name places a speaker, so the mask is 0 and the device's order is kept.
  const ChannelLayout layout =
      file_channel_layout(4, std::vector<std::string>{"aux0", "aux1", "aux2", "aux3"});
  TempDir dir;
  RingParts ring;
  const std::string path = dir.file("aux.wav");
  auto handle = spawn_worker(std::move(ring.consumer), make_worker_shared(), path, 44100, 4, 1024,
                             256, dsp::WindowKind::Hann, kIdleWait, std::nullopt, layout);
  ASSERT_EQ(handle.wait_for_file(), path);
  // The 4000 samples are pushed without waiting for the worker, so each try_push is expected to
  // find room in the ring.
  for (std::size_t f = 0; f < 1000; ++f) {
    for (std::size_t c = 0; c < 4; ++c) ASSERT_TRUE(ring.producer.try_push(0.1F * (c + 1)));
  }
  ring.producer.notify_consumer();
  handle.request_stop();
  ASSERT_TRUE(std::move(handle).join().has_value());

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->frames, 1000);
  // The first frame keeps the device order, 0.1, 0.2, 0.3, 0.4. Exact comparison works because
  // both sides compute the same float expression.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(file->samples[c], 0.1F * (c + 1));
  const auto header = testing::read_file_bytes(path, 0, 104);
  ASSERT_TRUE(header.has_value());
  // The header is still the extensible format, but with a mask of 0, for which libsndfile reports
  // no channel map.
  EXPECT_EQ(testing::le_u16(*header, 56), 0xFFFEu);
  EXPECT_EQ(testing::le_u32(*header, 76), 0u);
  EXPECT_EQ(sndfile_channel_map(path), std::nullopt);
}

// A split 5.1 take: every segment has the extensible header with the mask and the channels in
// the mask's order, the seams wherever they fall in a batch.
TEST(WorkerChannelOrder, EverySegmentOfASplitTakeKeepsTheMaskAndTheOrder) {
  // This test drives WorkerCore directly on the test thread, with no worker thread and no ring.
  const ChannelLayout layout =
      file_channel_layout(6, std::vector<std::string>{"front-left", "front-right", "rear-left",
                                                      "rear-right", "front-center", "lfe"});
  TempDir dir;
  const std::string base = dir.file("take.wav");
  WorkerShared shared = make_worker_shared();
  // The core records segments in the shared files list. The test adds the first segment itself
  // because it creates the first writer.
  shared.files = std::make_shared<TakeFilesShared>();
  // Segment 1 is written at 8000 Hz, and its header carries the layout's mask.
  auto writer = AutoRf64Writer::create_f32(segment_path(base, 1), 6, 8000, layout.channel_mask);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  shared.files->segments.push_back(SegmentFile{.path = writer->path()});
  const auto start = WorkerCore::Clock::now();
  // The core receives the device map and reorders every frame it writes.
  WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 8000, 6, dsp::WindowKind::Hann),
                  shared, start, layout.device_channel);
  // The single 2500-frame batch is expected to come out as three segments, so the seams fall
  // inside one batch.
  core.split_into_segments(base, 1'000);
  // Device channel c of frame f carries f * 8 + c.
  std::vector<float> batch;
  // Frame f, device channel c carries f·8 + c. Since c < 6 < 8, every value is distinct, and the
  // largest, 2499·8 + 5 = 19997, is exactly representable in a float.
  for (std::uint32_t f = 0; f < 2'500; ++f) {
    for (std::uint32_t c = 0; c < 6; ++c) batch.push_back(static_cast<float>(f * 8 + c));
  }
  ASSERT_TRUE(core.process_batch(batch, start).has_value());
  // Finishing closes the last segment, so all three files can be read.
  ASSERT_TRUE(core.finish().has_value());

  std::vector<SegmentFile> segments;
  {
    std::lock_guard lock(shared.files->mutex);
    // The segment list is copied under its mutex, so it is read after the lock is released.
    segments = shared.files->segments;
  }
  ASSERT_EQ(segments.size(), 3u);
  // A running frame count across segments, so frame numbers continue over each seam.
  std::uint32_t frame = 0;
  for (const SegmentFile& segment : segments) {
    SCOPED_TRACE(segment.path);
    const auto header = testing::read_file_bytes(segment.path, 0, 104);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(testing::le_u16(*header, 56), 0xFFFEu);
    EXPECT_EQ(testing::le_u32(*header, 76), 0x3Fu);
    auto file = testing::read_sound_file(segment.path);
    ASSERT_TRUE(file.has_value()) << file.error();
    for (std::size_t i = 0; i < file->samples.size(); ++i) {
      // Sample i of a segment belongs to frame frame + i/6 and file channel i%6. For example, i =
      // 8 in the first segment is frame 1, file channel 2, which should hold 8 + 4 = 12.
      const std::uint32_t f = frame + static_cast<std::uint32_t>(i / 6);
      ASSERT_EQ(file->samples[i], static_cast<float>(f * 8 + layout.device_channel[i % 6]))
          << "sample " << i;
    }
    frame += static_cast<std::uint32_t>(file->frames);
  }
  // Together the segments hold all 2500 frames, with none lost or repeated at a seam.
  EXPECT_EQ(frame, 2'500u);
}

}  // namespace
}  // namespace velarion::io
