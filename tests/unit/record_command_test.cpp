// `velarion record` over a scripted source: the duration is exact and the file is written once,
// and the status line's peak sees every sample between two lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/record.hpp"
#include "fake_backend.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::cli {
namespace {

using testing::fake_device;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Feeds the running stream blocks of `frames` stereo frames every `pace` until told to stop;
// `sample(i)` gives interleaved sample i of the whole feed.
class Feeder {
 public:
  template <typename Sample>
  Feeder(std::shared_ptr<FakeBackendScript> script, std::size_t frames,
         std::chrono::milliseconds pace, Sample sample)
      : thread_([this, script, frames, pace, sample] {
          std::size_t next = 0;
          while (!done_.load()) {
            bool running = false;
            {
              std::lock_guard lock(script->mutex);
              running = script->producer.has_value();
            }
            if (running) {
              std::vector<float> block(2 * frames);
              for (float& x : block) x = sample(next++);
              script->push(block);
            }
            std::this_thread::sleep_for(pace);
          }
        }) {}
  ~Feeder() {
    done_.store(true);
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class RecordCommand : public ::testing::Test {
 protected:
  int record(const RecordOptions& options, bool status_line = false) {
    RecordContext context{out, err, testing::fake_backend_factory(script), status_line};
    return run_record(options, context);
  }

  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  std::ostringstream out;
  std::ostringstream err;
  TempDir dir;
};

// Blocks that never end on the limit, more of them than it: the file holds exactly the frames
// asked for, and what the worker finalized is what stays (nothing rewrites or cuts it later).
TEST_F(RecordCommand, ADurationIsExactAndTheFileIsWrittenOnce) {
  for (const std::uint32_t rate : {44100U, 48000U}) {
    script->devices = {fake_device("d0", "Mic", {rate}, {2}, false, rate, 2)};
    const std::string path = dir.file("take-" + std::to_string(rate) + ".wav");
    std::string at_stream_stop;
    script->on_stop = [&](backend::SampleProducer&) { at_stream_stop = file_bytes(path); };
    RecordOptions options;
    options.output = path;
    options.duration_seconds = 1.0;
    out.str("");
    {
      const Feeder feeder(script, 333, 1ms,
                          [](std::size_t i) { return static_cast<float>(i % 977) / 977.0F; });
      ASSERT_EQ(record(options), 0) << err.str();
    }
    EXPECT_TRUE(out.str().starts_with("Saved " + path + ": 1.000 s, " + std::to_string(rate) +
                                      " Hz, 2 ch, "))
        << out.str();
    const auto file = testing::read_sound_file(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->frames, rate);
    EXPECT_EQ(std::filesystem::file_size(path), 80U + std::uint64_t{rate} * 8U);
    for (std::size_t i = 0; i < file->samples.size(); ++i) {
      ASSERT_EQ(file->samples[i], static_cast<float>(i % 977) / 977.0F) << i;
    }
    // The worker had finalized the file when the take stopped the stream; nothing after it
    // wrote to the file.
    EXPECT_EQ(file_bytes(path), at_stream_stop);
  }
}

// A single full-scale sample between two lines of a quiet signal shows on its own channel in
// exactly one line.
TEST_F(RecordCommand, TheStatusLineShowsASingleFullScaleSampleBetweenTwoLines) {
  script->devices = {fake_device("d0", "Mic", {48000}, {2}, false, 48000, 2)};
  RecordOptions options;
  options.output = dir.file("click.wav");
  options.duration_seconds = 2.0;
  // 10 ms blocks in real time; the click is one right-channel sample a second in.
  constexpr std::size_t click = 2 * 48000 + 1;
  {
    const Feeder feeder(script, 480, 10ms, [](std::size_t i) {
      return i == click ? -1.0F : (i % 2 == 0 ? 0.01F : -0.01F);
    });
    ASSERT_EQ(record(options, true), 0) << err.str();
  }
  std::vector<std::string> lines;
  std::stringstream text(err.str());
  for (std::string line; std::getline(text, line, '\r');) {
    if (line.find(" peak ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 4U) << err.str();
  int clicked = 0;
  for (const std::string& line : lines) {
    if (line.find(" peak -40.0 0.0 dBFS") != std::string::npos) {
      ++clicked;
    } else {
      // Every other line shows the quiet signal (or nothing yet, at the very start).
      EXPECT_TRUE(line.find(" peak -40.0 -40.0 dBFS") != std::string::npos ||
                  line.find(" peak -inf -inf dBFS") != std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(clicked, 1) << err.str();
}

// `record` marks and takes the system's default device, as `list` marks it, wherever it is in
// the listing.
TEST_F(RecordCommand, TheDefaultDeviceIsTheOneListMarks) {
  backend::AudioDeviceInfo chosen = fake_device("dev:b", "Headset Mic", {44100}, {1});
  chosen.is_default = true;
  script->devices = {fake_device("dev:a", "Monitor of Speakers"), chosen};
  RecordOptions options;
  options.source = "no such source";
  EXPECT_EQ(record(options), 2);
  EXPECT_NE(err.str().find("  dev:b  Headset Mic  [default]\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("  dev:a  Monitor of Speakers\n"), std::string::npos) << err.str();
  std::ostringstream listed;
  std::ostringstream listed_err;
  const char* const list_args[] = {"velarion", "list"};
  EXPECT_EQ(
      run_command_line(2, list_args, listed, listed_err, testing::fake_backend_factory(script)), 0);
  EXPECT_NE(listed.str().find("dev:b  Headset Mic  [default]"), std::string::npos) << listed.str();

  // Without --source the default is what is recorded.
  options.source.reset();
  options.output = dir.file("default.wav");
  options.duration_seconds = 0.1;
  {
    const Feeder feeder(script, 441, 1ms, [](std::size_t) { return 0.5F; });
    ASSERT_EQ(record(options), 0) << err.str();
  }
  ASSERT_FALSE(script->started.empty());
  EXPECT_EQ(script->started.back().device_id, "dev:b");
  EXPECT_EQ(script->started.back().sample_rate, 44100U);
  EXPECT_EQ(script->started.back().channels, 1U);
}

}  // namespace
}  // namespace velarion::cli

namespace velarion::cli {
namespace {

// With no sound server, record gives the reason list gives, not "No input devices found".
TEST_F(RecordCommand, AnUnreachableServerIsReportedAsListReportsIt) {
  script->enumerate_error = "no sound server reachable (Connection refused)";
  RecordOptions options;
  options.output = dir.file("none.wav");
  EXPECT_EQ(record(options), 1);
  std::ostringstream listed;
  std::ostringstream listed_err;
  const char* const list_args[] = {"velarion", "list"};
  EXPECT_EQ(
      run_command_line(2, list_args, listed, listed_err, testing::fake_backend_factory(script)), 1);
  const std::string line =
      "Error: cannot list device inputs: no sound server reachable "
      "(Connection refused)\n";
  EXPECT_EQ(err.str(), line);
  EXPECT_NE(listed_err.str().find(line), std::string::npos) << listed_err.str();
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.wav")));
}

}  // namespace
}  // namespace velarion::cli
