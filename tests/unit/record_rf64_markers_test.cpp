// `velarion record` taking SIGUSR1 markers in a take that is RF64 from its start (its writer
// begins past 4 GiB, as a sparse hole), through the command line's own loop and a scripted source
// delivering in real time.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/record.hpp"
#include "fake_backend.hpp"
#include "rf64_writer_peer.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::cli {
namespace {

using namespace std::chrono_literals;

std::string run_capture(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(RecordMarkers, SignalsInAnRf64TakeBecomeCuePointsAndChaptersAtTheirFrames) {
  constexpr std::uint64_t kHole = 4'294'967'296;  // 4 GiB: RF64 from the first flush
  const io::HoleForNewWriters hole(kHole);
  testing::TempDir dir;
  auto script = std::make_shared<testing::FakeBackendScript>();
  script->devices = {testing::fake_device("d0", "Mic", {48000}, {2})};

  // The source delivers 10 ms blocks in real time; a signal goes at 2 s and at 4 s of it.
  std::atomic<bool> done = false;
  std::vector<double> sent;
  std::thread source([&] {
    while (!done) {
      {
        std::lock_guard lock(script->mutex);
        if (script->producer) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    const std::vector<float> block(480 * 2, 0.125F);
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; !done && n <= 800; ++n) {
      std::this_thread::sleep_until(began + n * 10ms);
      (void)script->push(block);
      if (n == 200 || n == 400) {
        ::raise(SIGUSR1);
        sent.push_back(n * 0.01);
      }
    }
  });
  std::ostringstream out;
  std::ostringstream err;
  RecordOptions options;
  options.output = dir.file("big.wav");
  options.duration_seconds = 6.0;
  options.quiet = true;
  const int status =
      run_record(options, RecordContext{out, err, testing::fake_backend_factory(script), false});
  done = true;
  source.join();
  ASSERT_EQ(status, 0) << err.str();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(out.str().find(", RF64"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(", 2 markers (big.labels.txt)"), std::string::npos) << out.str();

  const std::string path = dir.file("big.wav");
  auto head = testing::read_file_bytes(path, 0, 80);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(testing::fourcc_at(*head, 0), "RF64");
  const std::uint64_t data = kHole + 6 * 48'000 * 8;
  EXPECT_EQ(testing::le_u64(*head, 28), data);
  // The RIFF size counts the chunks after the data: the file's length less the first 8 bytes.
  EXPECT_EQ(testing::le_u64(*head, 20), std::filesystem::file_size(path) - 8);
  EXPECT_GT(std::filesystem::file_size(path), 80 + data);

  const std::string chapters = run_capture(
      "ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of csv=p=0 '" + path +
      "' 2>&1");
  // Two lines, "START,Marker 1" and "START,Marker 2" (read without std::regex, whose inlined
  // code GCC 12 at -O3 warns about).
  std::vector<std::string> starts;
  {
    std::istringstream lines(chapters);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      const std::string name = ",Marker " + std::to_string(n);
      ASSERT_TRUE(line.size() > name.size() && line.ends_with(name)) << chapters;
      const std::string start = line.substr(0, line.size() - name.size());
      ASSERT_EQ(start.find_first_not_of("0123456789."), std::string::npos) << chapters;
      starts.push_back(start);
    }
  }
  ASSERT_EQ(starts.size(), 2U) << chapters;
  std::printf(
      "RF64 take: markers sent at %.3f s and %.3f s of delivered audio, placed at %s s and "
      "%s s\n",
      sent[0], sent[1], starts[0].c_str(), starts[1].c_str());
  EXPECT_NEAR(std::stod(starts[0]), sent[0], 0.1);
  EXPECT_NEAR(std::stod(starts[1]), sent[1], 0.1);
  const std::string info = run_capture("sndfile-info '" + path + "' 2>&1 | head -30");
  EXPECT_NE(info.find("cue  : 52"), std::string::npos) << info;
  EXPECT_NE(info.find("labl : 1 : Marker 1"), std::string::npos) << info;
  EXPECT_NE(info.find("labl : 2 : Marker 2"), std::string::npos) << info;
  auto sound = testing::read_sound_info(path);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->frames, static_cast<std::int64_t>(data / 8));
}

}  // namespace
}  // namespace velarion::cli
