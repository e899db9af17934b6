#include "io/worker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "file_size_limit.hpp"
#include "rf64_writer_peer.hpp"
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

void PrintTo(const DownsampleCase& c, std::ostream* out) {
  *out << c.length << " samples to " << c.target << " values";
}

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
                      DownsampleCase{0, 1024, 0}),
    [](const ::testing::TestParamInfo<DownsampleCase>& info) {
      return std::to_string(info.param.length) + "SamplesTo" + std::to_string(info.param.target);
    });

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

TEST_F(WorkerCoreTest, AnAnalysisChangeShowsAtTheNextPublicationAndLeavesTheFileAlone) {
  auto core = make_core(4096, 1024);
  std::vector<float> written;
  auto batch = [&](std::size_t n, Clock::time_point at) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = static_cast<double>(written.size() + i) / 48000.0;
      samples[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 1000.0 * t));
    }
    written.insert(written.end(), samples.begin(), samples.end());
    return core.process_batch(samples, at);
  };
  ASSERT_TRUE(batch(8192, start + 40ms).has_value());
  ASSERT_EQ(shared.spectrum->value.size(), 683U);  // 2049 bins in chunks of 3

  const std::uint64_t before = shared.analysis->generation.load();
  set_analysis(*shared.analysis, {.fft_size = 1024, .hop = 256, .window = dsp::WindowKind::Hann});
  EXPECT_GT(shared.analysis->generation.load(), before);
  // Not yet due: nothing changes between publications.
  ASSERT_TRUE(batch(10, start + 50ms).has_value());
  EXPECT_EQ(core.display_spectrum().size(), 683U);
  // The next publication shows the new size's spectrum, without waiting for a new window.
  ASSERT_TRUE(batch(10, start + 80ms).has_value());
  EXPECT_EQ(core.display_spectrum().size(), 513U);
  EXPECT_EQ(shared.spectrum->value, core.display_spectrum());
  EXPECT_EQ(shared.spectrogram->value.back().size(), 513U);
  // The loudest value is still the tone's: 1000 Hz is bin 21.3 of 1024 at 48 kHz.
  const auto& shown = core.display_spectrum();
  EXPECT_NEAR(std::max_element(shown.begin(), shown.end()) - shown.begin(), 21, 1);

  // A larger size shows at once as well, and the same settings again rebuild nothing.
  set_analysis(*shared.analysis, {.fft_size = 16384, .hop = 4096, .window = dsp::WindowKind::Hann});
  ASSERT_TRUE(batch(10, start + 120ms).has_value());
  EXPECT_EQ(core.display_spectrum().size(), 911U);  // 8193 bins in chunks of 9
  set_analysis(*shared.analysis, {.fft_size = 16384, .hop = 4096, .window = dsp::WindowKind::Hann});
  const auto rows = shared.spectrogram->value.size();
  ASSERT_TRUE(batch(10, start + 160ms).has_value());
  EXPECT_EQ(shared.spectrogram->value.size(), rows + 1);
  EXPECT_EQ(core.display_spectrum().size(), 911U);

  ASSERT_TRUE(core.finish().has_value());
  const auto file = testing::read_sound_file(dir.file("core.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->samples, written);
}

TEST_F(WorkerCoreTest, KeepsAtMost180RowsDroppingTheOldest) {
  auto core = make_core(1024, 1024);
  auto now = start;
  // The display spectrum of every publication, in order.
  std::vector<std::vector<float>> published;
  for (int i = 0; i < 181; ++i) {
    now += 33ms;
    // A new level each time so rows can be told apart.
    ASSERT_TRUE(
        core.process_batch(std::vector<float>(1024, 0.001F * static_cast<float>(i + 1)), now)
            .has_value());
    published.push_back(core.display_spectrum());
    ASSERT_EQ(shared.spectrogram->value.size(), std::min<std::size_t>(i + 1, 180U));
  }
  const auto& rows = shared.spectrogram->value;
  ASSERT_EQ(rows.size(), 180U);
  // Row k holds the spectrum of publication k + 1: the first one went, the rest in order.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k], published[k + 1]) << "row " << k;
  }
  for (std::size_t k = 1; k < rows.size(); ++k) {
    ASSERT_NE(rows[k], rows[k - 1]) << "rows " << k - 1 << " and " << k << " are the same";
  }
}

TEST_F(WorkerCoreTest, DisabledSpectrogramIsNeitherAppendedToNorCleared) {
  shared.spectrogram->value = {{1.0F, 2.0F}};
  shared.spectrogram_enabled->store(false);
  auto core = make_core(1024, 1024);
  ASSERT_TRUE(core.process_batch(std::vector<float>(1024, 0.5F), start + 40ms).has_value());
  EXPECT_EQ(shared.spectrogram->value, (std::vector<std::vector<float>>{{1.0F, 2.0F}}));
  EXPECT_NE(shared.spectrum->value, std::vector<float>(1024, -140.0F));
}

// Each of the three cells in turn is held by "the UI thread": the worker skips it without
// waiting and still updates the other two.
TEST_F(WorkerCoreTest, EachBusyCellIsSkippedWithoutWaiting) {
  enum class Cell { Waveform, Spectrum, Spectrogram };
  for (Cell busy : {Cell::Waveform, Cell::Spectrum, Cell::Spectrogram}) {
    SCOPED_TRACE(static_cast<int>(busy));
    shared = make_worker_shared();
    auto core = make_core(1024, 1024);
    std::mutex& mutex = busy == Cell::Waveform   ? shared.waveform->mutex
                        : busy == Cell::Spectrum ? shared.spectrum->mutex
                                                 : shared.spectrogram->mutex;
    std::unique_lock held(mutex);
    std::thread worker([&] {
      EXPECT_TRUE(core.process_batch(std::vector<float>(1024, 0.5F), start + 40ms).has_value());
    });
    worker.join();  // returns although one lock is held
    held.unlock();
    EXPECT_EQ(shared.waveform->value.size(), busy == Cell::Waveform ? 0U : 1024U);
    EXPECT_EQ(shared.spectrum->value == std::vector<float>(1024, -140.0F), busy == Cell::Spectrum);
    EXPECT_EQ(shared.spectrogram->value.size(), busy == Cell::Spectrogram ? 0U : 1U);
    // The next publication gets through to the cell that was busy.
    ASSERT_TRUE(core.process_batch(std::vector<float>(1024, 0.5F), start + 80ms).has_value());
    EXPECT_EQ(shared.waveform->value.size(), 2048U);
    EXPECT_NE(shared.spectrum->value, std::vector<float>(1024, -140.0F));
    EXPECT_EQ(shared.spectrogram->value.size(), busy == Cell::Spectrogram ? 1U : 2U);
  }
}

// ---- WorkerCore: the file ----

using testing::le_u32;
using testing::read_file_bytes;

// The worker's sleep ends early for the flush: due only while written data is unflushed.
TEST_F(WorkerCoreTest, TheNextFlushIsDueOnlyWhileUnflushedDataWaits) {
  auto core = make_core();
  EXPECT_EQ(core.next_flush_due(), std::nullopt);  // nothing written
  ASSERT_TRUE(core.process_batch(iota_samples(1000), start + 100ms).has_value());
  EXPECT_EQ(core.next_flush_due(), start + kFlushInterval);
  ASSERT_TRUE(core.flush_if_due(start + 800ms).has_value());
  EXPECT_EQ(core.next_flush_due(), std::nullopt);  // flushed
  ASSERT_TRUE(core.process_batch(iota_samples(10), start + 900ms).has_value());
  EXPECT_EQ(core.next_flush_due(), start + 800ms + kFlushInterval);
}

TEST_F(WorkerCoreTest, EveryPeriodicFlushMakesTheHeaderDescribeTheDataSoFar) {
  auto core = make_core();
  const std::string path = dir.file("core.wav");
  ASSERT_TRUE(core.process_batch(iota_samples(1000), start + 100ms).has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 0U);  // no flush due yet
  ASSERT_TRUE(core.process_batch(iota_samples(500, 1000.0F), start + 750ms).has_value());
  ASSERT_TRUE(core.wait_for_flush().has_value());  // it runs on the flushing thread
  auto head = read_file_bytes(path, 0, 80);
  EXPECT_EQ(le_u32(*head, 4), 1500U * 4 + 72);
  EXPECT_EQ(le_u32(*head, 76), 1500U * 4);
  ASSERT_TRUE(core.process_batch(iota_samples(100, 1500.0F), start + 1000ms).has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 1500U * 4);  // next one at 1500 ms
  ASSERT_TRUE(core.process_batch(iota_samples(100, 1600.0F), start + 1500ms).has_value());
  ASSERT_TRUE(core.wait_for_flush().has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 1700U * 4);
}

std::atomic<int> g_syncs{0};
std::expected<void, std::string> counting_sync(int /*fd*/) {
  g_syncs.fetch_add(1);
  return {};
}

// A source that delivers in bursts leaves the ring empty for seconds: the flush comes due in
// those empty passes too, but only when something was written since the last one.
TEST_F(WorkerCoreTest, AFlushFallsDueWithoutNewSamplesOnlyForDataNotYetFlushed) {
  const std::string path = dir.file("burst.wav");
  auto writer = AutoRf64Writer::create_f32(path, 1, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  AutoRf64WriterTestPeer::set_sync(*writer, counting_sync);
  WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 48000, 1, dsp::WindowKind::Hann),
                  shared, start);
  g_syncs = 0;
  ASSERT_TRUE(core.flush_if_due(start + 800ms).has_value());
  EXPECT_EQ(g_syncs.load(), 0);  // nothing written yet
  ASSERT_TRUE(core.process_batch(iota_samples(2000), start + 100ms).has_value());
  ASSERT_TRUE(core.flush_if_due(start + 700ms).has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 0U);  // not due yet
  ASSERT_TRUE(core.flush_if_due(start + 760ms).has_value());
  ASSERT_TRUE(core.wait_for_flush().has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 2000U * 4);
  const int syncs = g_syncs.load();
  EXPECT_GT(syncs, 0);
  ASSERT_TRUE(core.flush_if_due(start + 3000ms).has_value());
  ASSERT_TRUE(core.wait_for_flush().has_value());
  EXPECT_EQ(g_syncs.load(), syncs);  // nothing new since: no flush
}

// The disk fails the periodic flush, or the final one: the error ends the recording, and the
// header still describes everything that was written.
TEST_F(WorkerCoreTest, AFailingFlushStillLeavesTheHeaderForWhatWasWritten) {
  const std::string path = dir.file("core.wav");
  for (const bool at_stop : {false, true}) {
    SCOPED_TRACE(at_stop ? "final flush" : "periodic flush");
    std::filesystem::remove(path);
    auto writer = AutoRf64Writer::create_f32(path, 1, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    AutoRf64WriterTestPeer::set_sync(*writer, failing_sync);
    WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 48000, 1, dsp::WindowKind::Hann),
                    shared, start);
    ASSERT_TRUE(core.process_batch(iota_samples(3000), start + 10ms).has_value());
    std::expected<void, std::string> failed;
    if (at_stop) {
      auto finished = core.finish();
      ASSERT_FALSE(finished.has_value());
      failed = std::unexpected(finished.error());
    } else {
      // The batch starts the flush on the flushing thread; its error comes back to the pass
      // after it ended, as the worker's passes take it.
      failed = core.process_batch(iota_samples(1000, 3000.0F), start + 800ms);
      for (int pass = 0; failed && core.flush_under_way() && pass < 2000; ++pass) {
        std::this_thread::sleep_for(5ms);
        failed = core.flush_if_due(start + 810ms);
      }
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "flush failed: Input/output error");
    const std::size_t written = at_stop ? 3000 : 4000;
    auto sound = testing::read_sound_file(path);
    ASSERT_TRUE(sound.has_value()) << sound.error();
    EXPECT_EQ(sound->samples, iota_samples(written));
    EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 4), written * 4 + 72);
  }
}

// A sync that waits for the test's word (or 20 s, then fails), counting its calls: a disk that
// stalls for as long as the test wants.
struct SyncGate {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool open = false;
};
SyncGate* g_gate = nullptr;
std::expected<void, std::string> gated_sync(int /*fd*/) {
  std::unique_lock lock(g_gate->mutex);
  ++g_gate->calls;
  g_gate->changed.notify_all();
  if (!g_gate->changed.wait_for(lock, 20s, [] { return g_gate->open; })) {
    return std::unexpected(std::string("the gate was never opened"));
  }
  return {};
}

// While the disk takes its time over a flush, batches go on being written (the worker is the
// ring's only reader); the header then claims exactly the data up to where the flush began,
// and the next flush waits for the one under way.
TEST_F(WorkerCoreTest, BatchesGoOnWhileAFlushWaitsForTheDisk) {
  SyncGate gate;
  g_gate = &gate;
  const std::string path = dir.file("stall.wav");
  auto writer = AutoRf64Writer::create_f32(path, 1, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  AutoRf64WriterTestPeer::set_sync(*writer, gated_sync);
  WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 48000, 1, dsp::WindowKind::Hann),
                  shared, start);
  std::atomic<int> wakes{0};
  core.wake_after_flush([&] { wakes.fetch_add(1); });
  auto sync_calls = [&] {
    std::lock_guard lock(gate.mutex);
    return gate.calls;
  };

  ASSERT_TRUE(core.process_batch(iota_samples(1000), start + 100ms).has_value());
  ASSERT_TRUE(core.process_batch(iota_samples(500, 1000.0F), start + 800ms).has_value());
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.calls == 1; }));
  }
  EXPECT_TRUE(core.flush_under_way());
  // The data sync is stalled: appends go on, and a second flush falling due does not start.
  ASSERT_TRUE(core.process_batch(iota_samples(300, 1500.0F), start + 900ms).has_value());
  ASSERT_TRUE(core.process_batch(iota_samples(200, 1800.0F), start + 1600ms).has_value());
  EXPECT_EQ(sync_calls(), 1);
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 0U);  // nothing claimed before the sync
  EXPECT_EQ(wakes.load(), 0);

  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  ASSERT_TRUE(core.wait_for_flush().has_value());
  EXPECT_EQ(sync_calls(), 2);  // the data, then the header
  EXPECT_EQ(wakes.load(), 1);
  auto head = read_file_bytes(path, 0, 80);
  EXPECT_EQ(le_u32(*head, 76), 1500U * 4);  // where the flush began, not what followed
  EXPECT_EQ(le_u32(*head, 4), 1500U * 4 + 72);

  // The flush that fell due meanwhile starts at the next pass and takes in the rest.
  ASSERT_TRUE(core.flush_if_due(start + 1700ms).has_value());
  ASSERT_TRUE(core.wait_for_flush().has_value());
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 76), 2000U * 4);
  ASSERT_TRUE(core.finish().has_value());
  auto sound = testing::read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, iota_samples(2000));
  g_gate = nullptr;
}

// A write that fails while a flush is under way ends the recording only once that flush has
// ended: the header is rewritten for everything that reached the file.
TEST_F(WorkerCoreTest, AFailedWriteWaitsForTheFlushUnderWayBeforeTheHeaderIsRewritten) {
  SyncGate gate;
  g_gate = &gate;
  const std::string path = dir.file("limit.wav");
  auto writer = AutoRf64Writer::create_f32(path, 1, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  AutoRf64WriterTestPeer::set_sync(*writer, gated_sync);
  WorkerCore core(std::move(*writer), dsp::StftEngine(1024, 256, 48000, 1, dsp::WindowKind::Hann),
                  shared, start);
  ASSERT_TRUE(core.process_batch(iota_samples(1000), start + 800ms).has_value());
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.calls == 1; }));
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  });
  std::expected<void, std::string> failed;
  {
    testing::FileSizeLimit limit(80 + 1000 * 4 + 400);  // room for 100 more samples
    ASSERT_TRUE(limit.ok());
    failed = core.process_batch(iota_samples(1000, 1000.0F), start + 900ms);
  }
  // The flush's two syncs, then the rewrite's two: never side by side.
  EXPECT_EQ(gate.calls, 4);
  opener.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "write failed: File too large");
  auto sound = testing::read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, iota_samples(1100));
  g_gate = nullptr;
}

// ---- spawn_worker / join ----

struct RingParts {
  std::shared_ptr<backend::RingState> ring =
      std::make_shared<backend::RingState>(backend::kRingCapacity);
  backend::SampleProducer producer{ring};
  backend::SampleConsumer consumer{ring};
};

TEST(Worker, StopBeforeAnySampleGivesHeaderOnlyWav) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("empty.wav"), 48000, 2,
                             4096, 1024, dsp::WindowKind::Hann);
  handle.request_stop();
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

// A handle dropped without a join, or replaced by another, stops its worker and waits for it:
// the file is finalized with every sample the ring held, and no thread is left running.
TEST(Worker, DroppingAHandleStopsAndJoinsItsWorker) {
  TempDir dir;
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "dropped");
    const std::string path = dir.file(replace ? "replaced.wav" : "dropped.wav");
    RingParts ring;
    std::vector<float> samples(2 * 4800);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 100) / 100.0F;
    auto shared = make_worker_shared();
    std::weak_ptr<std::atomic<bool>> stop = shared.stop;
    {
      auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 512,
                                 dsp::WindowKind::Hann);
      ASSERT_TRUE(handle.wait_for_file().has_value());
      ASSERT_EQ(ring.producer.push_some(samples), samples.size());
      ring.producer.notify_consumer();
      if (replace) handle = WorkerHandle{};
    }
    // The worker's own copy of the cells went with its thread.
    shared = WorkerShared{};
    EXPECT_TRUE(stop.expired());
    auto file = testing::read_sound_file(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->samples, samples);
  }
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
  EXPECT_EQ(result.error(),
            "cannot create " + dir.file("missing/out.wav") + ": No such file or directory");
  EXPECT_EQ(ring.ring->samples.write_available(), backend::kRingCapacity - 1000);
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

struct FrameLimitCase {
  const char* name;
  std::uint64_t limit;
  std::size_t block_frames;  // delivered a block at a time
  std::size_t blocks;
};

void PrintTo(const FrameLimitCase& c, std::ostream* os) {
  *os << c.name;
}

class WorkerFrameLimit : public ::testing::TestWithParam<FrameLimitCase> {};

// The worker ends the take by itself with exactly the frames asked for, however the blocks fall
// against the limit, and the file needs no cutting.
TEST_P(WorkerFrameLimit, EndsWithExactlyTheLimitInTheFile) {
  const FrameLimitCase& c = GetParam();
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  shared.written = std::make_shared<WriteProgress>();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("limited.wav"), 48000, 2,
                             1024, 512, dsp::WindowKind::Hann, kIdleWait, c.limit);
  float next = 0.0F;
  for (std::size_t b = 0; b < c.blocks; ++b) {
    std::vector<float> block(c.block_frames * 2);
    for (float& x : block) x = next++ / 65536.0F;
    ASSERT_EQ(ring.producer.push_some(block), block.size());
    std::this_thread::sleep_for(1ms);
  }
  const std::uint64_t pushed = c.block_frames * c.blocks;
  ASSERT_GE(pushed, c.limit);
  for (int i = 0; i < 1000 && !handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handle.is_finished()) << "the worker did not end at its limit";
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);

  auto file = testing::read_sound_file(dir.file("limited.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->frames, static_cast<std::int64_t>(c.limit));
  EXPECT_EQ(std::filesystem::file_size(dir.file("limited.wav")), 80U + c.limit * 8U);
  for (std::size_t i = 0; i < file->samples.size(); ++i) {
    ASSERT_EQ(file->samples[i], static_cast<float>(i) / 65536.0F) << i;
  }
  EXPECT_EQ(shared.written->data_bytes.load(), c.limit * 8U);
  EXPECT_TRUE(shared.written->reached_limit.load());
  EXPECT_TRUE(shared.written->saved.load());
}

INSTANTIATE_TEST_SUITE_P(Blocks, WorkerFrameLimit,
                         ::testing::Values(FrameLimitCase{"OneFrame", 1, 480, 2},
                                           FrameLimitCase{"InsideABlock", 1000, 480, 4},
                                           FrameLimitCase{"OnABlockEdge", 1440, 480, 4},
                                           FrameLimitCase{"OneBatchExactly", kBatchSamples / 2,
                                                          4096, 3},
                                           FrameLimitCase{"ManyBatches", 44100, 4410, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// /dev/full accepts the open but no byte: the header write fails, naming the device.
TEST(Worker, FullDeviceEndsTheRecordingWithItsError) {
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, "/dev/full", 48000, 2, 1024, 512,
                             dsp::WindowKind::Hann);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ring.producer.try_push(0.5F));
  auto result = std::move(handle).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cannot write /dev/full: No space left on device");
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
  handle.request_stop();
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

// Stop is set before the worker even starts, with the ring full of a recording's last blocks:
// the worker must drain every one of them into the file before it finalizes.
TEST(Worker, EverySampleInTheRingWhenStopIsSetReachesTheFile) {
  TempDir dir;
  RingParts ring;
  constexpr std::size_t kSamples = backend::kRingCapacity;  // the ring full to the brim
  for (std::size_t i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(ring.producer.try_push(static_cast<float>(i % 1'000'003)));
  }
  auto shared = make_worker_shared();
  shared.stop->store(true, std::memory_order_release);
  const std::string path = dir.file("drained.wav");
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 256,
                             dsp::WindowKind::Hann);
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);
  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->samples.size(), kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    ASSERT_EQ(file->samples[i], static_cast<float>(i % 1'000'003)) << "at sample " << i;
  }
}

// The disk fills in the middle of a recording (here: a file size limit): the worker ends by
// itself with the write error, and the file reads back with every frame that fit.
TEST(Worker, AWriteFailureMidRecordingEndsItAndKeepsWhatFit) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  const std::string path = dir.file("full.wav");
  // Room for 25,000 stereo frames and a bit: 200,003 bytes of data.
  testing::FileSizeLimit limit(80 + 200'003);
  ASSERT_TRUE(limit.ok());
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 256,
                             dsp::WindowKind::Hann);
  EXPECT_EQ(handle.wait_for_file(), path);
  // Several batches' worth, pushed while the worker writes.
  for (std::uint32_t k = 0; k < 120'000;) {
    if (ring.producer.try_push(static_cast<float>(k))) {
      ++k;
    } else {
      std::this_thread::yield();
    }
  }
  for (int i = 0; i < 500 && !handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handle.is_finished()) << "the worker went on after the write failed";
  auto result = std::move(handle).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "write failed: File too large");

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->frames, 25'000);
  for (std::size_t i = 0; i < file->samples.size(); ++i) {
    ASSERT_EQ(file->samples[i], static_cast<float>(i)) << "at sample " << i;
  }
  EXPECT_EQ(std::filesystem::file_size(path), 80U + 200'000U);
  EXPECT_EQ(le_u32(*read_file_bytes(path, 0, 80), 4), 200'000U + 72);
}

TEST(Worker, ReportsTheNumberedNameItTookBesideAnExistingTake) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  { std::ofstream(dir.file("take.wav")) << "an earlier take"; }
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("take.wav"), 48000, 2, 1024,
                             256, dsp::WindowKind::Hann);
  EXPECT_EQ(handle.wait_for_file(), dir.file("take-2.wav"));
  EXPECT_EQ(handle.wait_for_file(), std::nullopt);  // answers once
  handle.request_stop();
  ASSERT_TRUE(std::move(handle).join().has_value());
  EXPECT_EQ(std::filesystem::file_size(dir.file("take.wav")), 15U);
  EXPECT_EQ(std::filesystem::file_size(dir.file("take-2.wav")), 80U);
}

TEST(Worker, NoFileNameWithoutAFileOrAThread) {
  TempDir dir;
  RingParts ring;
  auto handle =
      spawn_worker(std::move(ring.consumer), make_worker_shared(), dir.file("no/such/dir.wav"),
                   48000, 2, 1024, 256, dsp::WindowKind::Hann);
  EXPECT_EQ(handle.wait_for_file(), std::nullopt);
  EXPECT_FALSE(std::move(handle).join().has_value());
  WorkerHandle empty;
  EXPECT_EQ(empty.wait_for_file(), std::nullopt);
}

// Three channels whose every frame sums to zero: the analysis of whole frames sees exact
// silence. A frame split across two batches would put its parts into two different mono
// values, which the spectrum shows at once. Each round leaves the first sample of a frame alone
// in the ring for a while, as a capture callback in the middle of pushing a frame does.
TEST(Worker, BatchesHoldWholeFramesSoTheAnalysisNeverMixesTwoFrames) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("three.wav"), 48000, 3,
                             1024, 256, dsp::WindowKind::Hann);
  const float frame[3] = {0.5F, -0.25F, -0.25F};
  auto push = [&](float x) {
    while (!ring.producer.try_push(x)) std::this_thread::yield();
  };
  for (int round = 0; round < 14; ++round) {
    for (int f = 0; f < 256; ++f) {
      for (float x : frame) push(x);
    }
    push(frame[0]);
    ring.producer.notify_consumer();  // the worker wakes to a frame cut in two
    std::this_thread::sleep_for(40ms);
    push(frame[1]);
    push(frame[2]);
  }
  handle.request_stop();
  ASSERT_TRUE(std::move(handle).join().has_value());

  const auto& rows = shared.spectrogram->value;
  ASSERT_GE(rows.size(), 5U) << "too few publications to judge";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const float loudest = *std::max_element(rows[r].begin(), rows[r].end());
    EXPECT_LE(loudest, -190.0F) << "row " << r << " is not silence";
  }
  auto file = testing::read_sound_file(dir.file("three.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->frames, 14 * 257);
}

// ---- the worker's sleep ----

// An idle time far beyond any test: whatever the worker does below, a post woke it.
constexpr auto kNoTimeOut = std::chrono::hours(1);

// Waits (at most a minute) until `done` holds; false if it never did.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A stop request wakes a sleeping worker: with an hour-long idle wait, join returns only
// because of it.
TEST(WorkerSleep, AStopRequestWakesAnIdleWorker) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  auto handle = spawn_worker(std::move(ring.consumer), shared, dir.file("stop.wav"), 48000, 2, 1024,
                             256, dsp::WindowKind::Hann, kNoTimeOut);
  ASSERT_TRUE(handle.wait_for_file().has_value());
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way it must end
  handle.request_stop();
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(shared.stop->load());
}

// Each block the capture code delivers wakes the worker, which takes it from the ring; the
// header follows a flush interval later although no further block comes.
TEST(WorkerSleep, ABlockWakesTheWorkerAndItsFlushFollowsWithoutAnotherBlock) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  const std::string path = dir.file("block.wav");
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 256,
                             dsp::WindowKind::Hann, kNoTimeOut);
  ASSERT_TRUE(handle.wait_for_file().has_value());
  std::this_thread::sleep_for(20ms);

  backend::AudioStats stats;
  const auto block = iota_samples(960);
  backend::process_capture_block<float>(
      block, 2, [](float x) { return x; }, ring.producer, *stats.peak_milli, *stats.dropped_samples,
      *stats.clipped_samples);
  EXPECT_TRUE(eventually([&] { return ring.producer.write_available() == backend::kRingCapacity; }))
      << "the block did not wake the worker";
  EXPECT_TRUE(eventually([&] {
    auto head = read_file_bytes(path, 0, 80);
    return head && le_u32(*head, 76) == 960U * 4;
  })) << "no flush without a further block";

  handle.request_stop();
  ASSERT_TRUE(std::move(handle).join().has_value());
  auto sound = testing::read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, block);
}

// Blocks that arrive in bursts with gaps, each followed by a wake-up: every sample is recorded
// in order, and stop right after the last block still drains it.
TEST(WorkerSleep, BurstsWithGapsAndAStopRightAfterTheLastBlockLoseNothing) {
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  const std::string path = dir.file("bursts.wav");
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, 48000, 2, 1024, 256,
                             dsp::WindowKind::Hann, kNoTimeOut);
  backend::AudioStats stats;
  std::vector<float> expected;
  for (int burst = 0; burst < 20; ++burst) {
    for (int b = 0; b < 5; ++b) {
      const auto block = iota_samples(480, static_cast<float>(expected.size()));
      backend::process_capture_block<float>(
          block, 2, [](float x) { return x; }, ring.producer, *stats.peak_milli,
          *stats.dropped_samples, *stats.clipped_samples);
      expected.insert(expected.end(), block.begin(), block.end());
    }
    if (burst % 4 == 0) std::this_thread::sleep_for(5ms);
  }
  handle.request_stop();
  ASSERT_TRUE(std::move(handle).join().has_value());
  auto sound = testing::read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->samples, expected);
}

// ---- a slow disk ----

// What a sync saw: the data size the header claimed and the file's length when it was called.
struct SyncSeen {
  std::optional<std::uint32_t> claimed;
  std::uint64_t file_bytes = 0;
};
std::mutex g_slow_mutex;
std::vector<SyncSeen> g_slow_syncs;
// The slow disk's take: 8 channels, so its header is the extensible one.
constexpr std::uint16_t kSlowDiskChannels = 8;

// A disk whose every sync takes 2 s (a USB stick, a spun-down disk, a network share).
std::expected<void, std::string> two_second_sync(int fd) {
  SyncSeen seen;
  seen.claimed = data_size_field_of(fd, kSlowDiskChannels);
  struct stat st {};
  if (::fstat(fd, &st) == 0) seen.file_bytes = static_cast<std::uint64_t>(st.st_size);
  {
    std::lock_guard lock(g_slow_mutex);
    g_slow_syncs.push_back(seen);
  }
  std::this_thread::sleep_for(2s);
  if (::fdatasync(fd) != 0 && errno != EINVAL) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// 192 kHz x 8 channels fed in real time while every sync takes 2 s: the ring holds 0.68 s, so
// a worker that waited for the disk would drop audio. Nothing is dropped, the file holds every
// frame, and the header never claimed more than a sync before it had made durable.
TEST(WorkerSlowDisk, TwoSecondSyncsDropNothingAt192kHzTimes8Channels) {
  constexpr std::uint32_t kRate = 192000;
  constexpr std::uint16_t kChannels = kSlowDiskChannels;
  constexpr int kBlocks = 400;  // 4 s in 10-ms blocks
  constexpr std::size_t kBlockSamples = kRate / 100 * kChannels;
  {
    std::lock_guard lock(g_slow_mutex);
    g_slow_syncs.clear();
  }
  SyncForNewWriters slow(two_second_sync);
  TempDir dir;
  RingParts ring;
  auto shared = make_worker_shared();
  const std::string path = dir.file("slow.wav");
  auto handle = spawn_worker(std::move(ring.consumer), shared, path, kRate, kChannels, 4096, 1024,
                             dsp::WindowKind::Hann);
  ASSERT_EQ(handle.wait_for_file(), path);

  backend::AudioStats stats;
  std::thread feeder([&] {
    std::vector<float> block(kBlockSamples);
    const auto begin = Clock::now();
    for (int b = 0; b < kBlocks; ++b) {
      // Exact in float: every value stays below 2^24.
      for (std::size_t i = 0; i < kBlockSamples; ++i) {
        block[i] = static_cast<float>(static_cast<std::size_t>(b) * kBlockSamples + i);
      }
      backend::process_capture_block<float>(
          block, kChannels, [](float x) { return x; }, ring.producer, *stats.peak_milli,
          *stats.dropped_samples, *stats.clipped_samples);
      std::this_thread::sleep_until(begin + 10ms * (b + 1));
    }
  });
  feeder.join();
  handle.request_stop();
  auto result = std::move(handle).join();
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ(stats.dropped_samples->load(), 0U);
  auto sound = testing::read_sound_file(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  ASSERT_EQ(sound->frames, std::int64_t{kBlocks} * (kRate / 100));
  EXPECT_EQ(sound->samples, iota_samples(kBlocks * kBlockSamples));

  std::lock_guard lock(g_slow_mutex);
  // At least one flush during the feed (two syncs), then the final flush and the rewrite.
  ASSERT_GE(g_slow_syncs.size(), 6U);
  EXPECT_EQ(g_slow_syncs.front().claimed, 0U);
  for (std::size_t i = 1; i < g_slow_syncs.size(); ++i) {
    SCOPED_TRACE("sync " + std::to_string(i));
    ASSERT_TRUE(g_slow_syncs[i].claimed.has_value());
    // The data the header claims was in the file when the sync before it began.
    EXPECT_LE(std::uint64_t{*g_slow_syncs[i].claimed} + wav_header_bytes(kChannels),
              g_slow_syncs[i - 1].file_bytes);
  }
  // The first flush claimed data while the take went on; the last sync is the final header's.
  EXPECT_GT(*g_slow_syncs[1].claimed, 0U);
  EXPECT_EQ(g_slow_syncs.back().claimed, std::uint32_t{kBlocks} * kBlockSamples * 4);
  // While the first flush's data sync stalled, the worker went on appending.
  EXPECT_GT(g_slow_syncs[1].file_bytes, g_slow_syncs[0].file_bytes);
}

// Stereo: a -6 dBFS tone on the left only at 1 kHz, a -12 dBFS tone on the right only at 3 kHz.
TEST(WorkerTraces, EachChannelAndMidSideArePublishedBesideTheMix) {
  TempDir dir;
  WorkerShared shared = make_worker_shared();
  const auto start = WorkerCore::Clock::now();
  auto writer = AutoRf64Writer::create_f32(dir.file("traces.wav"), 2, 48000);
  ASSERT_TRUE(writer.has_value());
  WorkerCore core(std::move(*writer), dsp::StftEngine(4096, 1024, 48000, 2, dsp::WindowKind::Hann),
                  shared, start);
  std::size_t frames = 0;
  const auto batch = [&](std::size_t n, std::chrono::milliseconds at) {
    std::vector<float> samples(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(frames + i) / 48000.0;
      samples[2 * i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 1000.0 * t));
      samples[2 * i + 1] = static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979 * 3000.0 * t));
    }
    frames += n;
    return core.process_batch(samples, start + at);
  };
  const auto peak_near = [](const std::vector<float>& db, double hz) {
    // 2049 bins in 683 values of 35.2 Hz.
    const auto at = static_cast<std::size_t>(std::lround(hz / (24000.0 / 682.0)));
    return *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(at - 2),
                             db.begin() + static_cast<std::ptrdiff_t>(at + 3));
  };
  ASSERT_TRUE(batch(8192, 40ms).has_value());
  // The plain mix: no traces.
  EXPECT_TRUE(shared.spectrum->traces.empty());

  set_spectrum_choices(*shared.analysis, {dsp::TraceMode::Channels, {}});
  ASSERT_TRUE(batch(4096, 80ms).has_value());
  ASSERT_TRUE(batch(4096, 120ms).has_value());
  ASSERT_EQ(shared.spectrum->traces.size(), 2U);
  ASSERT_EQ(shared.spectrum->sources.size(), 2U);
  EXPECT_EQ(shared.spectrum->sources[1], dsp::TraceSource::of_channel(1));
  const auto& left = shared.spectrum->traces[0];
  const auto& right = shared.spectrum->traces[1];
  // Within the Hann window's scalloping loss of their levels, and each tone only in its own.
  EXPECT_NEAR(peak_near(left, 1000.0), -6.02 - 0.7, 0.75);
  EXPECT_LT(peak_near(left, 3000.0), -100.0F);
  EXPECT_NEAR(peak_near(right, 3000.0), -12.04 - 0.7, 0.75);
  EXPECT_LT(peak_near(right, 1000.0), -100.0F);
  // The mix goes on feeding the spectrogram: both tones, each at half its amplitude.
  EXPECT_NEAR(peak_near(shared.spectrum->value, 1000.0), -12.04 - 0.7, 0.75);

  set_spectrum_choices(*shared.analysis,
                       {dsp::TraceMode::MidSide, {dsp::Averaging::Infinite, 1.0F, 0}});
  ASSERT_TRUE(batch(4096, 160ms).has_value());
  ASSERT_TRUE(batch(4096, 200ms).has_value());
  ASSERT_EQ(shared.spectrum->sources,
            (std::vector<dsp::TraceSource>{dsp::TraceSource::mid(), dsp::TraceSource::side()}));
  // Mid and side each hold half of each tone.
  EXPECT_NEAR(peak_near(shared.spectrum->traces[0], 1000.0), -12.04 - 0.7, 0.75);
  EXPECT_NEAR(peak_near(shared.spectrum->traces[1], 3000.0), -18.06 - 0.7, 0.75);
}

// The Bands view's levels: a sine's whole power in its band, whatever the bin it falls between,
// with the weighting's gain at its frequency (A at 100 Hz: -19.1 dB; at 1 kHz: 0).
TEST(WorkerBands, ASineReadsItsLevelInItsBandWeightedAsChosen) {
  struct Case {
    double hz;
    dsp::FrequencyWeighting weighting;
    double expected_db;
    double nominal;
  };
  const Case cases[] = {{1000.0, dsp::FrequencyWeighting::Z, -6.02, 1000.0},
                        {1000.0, dsp::FrequencyWeighting::A, -6.02, 1000.0},
                        {100.0, dsp::FrequencyWeighting::Z, -6.02, 100.0},
                        {100.0, dsp::FrequencyWeighting::A, -6.02 - 19.1, 100.0},
                        {4000.0, dsp::FrequencyWeighting::C, -6.02 - 0.8, 4000.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz " << dsp::weighting_name(c.weighting));
    TempDir dir;
    WorkerShared shared = make_worker_shared();
    const auto start = WorkerCore::Clock::now();
    auto writer = AutoRf64Writer::create_f32(dir.file("bands.wav"), 1, 48000);
    ASSERT_TRUE(writer.has_value());
    WorkerCore core(std::move(*writer),
                    dsp::StftEngine(16384, 4096, 48000, 1, dsp::WindowKind::Hann), shared, start);
    // 2.9 Hz bins: the 100 Hz band's 23 Hz hold the Hann window's main lobe.
    set_analysis(*shared.analysis, {16384, 4096, dsp::WindowKind::Hann});
    set_spectrum_choices(*shared.analysis, {dsp::TraceMode::Mix, {}, 3, c.weighting});
    std::size_t done = 0;
    for (int pass = 1; pass <= 3; ++pass) {
      std::vector<float> samples(16384);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(done + i) / 48000.0;
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * c.hz * t));
      }
      done += samples.size();
      ASSERT_TRUE(core.process_batch(samples, start + pass * 40ms).has_value());
    }
    const std::vector<dsp::OctaveBand> bands = dsp::octave_bands(dsp::BandFraction::ThirdOctave);
    ASSERT_EQ(shared.spectrum->bands.size(), bands.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (bands[i].nominal_hz == c.nominal) {
        EXPECT_NEAR(shared.spectrum->bands[i], c.expected_db, 0.2);
      }
    }
  }
}

}  // namespace
}  // namespace velarion::io
