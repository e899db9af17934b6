#include "io/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::io {
namespace {

using testing::TempDir;
using Clock = WorkerCore::Clock;
using namespace std::chrono_literals;

std::vector<float> iota_samples(std::size_t n, float start = 0.0F) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// ---- downsample_max ----

struct DownsampleCase {
  std::size_t length;
  std::uint64_t target;
  std::size_t expected_length;
};

class DownsampleMaxLength : public ::testing::TestWithParam<DownsampleCase> {};

TEST_P(DownsampleMaxLength, GivesCeilOfLengthOverChunk) {
  const auto& c = GetParam();
  const auto input = iota_samples(c.length);
  EXPECT_EQ(downsample_max(input, c.target).size(), c.expected_length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownsampleMaxLength,
    ::testing::Values(DownsampleCase{2049, 1024, 683}, DownsampleCase{2050, 1024, 684},
                      DownsampleCase{4097, 1024, 820}, DownsampleCase{1024, 1024, 1024},
                      DownsampleCase{10, 1024, 10}, DownsampleCase{5000, 0, 5000},
                      DownsampleCase{0, 1024, 0}));

TEST(DownsampleMax, ShortInputIsAnUnchangedCopy) {
  const std::vector<float> input{3.0F, -1.0F, std::nanf(""), 7.0F};
  const auto out = downsample_max(input, 1024);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(out[0], 3.0F);
  EXPECT_EQ(out[1], -1.0F);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 7.0F);
}

TEST(DownsampleMax, TakesTheSignedMaximumOfEachChunk) {
  // 2050 values, chunk 3: the last result comes from value 2049 alone.
  std::vector<float> input(2050, -5.0F);
  input[0] = -1.0F;
  input[1] = -9.0F;  // magnitude larger, but the signed maximum wins
  input[4] = 2.5F;
  input[2049] = 42.0F;
  const auto out = downsample_max(input, 1024);
  ASSERT_EQ(out.size(), 684U);
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_EQ(out[1], 2.5F);
  EXPECT_EQ(out[2], -5.0F);
  EXPECT_EQ(out[683], 42.0F);
}

TEST(DownsampleMax, NanLosesAndAllNanChunkGivesMinusInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> input(2049, 0.0F);
  input[0] = nan;
  input[1] = -3.0F;
  input[2] = nan;  // chunk 0: NaN, -3, NaN -> -3
  input[3] = nan;
  input[4] = nan;
  input[5] = nan;  // chunk 1: all NaN -> -inf
  const auto out = downsample_max(input, 1024);
  EXPECT_EQ(out[0], -3.0F);
  EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
}

// ---- WorkerCore: history, publication ----

class WorkerCoreTest : public ::testing::Test {
 protected:
  WorkerCore make_core(std::size_t fft_size = 1024, std::size_t hop = 256) {
    auto writer = AutoRf64Writer::create_f32(dir.file("core.wav"), 1, 48000);
    EXPECT_TRUE(writer.has_value());
    return WorkerCore(std::move(*writer),
                      dsp::StftEngine(fft_size, hop, 48000, 1, dsp::WindowKind::Hann), shared,
                      start);
  }

  TempDir dir;
  WorkerShared shared = make_worker_shared();
  Clock::time_point start = Clock::now();
};

TEST_F(WorkerCoreTest, BatchLongerThanHistoryLeavesExactlyThatBatch) {
  auto core = make_core();
  ASSERT_TRUE(core.process_batch(iota_samples(3000), start).has_value());
  const auto batch = iota_samples(10000, 5000.0F);
  ASSERT_TRUE(core.process_batch(batch, start).has_value());
  EXPECT_EQ(core.history(), batch);
}

TEST_F(WorkerCoreTest, HistoryDropsOldestToStayAt4096) {
  auto core = make_core();
  ASSERT_TRUE(core.process_batch(iota_samples(3000), start).has_value());
  ASSERT_TRUE(core.process_batch(iota_samples(2000, 3000.0F), start).has_value());
  ASSERT_EQ(core.history().size(), 4096U);
  EXPECT_EQ(core.history().front(), 904.0F);  // values 0..903 were removed
  EXPECT_EQ(core.history().back(), 4999.0F);
}

TEST_F(WorkerCoreTest, PublishesOnlyAfter33ms) {
  auto core = make_core();
  ASSERT_TRUE(core.process_batch(iota_samples(100), start + 32ms).has_value());
  EXPECT_TRUE(shared.waveform->value.empty());
  ASSERT_TRUE(core.process_batch(iota_samples(100, 100.0F), start + 33ms).has_value());
  EXPECT_EQ(shared.waveform->value, iota_samples(200));
}

TEST_F(WorkerCoreTest, BeforeTheFirstSpectrumNothingButTheWaveformChanges) {
  auto core = make_core(1024, 256);
  ASSERT_TRUE(core.process_batch(std::vector<float>(1023, 0.5F), start + 50ms).has_value());
  EXPECT_EQ(shared.waveform->value.size(), 1023U);
  EXPECT_EQ(shared.spectrum->value, std::vector<float>(1024, -140.0F));
  EXPECT_TRUE(shared.spectrogram->value.empty());
}

TEST_F(WorkerCoreTest, SpectrumIsReducedAndRowsAppendedAtEveryPublication) {
  auto core = make_core(4096, 1024);
  ASSERT_TRUE(core.process_batch(std::vector<float>(4096, 0.25F), start + 40ms).has_value());
  ASSERT_EQ(core.display_spectrum().size(), 683U);  // 2049 bins in chunks of 3
  EXPECT_EQ(shared.spectrum->value, core.display_spectrum());
  ASSERT_EQ(shared.spectrogram->value.size(), 1U);
  // A publication without a new STFT frame repeats the latest spectrum as a row.
  ASSERT_TRUE(core.process_batch(std::vector<float>(10, 0.25F), start + 80ms).has_value());
  ASSERT_EQ(shared.spectrogram->value.size(), 2U);
  EXPECT_EQ(shared.spectrogram->value[1], core.display_spectrum());
}

TEST_F(WorkerCoreTest, KeepsAtMost180RowsDroppingTheOldest) {
  auto core = make_core(1024, 1024);
  auto now = start;
  for (int i = 0; i < 181; ++i) {
    now += 33ms;
    // A new level each time so rows can be told apart.
    ASSERT_TRUE(
        core.process_batch(std::vector<float>(1024, 0.001F * static_cast<float>(i + 1)), now)
            .has_value());
  }
  const auto& rows = shared.spectrogram->value;
  ASSERT_EQ(rows.size(), 180U);
  // The first row now holds the spectrum of the second publication, the last the newest.
  EXPECT_GT(rows.back()[0], rows.front()[0]);
  EXPECT_EQ(rows.back(), core.display_spectrum());
}

TEST_F(WorkerCoreTest, DisabledSpectrogramIsNeitherAppendedToNorCleared) {
  shared.spectrogram->value = {{1.0F, 2.0F}};
  shared.spectrogram_enabled->store(false);
  auto core = make_core(1024, 1024);
  ASSERT_TRUE(core.process_batch(std::vector<float>(1024, 0.5F), start + 40ms).has_value());
  EXPECT_EQ(shared.spectrogram->value, (std::vector<std::vector<float>>{{1.0F, 2.0F}}));
  EXPECT_NE(shared.spectrum->value, std::vector<float>(1024, -140.0F));
}

TEST_F(WorkerCoreTest, BusyCellIsSkippedWithoutWaiting) {
  auto core = make_core(1024, 1024);
  std::unique_lock held(shared.spectrum->mutex);
  std::thread worker([&] {
    EXPECT_TRUE(core.process_batch(std::vector<float>(1024, 0.5F), start + 40ms).has_value());
  });
  worker.join();  // returns although the spectrum lock is held
  EXPECT_EQ(shared.spectrum->value, std::vector<float>(1024, -140.0F));
  held.unlock();
  EXPECT_EQ(shared.waveform->value.size(), 1024U);
  EXPECT_EQ(shared.spectrogram->value.size(), 1U);
}

// ---- spawn_worker / join ----

struct RingParts {
  std::shared_ptr<backend::SampleRing> ring =
      std::make_shared<backend::SampleRing>(backend::kRingCapacity);
  backend::SampleProducer producer{ring};
  backend::SampleConsumer consumer{ring};
};

TEST(Worker, StopBeforeAnySampleGivesHeaderOnlyWav) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("empty.wav"), 48000, 2,
                             4096, 1024, dsp::WindowKind::Hann);
  shared.stop->store(true, std::memory_order_release);
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(std::filesystem::file_size(dir.file("empty.wav")), 80U);
  auto info = testing::read_sound_info(dir.file("empty.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, 0);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 48000);
}

TEST(Worker, UncreatableFileEndsAtOnceWithoutReadingTheRing) {
  TempDir dir;
  RingParts ring;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ring.producer.try_push(1.0F));
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("missing/out.wav"), 48000,
                             2, 4096, 1024, dsp::WindowKind::Hann);
  auto result = std::move(handle).join();  // no stop needed: the worker ends by itself
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "create failed: No such file or directory");
  EXPECT_EQ(ring.ring->write_available(), backend::kRingCapacity - 1000);
}

TEST(Worker, JoinWithoutThreadReportsMissingWorker) {
  WorkerHandle handle;
  auto result = std::move(handle).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Missing worker thread");
}

TEST(Worker, FailureEscapingTheBodyIsReportedAsPanic) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  // An analysis size beyond what a vector can hold makes the body throw (length_error).
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("panic.wav"), 48000, 1,
                             std::uint64_t{1} << 62, 1, dsp::WindowKind::Rectangular);
  auto result = std::move(handle).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Worker panicked");
}

TEST(Worker, IsFinishedOnceTheBodyEndedOnItsOwn) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("no/such/dir.wav"), 48000,
                             2, 4096, 1024, dsp::WindowKind::Hann);
  for (int i = 0; i < 500 && !handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(std::move(handle).join().has_value());
}

// /dev/full accepts the open but no byte: the header write fails, reported as is.
TEST(Worker, FullDeviceEndsTheRecordingWithItsError) {
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, "/dev/full", 48000, 2, 1024, 512,
                             dsp::WindowKind::Hann);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ring.producer.try_push(0.5F));
  auto result = std::move(handle).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No space left on device");
}

// A producer pushes a counting signal as fast as the ring accepts while the worker
// writes; after the producer ends and stop is set, the file holds every sample, in order.
TEST(Worker, NothingPushedBeforeStopIsLost) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  const std::string path = dir.file("count.wav");
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 133,
                             dsp::WindowKind::Hann);

  constexpr std::uint32_t kTotal = 3'000'000;  // exact in float below 2^24
  std::thread producer([&] {
    for (std::uint32_t k = 0; k < kTotal;) {
      if (ring.producer.try_push(static_cast<float>(k))) {
        ++k;
      } else {
        std::this_thread::yield();
      }
    }
  });
  producer.join();
  shared.stop->store(true, std::memory_order_release);
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->samples.size(), kTotal);
  for (std::uint32_t k = 0; k < kTotal; ++k) {
    ASSERT_EQ(file->samples[k], static_cast<float>(k)) << "at sample " << k;
  }
}

}  // namespace
}  // namespace velarion::io
