// `velarion record` splitting a take into segments and taking markers, against the PulseAudio
// fixture: a counting signal played into the sink and recorded with a 10 s split must count on
// across every seam; a kill -9 leaves finished segments whole and the last one readable;
// SIGUSR1 markers land where they were sent, in the cue chunk and the label file.
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_tools.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr double kStep = 1.0 / 32768.0;  // one 16-bit code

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

// A 16-bit stereo file whose samples count up by one code per frame (wrapping), the right
// channel the left's negation: any lost, repeated or shifted frame breaks the count.
bool write_counting_wav(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<short> samples(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto code = static_cast<short>(static_cast<std::uint16_t>(f));
    samples[2 * f] = code;
    samples[2 * f + 1] = static_cast<short>(-code - 1);
  }
  const bool ok = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
                  static_cast<sf_count_t>(samples.size());
  sf_close(file);
  return ok;
}

// The count through the server: the sound server may filter the stream (its resampler keeps a
// ramp a ramp, but rings at the wrap from the highest code to the lowest), so each frame is
// checked to rise by one code within half a code, except within kWrapZone frames of a wrap.
// A lost frame rises by two codes, a repeated one by none: both fail.
constexpr std::size_t kWrapZone = 48;

struct CountReport {
  std::size_t silent = 0;   // frames of silence before the signal arrived
  std::size_t checked = 0;  // steps checked
  double worst = 0.0;       // the largest |step - 1 code| among them, in codes
  std::optional<std::size_t> break_at;
};

double code_at(const std::vector<float>& samples, std::size_t frame) {
  return static_cast<double>(samples[2 * frame]) / kStep;
}

CountReport check_count(const std::vector<float>& samples) {
  CountReport report;
  const std::size_t frames = samples.size() / 2;
  std::size_t f = 0;
  while (f < frames && samples[2 * f] == 0.0F && samples[2 * f + 1] == 0.0F) ++f;
  report.silent = f;
  // Frames near a wrap: where the step is far from one code.
  std::vector<bool> near_wrap(frames, false);
  for (std::size_t g = f + 1; g < frames; ++g) {
    if (std::fabs(code_at(samples, g) - code_at(samples, g - 1)) > 1000.0) {
      const std::size_t from = g > kWrapZone ? g - kWrapZone : 0;
      for (std::size_t h = from; h < std::min(frames, g + kWrapZone); ++h) near_wrap[h] = true;
    }
  }
  for (std::size_t g = f + 1; g < frames; ++g) {
    if (near_wrap[g] || near_wrap[g - 1]) continue;
    const double step = code_at(samples, g) - code_at(samples, g - 1);
    const double right_step = (samples[2 * g + 1] - samples[2 * g - 1]) / kStep;
    const double off = std::max(std::fabs(step - 1.0), std::fabs(right_step + 1.0));
    report.worst = std::max(report.worst, off);
    ++report.checked;
    if (off > 0.5 && !report.break_at) report.break_at = g;
  }
  return report;
}

// A 1 kHz tone playing into the sink, well under way on return.
std::unique_ptr<ChildProcess> play_tone(const TempDir& dir) {
  if (!make_tone_wav(dir.file("tone.wav"), 1000.0, 60.0, 0.5)) return nullptr;
  auto player = play_to_sink(dir.file("tone.wav"), dir.path().string(), "velarion-marker-tone");
  std::this_thread::sleep_for(2s);
  return player;
}

// Waits for a path to appear.
bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::unique_ptr<ChildProcess> record(const TempDir& dir, std::vector<std::string> args,
                                     const std::string& name) {
  std::vector<std::string> argv{VELARION_PROGRAM, "record", "--rate", "48000", "--channels", "2"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(argv, dir.path().string(),
                                        std::map<std::string, std::optional<std::string>>{},
                                        dir.file(name + ".out"), dir.file(name + ".err"));
}

TEST(SplitTake, ACountingSignalCountsOnAcrossEverySeam) {
  TempDir dir;
  ASSERT_TRUE(write_counting_wav(dir.file("count.wav"), 40.0));
  auto player = play_to_sink(dir.file("count.wav"), dir.path().string(), "velarion-count");
  std::this_thread::sleep_for(2s);  // the stream is well under way at the monitor
  auto take = record(dir, {"--split", "10", "--duration", "25", "--output", "take.wav"}, "split");
  ASSERT_EQ(take->wait(90s), 0) << read_text_file(dir.file("split.err"));
  const std::string summary = read_text_file(dir.file("split.out"));
  EXPECT_NE(summary.find("Saved 3 segments, " + dir.file("take-001.wav") +
                         ", take-002.wav, take-003.wav: 25.000 s, 48000 Hz, 2 ch"),
            std::string::npos)
      << summary;
  EXPECT_FALSE(fs::exists(dir.file("take.wav")));

  std::vector<float> joined;
  std::vector<std::int64_t> lengths;
  for (const char* name : {"take-001.wav", "take-002.wav", "take-003.wav"}) {
    auto file = read_sound_file(dir.file(name));
    ASSERT_TRUE(file.has_value()) << name << ": " << file.error();
    lengths.push_back(file->frames);
    joined.insert(joined.end(), file->samples.begin(), file->samples.end());
  }
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{480'000, 480'000, 240'000}));
  const CountReport count = check_count(joined);
  std::printf(
      "seam check: %zu frames of silence first, %zu steps checked, worst step off by %.4f "
      "codes, break: %s\n",
      count.silent, count.checked, count.worst,
      count.break_at ? std::to_string(*count.break_at).c_str() : "none");
  for (const std::size_t seam : {480'000UL, 960'000UL}) {
    std::printf("seam at frame %zu: steps %.4f %.4f %.4f codes\n", seam,
                code_at(joined, seam - 1) - code_at(joined, seam - 2),
                code_at(joined, seam) - code_at(joined, seam - 1),
                code_at(joined, seam + 1) - code_at(joined, seam));
  }
  EXPECT_FALSE(count.break_at.has_value())
      << "the count breaks at frame " << *count.break_at << " (seams at 480000 and 960000)";
  // The signal was there from the start, and nearly every step was checked.
  EXPECT_LT(count.silent, 48'000u);
  EXPECT_GT(count.checked, 1'150'000u);
}

TEST(SplitTake, AKillDuringTheSecondSegmentLeavesTheFirstWholeAndTheSecondReadable) {
  TempDir dir;
  auto player = play_tone(dir);
  auto take = record(dir, {"--split", "10", "--output", "take.wav"}, "killed");
  ASSERT_TRUE(wait_for_file(dir.file("take-002.wav"), 30s));
  std::this_thread::sleep_for(3s);  // a few periodic flushes into the second segment
  ASSERT_EQ(::kill(take->pid(), SIGKILL), 0);
  (void)take->wait(10s);

  auto first = read_sound_file(dir.file("take-001.wav"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->frames, 480'000);
  EXPECT_EQ(fs::file_size(dir.file("take-001.wav")), 80u + 480'000u * 8);
  auto second = read_sound_info(dir.file("take-002.wav"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_GT(second->frames, 48'000);  // more than a second of it reached the header
  EXPECT_LE(second->frames, 480'000);
  EXPECT_FALSE(fs::exists(dir.file("take-003.wav")));
}

// Sends SIGUSR1 at about 2 s and 4 s after the take's file appeared; returns when they were
// sent, in seconds from then.
std::vector<double> mark_at_two_and_four(pid_t pid, Clock::time_point began) {
  std::vector<double> sent;
  for (const double at : {2.0, 4.0}) {
    std::this_thread::sleep_until(
        began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    const auto now = Clock::now();
    if (::kill(pid, SIGUSR1) == 0)
      sent.push_back(std::chrono::duration<double>(now - began).count());
  }
  return sent;
}

std::vector<double> chapter_starts(const std::string& path) {
  const std::string out = run_capture(
      "ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of csv=p=0 '" + path +
      "' 2>&1");
  std::vector<double> starts;
  std::regex line("([0-9.]+),Marker [12]");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    starts.push_back(std::stod((*it)[1].str()));
  }
  return starts;
}

TEST(Markers, SignalsAtTwoAndFourSecondsBecomeCuePointsAndChaptersThere) {
  TempDir dir;
  auto player = play_tone(dir);
  auto take = record(dir, {"--duration", "6", "--output", "marked.wav"}, "marked");
  ASSERT_TRUE(wait_for_file(dir.file("marked.wav"), 30s));
  const auto began = Clock::now();
  const std::vector<double> sent = mark_at_two_and_four(take->pid(), began);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(take->wait(60s), 0) << read_text_file(dir.file("marked.err"));
  const std::string err = read_text_file(dir.file("marked.err"));
  EXPECT_NE(err.find("Marker 1 at 00:00:0"), std::string::npos) << err;
  EXPECT_NE(read_text_file(dir.file("marked.out")).find(", 2 markers (marked.labels.txt)"),
            std::string::npos);

  const std::vector<double> chapters = chapter_starts(dir.file("marked.wav"));
  ASSERT_EQ(chapters.size(), 2u) << run_capture("ffprobe -show_chapters '" +
                                                dir.file("marked.wav") + "' 2>&1");
  for (std::size_t i = 0; i < 2; ++i) {
    std::printf("marker %zu: sent at %.3f s after the file appeared, placed at %.3f s\n", i + 1,
                sent[i], chapters[i]);
    EXPECT_NEAR(chapters[i], sent[i], 0.1);
  }
  const std::string info = run_capture("sndfile-info '" + dir.file("marked.wav") + "' 2>&1");
  EXPECT_NE(info.find("Cue ID :  1"), std::string::npos) << info;
  EXPECT_NE(info.find("Cue ID :  2"), std::string::npos) << info;
  EXPECT_NE(info.find("labl : 2 : Marker 2"), std::string::npos) << info;
  const std::string labels = read_text_file(dir.file("marked.labels.txt"));
  EXPECT_TRUE(std::regex_match(labels, std::regex("([0-9]+\\.[0-9]{6}\t[0-9]+\\.[0-9]{6}\tMarker "
                                                  "[12]\n){2}")))
      << labels;
}

TEST(Markers, AfterAKillTheLabelFileHoldsThem) {
  TempDir dir;
  auto player = play_tone(dir);
  auto take = record(dir, {"--output", "crash.wav"}, "crash");
  ASSERT_TRUE(wait_for_file(dir.file("crash.wav"), 30s));
  const auto began = Clock::now();
  const std::vector<double> sent = mark_at_two_and_four(take->pid(), began);
  ASSERT_EQ(sent.size(), 2u);
  // The lines are on the disk as each marker is made; give the worker a moment to make them.
  const auto deadline = Clock::now() + 10s;
  std::string labels;
  while (Clock::now() < deadline) {
    labels = read_text_file(dir.file("crash.labels.txt"));
    if (std::count(labels.begin(), labels.end(), '\n') == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(take->pid(), SIGKILL), 0);
  (void)take->wait(10s);
  labels = read_text_file(dir.file("crash.labels.txt"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(labels, match,
                               std::regex("([0-9.]+)\t([0-9.]+)\tMarker 1\n([0-9.]+)\t([0-9.]+)\t"
                                          "Marker 2\n")))
      << labels;
  EXPECT_NEAR(std::stod(match[1].str()), sent[0], 0.1);
  EXPECT_EQ(match[1].str(), match[2].str());
  EXPECT_NEAR(std::stod(match[3].str()), sent[1], 0.1);
  // The file itself stays readable: its header was brought up to date as it went.
  auto info = read_sound_info(dir.file("crash.wav"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_GT(info->frames, 3 * kRate);
}

}  // namespace
}  // namespace velarion::testing
