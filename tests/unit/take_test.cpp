// The take without the window: start (file before stream), poll, stop and the outcome as data.
#include "take/take.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.hpp"
#include "file_size_limit.hpp"
#include "take/outcome_text.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::take {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;

class TakeTest : public ::testing::Test {
 protected:
  TakeSpec spec(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    TakeSpec s;
    s.sources = {fake_device("d0", "Mic", {rate}, {channels})};
    s.sample_rate = rate;
    s.channels = channels;
    s.output = dir.file(name);
    return s;
  }
  // Waits (without a deadline that a busy machine could miss by much) until `done` holds.
  template <typename Done>
  static bool wait_until(Done done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  FakeBackend backend{script, "fake"};
  TempDir dir;
};

TEST_F(TakeTest, StartAndStopRecordAWavFileAndTellWhatItHolds) {
  TakeSpec s = spec("take.wav", 96000, 1);
  s.sources = {fake_device("d1", "Monitor of Sink", {44100, 96000}, {1, 2}, true)};
  auto take = Take::start(s, backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  ASSERT_EQ(script->started.size(), 1U);
  EXPECT_EQ(script->started[0].device_id, "d1");
  EXPECT_EQ(script->started[0].sample_rate, 96000U);
  EXPECT_EQ(script->started[0].channels, 1U);
  EXPECT_TRUE(script->started[0].is_loopback);
  EXPECT_TRUE(take->stats().running->load());
  EXPECT_EQ(take->path(), dir.file("take.wav"));
  EXPECT_EQ(take->poll(), std::nullopt);

  EXPECT_EQ(script->push(std::vector<float>(9600, 0.25F)), 0U);
  ASSERT_TRUE(wait_until([&] { return take->frames_written() == 9600; }));
  EXPECT_EQ(take->bytes_written(), 80U + 9600U * 4U);
  const TakeOutcome out = take->stop();
  EXPECT_EQ(out.end, TakeEnd::Stopped);
  EXPECT_FALSE(out.cause.has_value());
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.path, std::filesystem::canonical(dir.file("take.wav")).string());
  EXPECT_EQ(out.frames, 9600U);
  EXPECT_EQ(out.bytes, std::filesystem::file_size(dir.file("take.wav")));
  EXPECT_TRUE(out.length_known);
  EXPECT_FALSE(out.rf64);
  EXPECT_EQ(out.sample_rate, 96000U);
  EXPECT_EQ(out.channels, 1U);
  EXPECT_TRUE(out.loudness.has_value());
  EXPECT_TRUE(saved(out));
  EXPECT_EQ(status_text(out), "Stopped. Saved WAV file.");
  EXPECT_FALSE(take->stats().running->load());
  EXPECT_EQ(script->stop_calls, 1);
  // Stopping again changes nothing and asks the stream nothing.
  EXPECT_EQ(take->stop().frames, 9600U);
  EXPECT_EQ(script->stop_calls, 1);

  auto file = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->sample_rate, 96000);
  EXPECT_EQ(file->channels, 1);
  EXPECT_EQ(file->samples, std::vector<float>(9600, 0.25F));
}

TEST_F(TakeTest, AFailedStreamStartUndoesTheTakeAndLeavesNoFileBehind) {
  script->start_error = "Selected input device not found";
  auto failed = Take::start(spec("failed.wav"), backend);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Selected input device not found");
  EXPECT_FALSE(std::filesystem::exists(dir.file("failed.wav")));
  // The next take gets the name asked for, not a number.
  script->start_error.reset();
  auto take = Take::start(spec("failed.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_EQ(take->path(), dir.file("failed.wav"));
}

// A file that cannot be created fails the start before any stream is asked for.
TEST_F(TakeTest, AnUncreatableOutputFailsTheStartWithoutAStream) {
  auto failed = Take::start(spec("missing/dir/out.wav"), backend);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "cannot create " + dir.file("missing/dir/out.wav") + ": No such file or directory");
  EXPECT_TRUE(script->started.empty());
}

// The failed start's empty file goes; an earlier take at the same name stays as it was.
TEST_F(TakeTest, AFailedStartOnAnExistingTakeLeavesTheTakeAlone) {
  {
    auto take = Take::start(spec("take.wav", 48000, 1), backend);
    ASSERT_TRUE(take.has_value()) << take.error();
    EXPECT_EQ(script->push(std::vector<float>(4800, 0.5F)), 0U);
    ASSERT_EQ(take->stop().end, TakeEnd::Stopped);
  }
  script->start_error = "device busy";
  auto failed = Take::start(spec("take.wav", 48000, 1), backend);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "device busy");
  auto kept = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->samples, std::vector<float>(4800, 0.5F));
  EXPECT_FALSE(std::filesystem::exists(dir.file("take-2.wav")));
}

// The stream is stopped before the worker is told to finish, so a block the stream delivers
// while it stops still reaches the file.
TEST_F(TakeTest, StopStopsTheStreamFirstSoItsLastBlockReachesTheFile) {
  std::vector<float> last_block(2048);
  for (std::size_t i = 0; i < last_block.size(); ++i) last_block[i] = -float(i + 1);
  script->on_stop = [&](backend::SampleProducer& producer) {
    // Give the worker every chance to have finished already if it had been told to.
    std::this_thread::sleep_for(20ms);
    for (float x : last_block) ASSERT_TRUE(producer.try_push(x));
  };
  auto take = Take::start(spec("last.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  const std::vector<float> body(4800, 0.25F);
  EXPECT_EQ(script->push(body), 0U);
  const TakeOutcome out = take->stop();
  EXPECT_EQ(out.end, TakeEnd::Stopped);
  EXPECT_EQ(out.frames, (body.size() + last_block.size()) / 2);
  auto file = testing::read_sound_file(dir.file("last.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  std::vector<float> expected = body;
  expected.insert(expected.end(), last_block.begin(), last_block.end());
  EXPECT_EQ(file->samples, expected);
}

// A failing stop_stream is the outcome of a take that was going well; one the full disk ended
// tells that, as a stream that ended does, also when stopping the stream afterwards complains.
// The file is finalized either way.
TEST_F(TakeTest, AStopErrorIsTheOutcomeUnlessTheDiskFilledFirst) {
  struct Case {
    bool disk_fills;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    script->stop_error = "device vanished";
    std::optional<testing::FileSizeLimit> full;
    if (c.disk_fills) full.emplace(80 + 1000);  // the disk fills after 1000 bytes of samples
    const std::string name = c.disk_fills ? "full.wav" : "fine.wav";
    auto take = Take::start(spec(name), backend);
    ASSERT_TRUE(take.has_value()) << take.error();
    script->push(std::vector<float>(4096, 0.5F));
    if (c.disk_fills) {
      ASSERT_TRUE(wait_until([&] { return take->poll().has_value(); }));
    }
    const TakeOutcome out = take->stop();
    full.reset();
    if (c.disk_fills) {
      EXPECT_EQ(out.end, TakeEnd::WriteFailed);
      EXPECT_EQ(out.error, "write failed: File too large");
      EXPECT_EQ(status_text(out),
                "Recording stopped: the file reached the largest size the system allows. Saved "
                "WAV file, 0.0 s.");
    } else {
      EXPECT_EQ(out.end, TakeEnd::StopFailed);
      EXPECT_EQ(out.error, "device vanished");
      EXPECT_EQ(status_text(out), "Stop failed: device vanished");
    }
    EXPECT_FALSE(saved(out));
    EXPECT_TRUE(testing::read_sound_info(dir.file(name)).has_value()) << name;
  }
}

// A worker that fails on its own (the disk filled) is seen by poll; the file keeps, finalized,
// what reached it, and the outcome says why in the words of the other ends of a take.
TEST_F(TakeTest, PollSeesAWorkerThatEndedOnItsOwn) {
  const testing::FileSizeLimit full(80 + 1000);
  ASSERT_TRUE(full.ok());
  auto take = Take::start(spec("full.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_EQ(take->poll(), std::nullopt);  // a live take goes on
  script->push(std::vector<float>(4096, 0.5F));
  ASSERT_TRUE(wait_until([&] { return take->poll().has_value(); }));
  EXPECT_EQ(take->poll(), TakeEnd::WriteFailed);
  const TakeOutcome out = take->stop();
  EXPECT_EQ(out.end, TakeEnd::WriteFailed);
  EXPECT_EQ(out.error, "write failed: File too large");
  EXPECT_EQ(status_text(out),
            "Recording stopped: the file reached the largest size the system allows. Saved WAV "
            "file, 0.0 s.");
  EXPECT_FALSE(saved(out));
  EXPECT_EQ(out.frames, 1000U / 8U);  // the whole frames that fit
  auto info = testing::read_sound_info(dir.file("full.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->frames, 1000 / 8);
}

// A healthy take goes on through any number of polls.
TEST_F(TakeTest, PollLeavesAHealthyTakeRunning) {
  auto take = Take::start(spec("ok.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  for (int i = 0; i < 5; ++i) {
    script->push(std::vector<float>(960, 0.5F));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(take->poll(), std::nullopt);
  }
  EXPECT_EQ(take->stop().end, TakeEnd::Stopped);
}

// The frame limit: exactly that many frames in the file, with blocks that do not end on it, and
// the take ends by itself. The header is written once, when the worker finalizes.
TEST_F(TakeTest, AFrameLimitGivesExactlyThatManyFramesAndEndsTheTake) {
  for (const std::uint32_t rate : {44100U, 48000U}) {
    TakeSpec s = spec("limit-" + std::to_string(rate) + ".wav", rate, 2);
    s.frame_limit = rate;  // one second
    auto take = Take::start(s, backend);
    ASSERT_TRUE(take.has_value()) << take.error();
    std::size_t pushed = 0;
    while (!take->poll()) {
      std::vector<float> block(2 * 1000);
      for (std::size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<float>((pushed + k) % 1000) / 1000.0F;
      }
      pushed += block.size();
      script->push(block);
      std::this_thread::sleep_for(2ms);
      ASSERT_LT(pushed, std::size_t{2} * rate * 30) << "the take did not end at its limit";
    }
    EXPECT_EQ(take->poll(), TakeEnd::ReachedLimit);
    const auto written = std::filesystem::last_write_time(s.output);
    std::this_thread::sleep_for(20ms);
    const TakeOutcome out = take->stop();
    EXPECT_EQ(out.end, TakeEnd::ReachedLimit);
    EXPECT_TRUE(saved(out));
    EXPECT_EQ(out.frames, rate);
    EXPECT_EQ(out.bytes, 80U + std::uint64_t{rate} * 8U);
    // Nothing touched the file after the worker finalized it.
    EXPECT_EQ(std::filesystem::last_write_time(s.output), written);
    auto file = testing::read_sound_file(s.output);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->frames, rate);
    for (std::size_t i = 0; i < file->samples.size(); ++i) {
      ASSERT_EQ(file->samples[i], static_cast<float>(i % 1000) / 1000.0F) << i;
    }
  }
}

// The status line's peak: a single full-scale sample between two looks of a quiet signal is
// seen, on its own channel, and the next look starts afresh.
TEST_F(TakeTest, ChannelPeaksSeeEverySampleBetweenTwoLooks) {
  auto take = Take::start(spec("peaks.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  std::vector<float> quiet(2 * 4800, 0.01F);
  script->push(quiet);
  ASSERT_TRUE(wait_until([&] { return take->frames_written() == 4800; }));
  std::vector<float> first = take->take_channel_peaks();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_FLOAT_EQ(first[0], 0.01F);
  EXPECT_FLOAT_EQ(first[1], 0.01F);

  std::vector<float> click = quiet;
  click[2 * 1234 + 1] = -1.0F;  // one sample of the right channel, in the middle of the block
  click[2 * 10] = std::numeric_limits<float>::quiet_NaN();
  script->push(click);
  script->push(quiet);  // the click is long gone from any recent-sample history
  ASSERT_TRUE(wait_until([&] { return take->frames_written() == 3 * 4800; }));
  const std::vector<float> second = take->take_channel_peaks();
  EXPECT_FLOAT_EQ(second[0], 0.01F);
  EXPECT_FLOAT_EQ(second[1], 1.0F);
  const std::vector<float> third = take->take_channel_peaks();
  EXPECT_EQ(third, std::vector<float>(2, 0.0F));
  (void)take->stop();
}

// A take nobody stopped is stopped and finalized when it goes: the stream stopped, the worker
// joined, the header telling what the file holds.
TEST_F(TakeTest, ATakeThatGoesAwayUnstoppedIsFinalized) {
  {
    auto take = Take::start(spec("dropped.wav"), backend);
    ASSERT_TRUE(take.has_value()) << take.error();
    script->push(std::vector<float>(2 * 2400, 0.5F));
    // Moving it keeps the one take running.
    Take moved = std::move(*take);
    ASSERT_TRUE(wait_until([&] { return moved.frames_written() == 2400; }));
  }
  EXPECT_EQ(script->stop_calls, 1);
  auto file = testing::read_sound_file(dir.file("dropped.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->samples, std::vector<float>(2 * 2400, 0.5F));
}

TEST_F(TakeTest, AStreamThatEndsOnItsOwnIsTheOutcome) {
  auto take = Take::start(spec("ended.wav"), backend);
  ASSERT_TRUE(take.has_value()) << take.error();
  script->push(std::vector<float>(2 * 4800, 0.5F));
  {
    std::lock_guard lock(script->mutex);
    script->stats->stream_fault->report("Connection terminated");
  }
  EXPECT_EQ(take->poll(), TakeEnd::StreamEnded);
  script->stop_error = "Connection terminated";  // stopping it again complains too
  ::testing::internal::CaptureStderr();
  const TakeOutcome out = take->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Audio stream error: Connection terminated\n");
  EXPECT_EQ(out.end, TakeEnd::StreamEnded);
  EXPECT_EQ(out.cause, "Connection terminated");
  EXPECT_EQ(out.frames, 4800U);
  EXPECT_FALSE(saved(out));
}

}  // namespace
}  // namespace velarion::take
