#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "io/rf64_writer.hpp"
#include "wav_file.hpp"

namespace {

using velarion::io::AutoRf64Writer;
using velarion::testing::fourcc_at;
using velarion::testing::le_u32;
using velarion::testing::le_u64;
using velarion::testing::read_file_bytes;
using velarion::testing::read_sound_frames;
using velarion::testing::read_sound_info;
namespace fs = std::filesystem;

constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kTailFrames = 1000;
// 4 GiB of data plus a tail: past both the 32-bit RIFF and data size limits.
constexpr std::uint64_t kFrames = (std::uint64_t{1} << 32) / (4 * kChannels) + kTailFrames;
constexpr std::uint64_t kDataBytes = kFrames * kChannels * 4;
constexpr std::uint64_t kSpaceNeeded = 4'500'000'000;

// Removes the directory and the multi-gigabyte file in it however the test ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(const fs::path& parent) {
    std::string tmpl = (parent / "velarion-rf64-large-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDirGuard() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each test gets its own directory in the temp folder, and is skipped where the folder lacks
// the room for a file past 4 GiB.
class Rf64LargeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path parent = fs::temp_directory_path();
    std::error_code ec;
    const fs::space_info space = fs::space(parent, ec);
    ASSERT_FALSE(ec) << "cannot query free space of " << parent << ": " << ec.message();
    if (space.available < kSpaceNeeded) {
      GTEST_SKIP() << "needs about 4.5 GB free in " << parent << " for a file past 4 GiB; only "
                   << space.available << " bytes are available";
    }
    dir_.emplace(parent);
    ASSERT_FALSE(dir_->path().empty()) << "cannot create a directory in " << parent;
  }

  std::string file(const std::string& name) const { return (dir_->path() / name).string(); }

 private:
  std::optional<TempDirGuard> dir_;
};

// Every sample of the body says where it is: the low 24 bits of its index in the mantissa and
// sign of a value in [1, 2), so a misplaced or repeated block shows.
float body_sample(std::uint64_t index) {
  const auto i = static_cast<std::uint32_t>(index);
  return std::bit_cast<float>(0x3F800000u | (i & 0x007FFFFFu) | ((i & 0x00800000u) << 8));
}

// The last frames look like nothing in the body: small values, opposite ramps per channel.
float tail_sample(std::uint64_t tail_frame, std::uint16_t channel) {
  const float step = 1e-4f * static_cast<float>(tail_frame);
  return channel == 0 ? -0.5f - step : 0.25f + step;
}

float expected_sample(std::uint64_t index) {
  const std::uint64_t frame = index / kChannels;
  const std::uint64_t tail_start = kFrames - kTailFrames;
  if (frame >= tail_start) {
    return tail_sample(frame - tail_start, static_cast<std::uint16_t>(index % kChannels));
  }
  return body_sample(index);
}

std::vector<std::uint32_t> expected_bits(std::uint64_t first_frame, std::uint64_t frames) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = first_frame * kChannels; i < (first_frame + frames) * kChannels; ++i) {
    out.push_back(std::bit_cast<std::uint32_t>(expected_sample(i)));
  }
  return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float s : samples) out.push_back(std::bit_cast<std::uint32_t>(s));
  return out;
}

TEST_F(Rf64LargeFileTest, RecordingPastFourGibFinalizesAsRf64ThatLibsndfileReads) {
  const std::string path = file("large.wav");

  auto writer = AutoRf64Writer::create_f32(path, kChannels, kRate);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  constexpr std::uint64_t kBatch = 1 << 21;  // 8 MiB per append
  const std::uint64_t total_samples = kFrames * kChannels;
  std::vector<float> batch(kBatch);
  for (std::uint64_t start = 0; start < total_samples; start += kBatch) {
    const std::uint64_t n = std::min(kBatch, total_samples - start);
    for (std::uint64_t i = 0; i < n; ++i) batch[i] = expected_sample(start + i);
    auto r = writer->write_interleaved_f32({batch.data(), n});
    ASSERT_TRUE(r.has_value()) << "at sample " << start << ": " << r.error();
  }
  ASSERT_EQ(writer->data_bytes(), kDataBytes);
  auto rf64 = std::move(*writer).finalize();
  ASSERT_TRUE(rf64.has_value()) << rf64.error();
  EXPECT_TRUE(*rf64);
  EXPECT_EQ(fs::file_size(path), 80 + kDataBytes);

  auto head = read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value()) << head.error();
  ASSERT_EQ(head->size(), 80u);
  EXPECT_EQ(fourcc_at(*head, 0), "RF64");
  EXPECT_EQ(le_u32(*head, 4), 0xFFFFFFFFu);
  EXPECT_EQ(fourcc_at(*head, 12), "ds64");
  EXPECT_EQ(le_u64(*head, 20), kDataBytes + 72);
  EXPECT_EQ(le_u64(*head, 28), kDataBytes);
  EXPECT_EQ(le_u64(*head, 36), kFrames);
  EXPECT_EQ(le_u32(*head, 76), 0xFFFFFFFFu);

  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, static_cast<std::int64_t>(kFrames));
  EXPECT_EQ(info->channels, kChannels);
  EXPECT_EQ(info->sample_rate, static_cast<int>(kRate));
  EXPECT_EQ(info->format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);

  // Ask for more than is left: exactly the tail comes back, bit for bit.
  const std::uint64_t tail_start = kFrames - kTailFrames;
  auto tail = read_sound_frames(path, static_cast<std::int64_t>(tail_start), kTailFrames + 50);
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ(tail->size(), kTailFrames * kChannels);
  EXPECT_EQ(bits_of(*tail), expected_bits(tail_start, kTailFrames));
  EXPECT_EQ((*tail)[0], -0.5f);
  EXPECT_EQ((*tail)[1], 0.25f);

  // The start, and the frames around byte 4 GiB of the file.
  auto first = read_sound_frames(path, 0, 64);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(bits_of(*first), expected_bits(0, 64));
  const std::uint64_t at_4gib = ((std::uint64_t{1} << 32) - 80) / (4 * kChannels);
  auto middle = read_sound_frames(path, static_cast<std::int64_t>(at_4gib - 32), 64);
  ASSERT_TRUE(middle.has_value()) << middle.error();
  EXPECT_EQ(bits_of(*middle), expected_bits(at_4gib - 32, 64));
}

// Sample i of the recording below: its index modulo 2^24, exact in float.
float counting_sample(std::uint64_t index) {
  return static_cast<float>(index & 0xFFFFFF);
}

// A whole recording through RecorderApp, the ring and the worker, past 4 GiB of data: while it
// runs the periodic flushes turn the header into RF64 form with truthful sizes, and Stop
// reports the RF64 file.
TEST_F(Rf64LargeFileTest, ARecordingPastFourGibStopsWithSavedRf64) {
  const std::string path = file("take.wav");

  auto script = std::make_shared<velarion::testing::FakeBackendScript>();
  script->devices = {velarion::testing::fake_device("d0", "Source", {kRate}, {kChannels})};
  velarion::app::RecorderApp app([script](velarion::backend::BackendChoice choice) {
    return std::make_unique<velarion::testing::FakeBackend>(script, choice.display_name());
  });
  app.output_path = path;
  app.fft_size = 16384;
  app.fft_overlap_percent = 0;
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");

  // The capture side: as fast as the ring takes it, nothing dropped.
  std::uint64_t pushed_samples = 0;
  std::vector<float> block(1 << 16);
  auto push = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) block[i] = counting_sample(pushed_samples + i);
    std::size_t done = 0;
    while (done < n) {
      std::size_t now = 0;
      {
        std::lock_guard lock(script->mutex);
        now = script->producer->push_some(std::span(block).subspan(done, n - done));
        script->producer->notify_consumer();
      }
      done += now;
      if (now == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pushed_samples += n;
  };
  while (pushed_samples < kFrames * kChannels) {
    push(static_cast<std::size_t>(
        std::min<std::uint64_t>(block.size(), kFrames * kChannels - pushed_samples)));
  }
  // Flushes come every 750 ms while data keeps coming: keep a trickle going until one has put
  // the header into its RF64 form.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool rf64_seen = false;
  while (!rf64_seen && std::chrono::steady_clock::now() < deadline) {
    push(960);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto head = read_file_bytes(path, 0, 80);
    ASSERT_TRUE(head.has_value()) << head.error();
    rf64_seen = fourcc_at(*head, 0) == "RF64";
    if (rf64_seen) {
      // Whatever the header claims, the file holds.
      const auto size = fs::file_size(path);
      EXPECT_EQ(fourcc_at(*head, 12), "ds64");
      EXPECT_LE(le_u64(*head, 28), size - 80);
      EXPECT_LE(le_u64(*head, 20), size - 8);
      EXPECT_GT(le_u64(*head, 28), 0xFFFFFFFFull - 72);
      EXPECT_EQ(le_u32(*head, 76), 0xFFFFFFFFu);
    }
  }
  EXPECT_TRUE(rf64_seen) << "no flush put the header into RF64 form";
  app.stop_recording();
  EXPECT_EQ(app.status, "Stopped. Saved RF64 file.");
  EXPECT_EQ(app.stats.dropped_samples->load(), 0u);
  EXPECT_EQ(fs::file_size(path), 80 + pushed_samples * 4);
  const std::uint64_t frames_total = pushed_samples / kChannels;

  auto info = read_sound_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, static_cast<std::int64_t>(frames_total));
  EXPECT_EQ(info->format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  for (const std::uint64_t first :
       {std::uint64_t{0}, ((std::uint64_t{1} << 32) - 80) / 8 - 32, frames_total - 64}) {
    auto frames = read_sound_frames(path, static_cast<std::int64_t>(first), 64);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    ASSERT_EQ(frames->size(), 64u * kChannels);
    for (std::size_t i = 0; i < frames->size(); ++i) {
      ASSERT_EQ((*frames)[i], counting_sample(first * kChannels + i)) << "frame " << first;
    }
  }
}

}  // namespace
