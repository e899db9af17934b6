// The shared audio types, the sample ring and the capture-callback contract.

#include "backend/backend.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

namespace velarion::backend {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Passed as the conversion for float blocks, so each pushed sample is the block's own value and
// the tests can compare them exactly.
float identity(float x) {
  return x;
}

// One block of mono frames through the contract, as a device backend runs it (peak not
// clamped).
void run_block(std::span<const float> block, SampleProducer& producer, AudioStats& stats,
               bool clamp_peak = false, std::uint32_t channels = 1) {
  // The stats' shared cells are passed by reference, so the peak and the drop count land in the
  // AudioStats that the test reads afterwards.
  process_capture_block<float>(block, channels, identity, producer, *stats.peak_milli,
                               *stats.dropped_samples, *stats.clipped_samples, clamp_peak);
}

// Pops until try_pop fails and returns the samples in the order the consumer received them. An
// empty ring gives an empty vector.
std::vector<float> drain(SampleConsumer& consumer) {
  std::vector<float> out;
  float x = 0.0F;
  while (consumer.try_pop(x)) out.push_back(x);
  return out;
}

// One row of the peak table. It holds the block fed in, whether the peak is clamped to full scale,
// and the peak the stats must hold in thousandths.
struct PeakCase {
  const char* label;
  std::vector<float> block;
  bool clamp_peak;
  std::uint32_t expected_peak_milli;
};

// Lets gtest print a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const PeakCase& c, std::ostream* out) {
  *out << c.label;
}

class CaptureBlockPeakTest : public ::testing::TestWithParam<PeakCase> {};

TEST_P(CaptureBlockPeakTest, StoresTheEncodedBlockPeakAndPushesEverySample) {
  const PeakCase& c = GetParam();
  // A ring of 1024 is larger than any block in the table, so no row drops a sample and
  // dropped_samples must stay 0.
  auto [producer, consumer] = make_sample_ring(1024);
  AudioStats stats;
  stats.peak_milli->store(777);  // every block overwrites the previous peak
  run_block(c.block, producer, stats, c.clamp_peak);

  EXPECT_EQ(stats.peak_milli->load(), c.expected_peak_milli);
  EXPECT_EQ(stats.dropped_samples->load(), 0U);
  const std::vector<float> pushed = drain(consumer);
  ASSERT_EQ(pushed.size(), c.block.size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    // NaN never equals itself, so NaN samples are checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.block[i])) {
      EXPECT_TRUE(std::isnan(pushed[i])) << "sample " << i;
    } else {
      EXPECT_EQ(pushed[i], c.block[i]) << "sample " << i;
    }
  }
}

// Each label becomes the test name. BeyondFullScaleUnclamped stores 1.5 as 1500, while the clamped
// row caps the same block at 1000. Empty and AllNaN store 0 over the earlier 777, which shows that
// a block without a real peak still overwrites the old one.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CaptureBlockPeakTest,
    ::testing::Values(PeakCase{"QuarterScale", {0.1F, -0.25F, 0.2F, 0.0F}, false, 250},
                      PeakCase{"NegativeFullScale", {0.5F, -1.0F, 0.25F}, false, 1000},
                      PeakCase{"Empty", {}, false, 0},
                      PeakCase{"BeyondFullScaleUnclamped", {0.5F, 1.5F, -0.75F}, false, 1500},
                      PeakCase{"BeyondFullScaleClamped", {0.5F, 1.5F, -0.75F}, true, 1000},
                      PeakCase{"AllNaN", {kNaN, kNaN, kNaN}, false, 0},
                      PeakCase{"NaNNeverReplacesThePeak", {kNaN, 0.5F, kNaN, -0.125F}, false, 500},
                      PeakCase{"NaNFirstThenValue", {kNaN, -0.75F}, false, 750},
                      PeakCase{"Silence", {0.0F, -0.0F, 0.0F}, false, 0}),
    [](const ::testing::TestParamInfo<PeakCase>& info) { return std::string(info.param.label); });

// A float peak and the milli value encode_peak_milli must return for it.
struct EncodeCase {
  float peak;
  std::uint32_t expected;
};

void PrintTo(const EncodeCase& c, std::ostream* out) {
  *out << "peak " << c.peak << " encodes as " << c.expected;
}

// "Of0_25Is250", "OfMinusinfIs0": the peak as written, with what a test name cannot hold spelt
// out.
std::string encode_case_name(const ::testing::TestParamInfo<EncodeCase>& info) {
  // Streams the float with default formatting. A '-' becomes Minus and a '.' becomes an
  // underscore, and other characters that are not letters or digits, such as the '+' of an
  // exponent, are dropped. For example, 1.0e9F prints as 1e+09 and gives the name
  // Of1e09Is4294967295.
  std::ostringstream peak;
  peak << info.param.peak;
  std::string name = "Of";
  for (const char c : peak.str()) {
    if (c == '-') {
      name += "Minus";
    } else if (c == '.') {
      name += '_';
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    }
  }
  return name + "Is" + std::to_string(info.param.expected);
}

class EncodePeakMilliTest : public ::testing::TestWithParam<EncodeCase> {};

// Negative values, -inf and NaN all encode to 0. 4194304 × 1000 = 4194304000 still fits below
// 2^32, while 4294968 × 1000 is past 4294967295 and saturates, as do 1e9 and inf.
TEST_P(EncodePeakMilliTest, RoundsHalfAwayFromZeroAndSaturates) {
  // The peak is streamed after the check, so a failure shows the input as well as the mismatch.
  EXPECT_EQ(encode_peak_milli(GetParam().peak), GetParam().expected) << GetParam().peak;
}

// The halves are chosen so that 1000 × peak comes out exactly x.5 in float arithmetic (0.0005F
// and 0.0025F round to 0.5 and 2.5 there); rounding to even would give 62, 312, 0 and 2.
INSTANTIATE_TEST_SUITE_P(Values, EncodePeakMilliTest,
                         ::testing::Values(EncodeCase{0.0F, 0}, EncodeCase{0.25F, 250},
                                           EncodeCase{1.0F, 1000}, EncodeCase{1.5F, 1500},
                                           EncodeCase{0.0625F, 63}, EncodeCase{0.1875F, 188},
                                           EncodeCase{0.3125F, 313}, EncodeCase{0.0005F, 1},
                                           EncodeCase{0.0025F, 3}, EncodeCase{0.00049F, 0},
                                           EncodeCase{-0.5F, 0}, EncodeCase{-kInf, 0},
                                           EncodeCase{kNaN, 0}, EncodeCase{4194304.0F, 4194304000U},
                                           EncodeCase{4294968.0F, kU32Max},
                                           EncodeCase{1.0e9F, kU32Max}, EncodeCase{kInf, kU32Max}),
                         encode_case_name);

// The 64-slot ring is filled first, so every push of the 512-sample block fails. The drop count
// grows from 7 to 519, yet the peak still comes from the -0.75 at index 300. So the peak is taken
// over the whole block, not only over what got in.
TEST(CaptureBlockTest, FullRingDropsTheWholeBlockButStillStoresItsPeak) {
  auto [producer, consumer] = make_sample_ring(64);
  std::size_t stored = 0;
  while (producer.try_push(0.125F)) ++stored;
  ASSERT_EQ(stored, 64U);

  AudioStats stats;
  stats.dropped_samples->store(7);
  std::vector<float> block(512, 0.25F);
  block[300] = -0.75F;
  run_block(block, producer, stats);

  EXPECT_EQ(stats.dropped_samples->load(), 7U + 512U);
  EXPECT_EQ(stats.peak_milli->load(), 750U);
  const std::vector<float> kept = drain(consumer);
  EXPECT_EQ(kept, std::vector<float>(64, 0.125F));  // nothing of the block got in
}

// Twelve samples, 0.00 to 0.11, go into 8 slots. 0.00 to 0.07 are kept in order, 0.08 to 0.11 are
// the 4 drops, and the peak of 110 comes from the last, dropped sample.
TEST(CaptureBlockTest, ARingThatFillsMidBlockKeepsTheFirstSamplesInOrderAndCountsTheRest) {
  auto [producer, consumer] = make_sample_ring(8);
  AudioStats stats;
  std::vector<float> block;
  for (int i = 0; i < 12; ++i) block.push_back(static_cast<float>(i) / 100.0F);
  run_block(block, producer, stats);

  EXPECT_EQ(stats.dropped_samples->load(), 4U);
  EXPECT_EQ(stats.peak_milli->load(), 110U);  // the dropped 0.11 still counts
  EXPECT_EQ(drain(consumer), std::vector<float>(block.begin(), block.begin() + 8));
}

// A ring with room for an odd number of samples: a stereo frame either goes in whole or not at
// all, so what the consumer sees stays left, right, left, right.
TEST(CaptureBlockTest, AFrameThatDoesNotFitIsDroppedWhole) {
  struct Case {
    const char* label;
    std::size_t capacity;
    std::uint32_t channels;
    std::size_t prefill;  // samples already waiting in the ring
    std::vector<float> block;
    std::vector<float> kept;  // of the block
    std::uint64_t dropped;
  };
  // Example row: capacity 7 with 4 slots prefilled leaves 3 free. The first stereo frame takes 2
  // of them, and the second frame needs 2 with only 1 free. So it and the third frame are dropped,
  // which is 4 samples.
  const std::vector<Case> cases = {
      {"three free, stereo: one frame", 7, 2, 4, {1, -1, 2, -2, 3, -3}, {1, -1}, 4},
      {"one free, stereo: nothing", 5, 2, 4, {1, -1}, {}, 2},
      {"five free, three channels: one frame", 5, 3, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3}, 3},
      {"mono takes every sample that fits", 5, 1, 2, {1, 2, 3, 4}, {1, 2, 3}, 1},
      {"a partial frame at the end never goes in", 16, 2, 0, {1, -1, 2}, {1, -1}, 1},
      {"zero channels count as mono", 4, 0, 0, {1, 2}, {1, 2}, 0},
  };
  // Each row gets a fresh ring, and SCOPED_TRACE puts its label on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [producer, consumer] = make_sample_ring(c.capacity);
    for (std::size_t i = 0; i < c.prefill; ++i) ASSERT_TRUE(producer.try_push(100.0F));
    AudioStats stats;
    run_block(c.block, producer, stats, false, c.channels);
    // The consumer first sees the prefilled 100s, then the part of the block that fitted.
    std::vector<float> expected(c.prefill, 100.0F);
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(drain(consumer), expected);
    EXPECT_EQ(stats.dropped_samples->load(), c.dropped);
  }
}

// Room that the consumer makes while a block is being pushed is used by the next whole frame.
TEST(CaptureBlockTest, RoomMadeDuringTheBlockTakesTheNextWholeFrame) {
  // Capacity 4, with 8 samples arriving as 4 stereo frames. Frames (0,1) and (2,3) fill the ring,
  // and the consumer pops 0 and 1 during the second frame. Frame (4,5) then fits in the freed
  // room, leaving 2,3,4,5, and frame (6,7) is dropped.
  auto [producer, consumer] = make_sample_ring(4);
  AudioStats stats;
  std::vector<float> popped;
  std::uint64_t index = 0;
  process_capture_samples(
      8, 2,
      [&](std::uint64_t i) {
        // While the second frame is being pushed, the consumer takes the first one.
        if (i == 3) {
          float x = 0.0F;
          while (popped.size() < 2 && consumer.try_pop(x)) popped.push_back(x);
        }
        index = i;
        return static_cast<float>(i);
      },
      producer, *stats.peak_milli, *stats.dropped_samples, false);
  // The generator is still called for the dropped last frame, up to index 7, because every sample
  // is produced whether or not it is kept.
  EXPECT_EQ(index, 7U);
  EXPECT_EQ(popped, (std::vector<float>{0, 1}));
  EXPECT_EQ(drain(consumer), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(stats.dropped_samples->load(), 2U);  // the fourth frame found no room
}

// Dividing by 1000 maps -400 to -0.4, so the stored peak of 400 is measured on the converted
// values, not the raw ones. The four samples go in as two stereo frames in their original order.
TEST(CaptureBlockTest, ConvertsEachRawSampleInBlockOrder) {
  auto [producer, consumer] = make_sample_ring(16);
  AudioStats stats;
  const std::vector<std::int16_t> raw = {100, -200, 300, -400};
  process_capture_block<std::int16_t>(
      std::span<const std::int16_t>(raw), 2, [](std::int16_t s) { return s / 1000.0F; }, producer,
      *stats.peak_milli, *stats.dropped_samples, *stats.clipped_samples);
  EXPECT_EQ(drain(consumer), (std::vector<float>{0.1F, -0.2F, 0.3F, -0.4F}));
  EXPECT_EQ(stats.peak_milli->load(), 400U);
}

// A freshly made handle starts with zero counts and running set to false.
TEST(AudioStatsTest, StartsAtZeroAndNotRunning) {
  const AudioStats stats;
  EXPECT_EQ(stats.peak_milli->load(), 0U);
  EXPECT_EQ(stats.dropped_samples->load(), 0U);
  EXPECT_FALSE(stats.running->load());
}

// Copying an AudioStats copies its pointers to the cells. So writes made through the copy, whether
// relaxed or release, are seen through the original.
TEST(AudioStatsTest, ACopySharesAllThreeCells) {
  AudioStats original;
  AudioStats copy = original;
  copy.peak_milli->store(321, std::memory_order_relaxed);
  copy.dropped_samples->fetch_add(5, std::memory_order_relaxed);
  copy.running->store(true, std::memory_order_release);
  EXPECT_EQ(original.peak_milli->load(), 321U);
  EXPECT_EQ(original.dropped_samples->load(), 5U);
  EXPECT_TRUE(original.running->load(std::memory_order_acquire));

  // A separately made handle has cells of its own.
  const AudioStats other;
  EXPECT_EQ(other.peak_milli->load(), 0U);
  // The two handles hold distinct cell addresses, so handles that are not copies never share
  // counts.
  EXPECT_NE(other.peak_milli.get(), original.peak_milli.get());
}

// The copy still reads 42 after the first handle is destroyed, so the cell stays alive as long as
// some handle refers to it.
TEST(AudioStatsTest, ACellOutlivesTheFirstHandle) {
  auto original = std::make_unique<AudioStats>();
  const AudioStats copy = *original;
  original->dropped_samples->store(42);
  original.reset();
  EXPECT_EQ(copy.dropped_samples->load(), 42U);
}

TEST(AudioSampleFormatTest, IsOrderedF32ThenI16ThenU16) {
  // A size of 1 means the enum takes one byte, and the checks below fix the numeric value of each
  // format.
  static_assert(sizeof(AudioSampleFormat) == 1);
  static_assert(AudioSampleFormat::F32 < AudioSampleFormat::I16);
  static_assert(AudioSampleFormat::I16 < AudioSampleFormat::U16);
  EXPECT_EQ(static_cast<int>(AudioSampleFormat::F32), 0);
  EXPECT_EQ(static_cast<int>(AudioSampleFormat::I16), 1);
  EXPECT_EQ(static_cast<int>(AudioSampleFormat::U16), 2);
}

// The bound stored <= kRingCapacity allows at most one push past capacity. So a ring that wrongly
// accepted more would end the loop with a failing count instead of filling memory without end.
TEST(SampleRingTest, HoldsExactly1048576Samples) {
  EXPECT_EQ(kRingCapacity, 1'048'576U);
  auto [producer, consumer] = make_sample_ring();
  std::size_t stored = 0;
  while (stored <= kRingCapacity && producer.try_push(static_cast<float>(stored))) ++stored;
  EXPECT_EQ(stored, kRingCapacity);

  // Popping one makes room for exactly one more, and order is kept.
  float first = -1.0F;
  ASSERT_TRUE(consumer.try_pop(first));
  EXPECT_EQ(first, 0.0F);
  EXPECT_TRUE(producer.try_push(1.0e7F));
  EXPECT_FALSE(producer.try_push(1.0e7F));
}

TEST(SampleRingTest, HalvesAreMoveOnlyAndStillConnectedAfterAMove) {
  // The halves cannot be copied, and a move cannot throw.
  static_assert(!std::is_copy_constructible_v<SampleProducer>);
  static_assert(!std::is_copy_assignable_v<SampleProducer>);
  static_assert(!std::is_copy_constructible_v<SampleConsumer>);
  static_assert(!std::is_copy_assignable_v<SampleConsumer>);
  static_assert(std::is_nothrow_move_constructible_v<SampleProducer>);
  static_assert(std::is_nothrow_move_constructible_v<SampleConsumer>);

  auto [producer, consumer] = make_sample_ring(4);
  SampleProducer moved_producer = std::move(producer);
  SampleConsumer moved_consumer = std::move(consumer);
  // The moved-to halves still convert to true and pass a sample between them, so a move keeps the
  // link to the shared ring.
  EXPECT_TRUE(static_cast<bool>(moved_producer));
  EXPECT_TRUE(static_cast<bool>(moved_consumer));
  EXPECT_TRUE(moved_producer.try_push(0.5F));
  float x = 0.0F;
  ASSERT_TRUE(moved_consumer.try_pop(x));
  EXPECT_EQ(x, 0.5F);
  EXPECT_FALSE(moved_consumer.try_pop(x));
}

// Capacity 5: push_some takes 5 of the 7 samples and returns that count. pop_some returns how many
// slots it filled, first 3, then only 2 of a 10-long buffer.
TEST(SampleRingTest, BulkPushAndPopKeepOrderAndStopAtTheEdges) {
  auto [producer, consumer] = make_sample_ring(5);
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(producer.push_some(in), 5U);
  std::vector<float> out(3);
  EXPECT_EQ(consumer.pop_some(out), 3U);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  out.assign(10, 0.0F);
  EXPECT_EQ(consumer.pop_some(out), 2U);
  EXPECT_EQ(out[0], 4.0F);
  EXPECT_EQ(out[1], 5.0F);
}

// The consumer takes the largest number of whole frames that both the ring holds and the
// batch takes, never part of a frame.
TEST(SampleRingTest, PopFramesTakesWholeFramesOnly) {
  struct Case {
    std::size_t available;
    std::size_t room;
    std::size_t channels;
    std::size_t expected;
  };
  // Examples: {7,16,3} gives two 3-sample frames, so 6. {20,7,2} is limited by room 7 to three
  // frames, so 6. {16,16,5} gives 15. Zero channels behaves as mono, so {5,16,0} gives 5.
  const std::vector<Case> cases = {
      {7, 16, 2, 6}, {7, 16, 3, 6}, {2, 16, 3, 0}, {16, 16, 3, 15}, {16, 16, 2, 16},
      {20, 7, 2, 6}, {5, 16, 1, 5}, {5, 16, 0, 5}, {0, 16, 2, 0},   {16, 16, 5, 15},
  };
  for (const Case& c : cases) {
    auto [producer, consumer] = make_sample_ring(64);
    for (std::size_t i = 0; i < c.available; ++i) ASSERT_TRUE(producer.try_push(float(i)));
    std::vector<float> out(c.room, -1.0F);
    const std::size_t got = consumer.pop_frames(out, c.channels);
    EXPECT_EQ(got, c.expected) << c.available << " waiting, room " << c.room << ", " << c.channels
                               << " channels";
    for (std::size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], float(i));
    // What is left is still there, in order.
    std::vector<float> rest(64);
    // Whatever pop_frames left is still waiting, starting at the first sample it did not take.
    EXPECT_EQ(consumer.pop_some(rest), c.available - got);
    if (c.available > got) {
      EXPECT_EQ(rest[0], float(got));
    }
  }
}

// The values 0 and 1 and the order of all() are fixed, and DeviceInput is the default choice.
TEST(BackendChoiceTest, DisplayNamesDefaultAndOrder) {
  const BackendChoice device = BackendChoice::DeviceInput;
  const BackendChoice screen = BackendChoice::ScreenCaptureKit;
  EXPECT_EQ(static_cast<int>(BackendChoice::DeviceInput), 0);
  EXPECT_EQ(static_cast<int>(BackendChoice::ScreenCaptureKit), 1);
  // The menu names what is recorded, in words a user of any platform reads.
  EXPECT_EQ(device.display_name(), "Audio input");
  EXPECT_EQ(screen.display_name(), "Screen & app audio");
  EXPECT_EQ(BackendChoice::default_choice(), BackendChoice::DeviceInput);
  EXPECT_EQ(BackendChoice::all()[0], BackendChoice::DeviceInput);
  EXPECT_EQ(BackendChoice::all()[1], BackendChoice::ScreenCaptureKit);
  EXPECT_NE(device, screen);
}

TEST(CreateBackendTest, EachChoiceGivesTheBackendOfThatName) {
  for (BackendChoice choice : BackendChoice::all()) {
    // Each choice must give a backend whose name equals the choice's display name.
    const std::unique_ptr<AudioBackend> backend = create_backend(choice);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->backend_name(), choice.display_name());
    // A fresh backend holds no stream, so stopping it succeeds.
    EXPECT_TRUE(backend->stop_stream().has_value());
  }
}

}  // namespace
}  // namespace velarion::backend
