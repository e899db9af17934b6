// The worker's meters and loudness: computed from the batches it handles, published in their
// cells, read once more when the take ends, and left out when the cells are.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "io/worker.hpp"
#include "temp_dir.hpp"

namespace velarion::io {
namespace {

using testing::TempDir;
using Clock = WorkerCore::Clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// 100 ms of a 1 kHz sine per channel, each at its own peak level (dBFS; NaN: silent).
std::vector<float> tenth(const std::vector<double>& dbfs, std::size_t index) {
  const std::size_t frames = kRate / 10;
  std::vector<float> out;
  out.reserve(frames * dbfs.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const double n = static_cast<double>(index * frames + i);
    const double x = std::sin(2.0 * std::numbers::pi * 1000.0 * n / kRate);
    for (const double level : dbfs) {
      out.push_back(std::isnan(level) ? 0.0F
                                      : static_cast<float>(std::pow(10.0, level / 20.0) * x));
    }
  }
  return out;
}

class WorkerLevels : public ::testing::Test {
 protected:
  WorkerCore make_core(std::uint16_t channels) {
    auto writer = AutoRf64Writer::create_f32(dir.file("levels.wav"), channels, kRate);
    EXPECT_TRUE(writer.has_value());
    return WorkerCore(std::move(*writer),
                      dsp::StftEngine(1024, 256, kRate, channels, dsp::WindowKind::Hann), shared,
                      start);
  }
  // Feeds `tenths` batches of 100 ms, each handled 100 ms after the one before.
  void run(WorkerCore& core, const std::vector<double>& dbfs, std::size_t tenths) {
    for (std::size_t i = 0; i < tenths; ++i) {
      ASSERT_TRUE(core.process_batch(tenth(dbfs, i), start + (i + 1) * 100ms).has_value());
    }
  }

  TempDir dir;
  WorkerShared shared = make_worker_shared();
  Clock::time_point start = Clock::now();
};

TEST_F(WorkerLevels, MetersAndLoudnessArePublishedWhileRecordingAndFinalAfterTheEnd) {
  const double nan = std::nan("");
  auto core = make_core(2);
  // The left channel only: -6 dBFS on the meter, -23 - 3 LUFS for the pair.
  run(core, {-6.0, nan}, 50);
  {
    std::lock_guard lock(shared.meters->mutex);
    ASSERT_EQ(shared.meters->value.size(), 2u);
    EXPECT_NEAR(shared.meters->value[0].rms_db, -9.0, 0.05);
    EXPECT_NEAR(shared.meters->value[0].peak_db, -6.0, 0.05);
    EXPECT_EQ(shared.meters->value[1].rms_db, -INFINITY);
    EXPECT_EQ(shared.meters->value[1].peak_db, -INFINITY);
  }
  // A stereo sine of peak P dBFS reads P LUFS (the K-weighting at 1 kHz and the sine's RMS
  // cancel); on one channel of the two, 3.01 dB less.
  const double expected = -6.0 - 10.0 * std::log10(2.0);
  {
    std::lock_guard lock(shared.loudness->mutex);
    EXPECT_TRUE(shared.loudness->available);
    EXPECT_FALSE(shared.loudness->final);
    EXPECT_TRUE(shared.loudness->error.empty());
    EXPECT_NEAR(shared.loudness->value.momentary_lufs, expected, 0.1);
    EXPECT_NEAR(shared.loudness->value.short_term_lufs, expected, 0.1);
    EXPECT_NEAR(shared.loudness->value.true_peak_db, -6.0, 0.2);
  }
  ASSERT_TRUE(core.finish().has_value());
  std::lock_guard lock(shared.loudness->mutex);
  EXPECT_TRUE(shared.loudness->final);
  EXPECT_NEAR(shared.loudness->value.integrated_lufs, expected, 0.1);
  EXPECT_EQ(dsp::loudness_summary(shared.loudness->value),
            dsp::loudness_summary({0, 0, expected, 0, -6.0}));
}

TEST_F(WorkerLevels, TheNamesInTheMetersCellPickTheLoudnessWeights) {
  {
    std::lock_guard lock(shared.meters->mutex);
    shared.meters->names = {"L", "R", "LFE"};
  }
  auto core = make_core(3);
  // A loud LFE counts for nothing: the pair alone reads -23.
  run(core, {-23.0, -23.0, -3.0}, 30);
  ASSERT_TRUE(core.finish().has_value());
  std::lock_guard lock(shared.loudness->mutex);
  EXPECT_NEAR(shared.loudness->value.integrated_lufs, -23.0, 0.1);
  // The true peak is the highest of all channels, the LFE's included.
  EXPECT_NEAR(shared.loudness->value.true_peak_db, -3.0, 0.2);
}

TEST_F(WorkerLevels, NamesOfAnotherCountFallBackToTheDefaults) {
  {
    std::lock_guard lock(shared.meters->mutex);
    shared.meters->names = {"LFE"};
  }
  auto core = make_core(2);
  run(core, {-23.0, -23.0}, 30);
  ASSERT_TRUE(core.finish().has_value());
  std::lock_guard lock(shared.loudness->mutex);
  EXPECT_NEAR(shared.loudness->value.integrated_lufs, -23.0, 0.1);
}

TEST_F(WorkerLevels, WithoutTheirCellsNoLevelsAreKept) {
  shared.meters = nullptr;
  shared.loudness = nullptr;
  auto core = make_core(2);
  EXPECT_FALSE(core.levels().has_value());
  run(core, {-6.0, -6.0}, 5);
  EXPECT_TRUE(core.finish().has_value());
}

TEST_F(WorkerLevels, MetersAloneRunWithoutLoudness) {
  auto loudness = shared.loudness;
  shared.loudness = nullptr;
  auto core = make_core(2);
  ASSERT_TRUE(core.levels().has_value());
  run(core, {-12.0, -12.0}, 5);
  EXPECT_FALSE(core.levels()->loudness().has_value());
  std::lock_guard lock(shared.meters->mutex);
  ASSERT_EQ(shared.meters->value.size(), 2u);
  EXPECT_NEAR(shared.meters->value[1].peak_db, -12.0, 0.05);
  EXPECT_FALSE(loudness->available);
}

}  // namespace
}  // namespace velarion::io
