// The device-input backend over the real libpulse, against the sound server of the test fixture
// (PulseAudio, or PipeWire's pulse server): a null sink "velarion_sink" whose monitor is the
// default source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/device_backend.hpp"
#include "backend/platform/pulse_library.hpp"

namespace velarion::backend {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kMonitorName = "Monitor of Velarion_Null_Sink";

// Standard output of a shell command, trailing newline removed; nothing when it failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

std::optional<AudioDeviceInfo> find_monitor(const std::vector<AudioDeviceInfo>& devices) {
  for (const AudioDeviceInfo& device : devices) {
    if (device.name.find(kMonitorName) != std::string::npos) return device;
  }
  return std::nullopt;
}

// Pops until `enough` says so or the deadline passes; returns everything popped.
template <typename Enough>
std::vector<float> collect(SampleConsumer& consumer, std::chrono::steady_clock::duration limit,
                           Enough enough) {
  std::vector<float> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  float x = 0.0F;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    while (consumer.try_pop(x)) {
      out.push_back(x);
      any = true;
    }
    if (enough(out)) break;
    if (!any) std::this_thread::sleep_for(5ms);
  }
  return out;
}

// Rising zero crossings per second of one channel over the loud part of the capture.
double rising_crossings_per_second(const std::vector<float>& interleaved, int channels, int channel,
                                   std::uint32_t rate) {
  std::vector<float> samples;
  for (std::size_t i = channel; i < interleaved.size(); i += channels) {
    samples.push_back(interleaved[i]);
  }
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.25F) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return 0.0;
  int crossings = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (samples[i - 1] < 0.0F && samples[i] >= 0.0F) ++crossings;
  }
  return crossings * static_cast<double>(rate) / static_cast<double>(last - first);
}

class PulseLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velarion-pulse-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A stereo 16-bit WAV: 1 kHz on the left, 500 Hz on the right, both at half scale.
  std::string make_tone(double seconds) {
    const std::string path = (dir_ / "tone.wav").string();
    const std::string command = "sox -n -r 48000 -c 2 -b 16 '" + path + "' synth " +
                                std::to_string(seconds) + " sine 1000 sine 500 vol 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  static std::future<int> play_into_sink(const std::string& path) {
    return std::async(std::launch::async, [path] {
      const std::string command = "paplay --device=velarion_sink '" + path + "'";
      return std::system(command.c_str());
    });
  }

  std::filesystem::path dir_;
};

TEST_F(PulseLibraryTest, ListsTheNullSinkMonitorAsALoopbackSourceWithoutNoise) {
  DeviceInputBackend backend;
  ::testing::internal::CaptureStderr();
  auto listed = backend.enumerate_input_devices();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "");
  ASSERT_TRUE(listed.has_value()) << listed.error();

  const std::optional<AudioDeviceInfo> monitor = find_monitor(*listed);
  ASSERT_TRUE(monitor.has_value()) << "no monitor among " << listed->size() << " devices";
  EXPECT_THAT(monitor->name, HasSubstr("Monitor"));
  EXPECT_TRUE(monitor->is_loopback);
  EXPECT_TRUE(monitor->id.starts_with(kDeviceIdPrefix)) << monitor->id;
  // The server resamples and converts, so every candidate rate and the usual layouts are on
  // offer, in both capturable formats PulseAudio knows.
  EXPECT_EQ(monitor->sample_rates,
            std::vector<std::uint32_t>(kCandidateSampleRates.begin(), kCandidateSampleRates.end()));
  EXPECT_THAT(monitor->channel_counts, Contains(1));
  EXPECT_THAT(monitor->channel_counts, Contains(2));
  EXPECT_TRUE(std::is_sorted(monitor->channel_counts.begin(), monitor->channel_counts.end()));
  EXPECT_EQ(monitor->sample_formats,
            (std::vector<AudioSampleFormat>{AudioSampleFormat::F32, AudioSampleFormat::I16}));

  // Listing again gives the same devices with the same ids.
  auto again = backend.enumerate_input_devices();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *listed);
}

TEST_F(PulseLibraryTest, TheLibraryReportsTheMonitorsServerConfiguration) {
  std::shared_ptr<AudioLibrary> library = make_pulse_library();
  auto devices = library->default_host_input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  AudioInputDevice* monitor = nullptr;
  for (auto& device : *devices) {
    auto name = device->name();
    ASSERT_TRUE(name.has_value()) << name.error();
    if (name->find(kMonitorName) != std::string::npos) monitor = device.get();
  }
  ASSERT_NE(monitor, nullptr);

  EXPECT_TRUE(monitor->is_default());
  EXPECT_EQ(monitor->id(), "velarion_sink.monitor");

  auto config = monitor->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, 48000U);
  EXPECT_EQ(config->channels, 2U);
  EXPECT_EQ(config->channel_names, (std::vector<std::string>{"Front Left", "Front Right"}));
  EXPECT_TRUE(map_library_format(config->format).has_value())
      << library_sample_format_name(config->format);

  auto ranges = monitor->supported_input_ranges();
  ASSERT_TRUE(ranges.has_value()) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  for (const SupportedInputRange& range : *ranges) {
    EXPECT_GT(range.channels, 0U);
    EXPECT_LE(range.min_sample_rate, 8000U);
    EXPECT_GE(range.max_sample_rate, 192000U);
  }
}

TEST_F(PulseLibraryTest, CapturesATonePlayedIntoTheSinkAndStopsOnRequest) {
  DeviceInputBackend backend;
  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::optional<AudioDeviceInfo> monitor = find_monitor(*listed);
  ASSERT_TRUE(monitor.has_value());
  const std::string tone = make_tone(3.0);

  AudioStats stats;
  auto [producer, consumer] = make_sample_ring();
  auto started = backend.start_stream(
      {.device_id = monitor->id, .sample_rate = 48000, .channels = 2, .is_loopback = true},
      std::move(producer), stats);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(stats.running->load(std::memory_order_acquire));
  EXPECT_TRUE(backend.is_streaming());

  std::future<int> player = play_into_sink(tone);
  // Until the tone has been loud for at least a second; the peak cell is watched meanwhile
  // as the control panel would (it holds the latest block's peak only).
  std::uint32_t highest_peak_milli = 0;
  const std::vector<float> captured = collect(consumer, 20s, [&](const std::vector<float>& got) {
    highest_peak_milli = std::max(highest_peak_milli, stats.peak_milli->load());
    std::size_t loud = 0;
    for (float x : got) loud += std::fabs(x) > 0.25F ? 1 : 0;
    return loud > 48000;
  });
  EXPECT_EQ(player.get(), 0);
  EXPECT_GT(highest_peak_milli, 0U);
  EXPECT_NEAR(highest_peak_milli, 500U, 50U);

  ASSERT_TRUE(backend.stop_stream().has_value());
  EXPECT_FALSE(backend.is_streaming());
  EXPECT_EQ(stats.dropped_samples->load(), 0U);

  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(captured.size() % 2, 0U);
  float peak = 0.0F;
  for (float x : captured) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.5F, 0.05F);
  // Left carries 1 kHz and right 500 Hz, so the channels arrived interleaved in order.
  EXPECT_NEAR(rising_crossings_per_second(captured, 2, 0, 48000), 1000.0, 30.0);
  EXPECT_NEAR(rising_crossings_per_second(captured, 2, 1, 48000), 500.0, 15.0);

  // Once stopped, nothing more arrives.
  float x = 0.0F;
  while (consumer.try_pop(x)) {
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(consumer.try_pop(x));
}

TEST_F(PulseLibraryTest, ASecondStartTakesOverFromTheFirstStream) {
  DeviceInputBackend backend;
  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::optional<AudioDeviceInfo> monitor = find_monitor(*listed);
  ASSERT_TRUE(monitor.has_value());
  const StreamSettings settings{
      .device_id = monitor->id, .sample_rate = 44100, .channels = 1, .is_loopback = true};

  AudioStats stats;
  auto [first_producer, first_consumer] = make_sample_ring();
  ASSERT_TRUE(backend.start_stream(settings, std::move(first_producer), stats).has_value());
  EXPECT_FALSE(
      collect(first_consumer, 10s, [](const auto& got) { return got.size() > 4410; }).empty());

  auto [second_producer, second_consumer] = make_sample_ring();
  ASSERT_TRUE(backend.start_stream(settings, std::move(second_producer), stats).has_value());
  // The first stream is gone: its ring runs dry while the second one fills.
  float x = 0.0F;
  while (first_consumer.try_pop(x)) {
  }
  const std::vector<float> second =
      collect(second_consumer, 10s, [](const auto& got) { return got.size() > 4410; });
  EXPECT_GT(second.size(), 4410U);
  EXPECT_FALSE(first_consumer.try_pop(x));

  EXPECT_TRUE(backend.stop_stream().has_value());
}

// What several sources recorded together will be lined up by: each block's first frame on the
// server's clock, which moves on by the block's length from one block to the next.
TEST_F(PulseLibraryTest, BlocksCarryTheTimeOfTheirFirstFrameOnTheServersClock) {
  std::shared_ptr<AudioLibrary> library = make_pulse_library();
  auto devices = library->default_host_input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  AudioInputDevice* monitor = nullptr;
  for (auto& device : *devices) {
    if (device->id() == "velarion_sink.monitor") monitor = device.get();
  }
  ASSERT_NE(monitor, nullptr);

  struct Seen {
    std::uint64_t frames_before = 0;  // frames of the stream before this block
    BlockTiming timing;
  };
  constexpr std::size_t kBlocks = 64;
  auto seen = std::make_shared<std::vector<Seen>>(kBlocks);
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto frames = std::make_shared<std::uint64_t>(0);
  InputDataCallback<float> data = [seen, count, frames](std::span<const float> block,
                                                        const BlockTiming& timing) {
    const std::size_t at = count->load(std::memory_order_relaxed);
    if (at < seen->size()) {
      (*seen)[at] = {*frames, timing};
      count->store(at + 1, std::memory_order_release);
    }
    *frames += block.size() / 2;
  };
  auto stream =
      monitor->build_input_stream({.channels = 2, .sample_rate = 48000, .buffer_frames = {}},
                                  std::move(data), [](StreamEvent, std::string_view) {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const std::uint64_t started = monotonic_usec();
  ASSERT_TRUE((*stream)->play().has_value());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count->load(std::memory_order_acquire) < kBlocks &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stream->reset();
  ASSERT_EQ(count->load(), kBlocks);

  // The first blocks may come before the first timing report of the running stream; from then
  // on every one has it.
  std::size_t first_timed = 0;
  while (first_timed < kBlocks && !(*seen)[first_timed].timing.first_frame_usec) ++first_timed;
  ASSERT_LT(first_timed, kBlocks / 2) << "blocks came without their timing";
  // A null sink renders far ahead until the stream's latency request reaches it, so the first
  // blocks were rendered long before they were read; a second in, the latency is the stream's.
  std::size_t settled = first_timed;
  while (settled < kBlocks && (*seen)[settled].frames_before < 48000) ++settled;
  ASSERT_LT(settled, kBlocks - 8);
  const Seen& base = (*seen)[settled];
  for (std::size_t b = first_timed; b < kBlocks; ++b) {
    const Seen& block = (*seen)[b];
    ASSERT_TRUE(block.timing.first_frame_usec.has_value()) << "block " << b;
    ASSERT_TRUE(block.timing.latency_usec.has_value()) << "block " << b;
    EXPECT_LT(*block.timing.latency_usec, 2000000U) << "block " << b;
    // Captured after the stream was asked for, and before the test looked.
    EXPECT_GT(*block.timing.first_frame_usec + 500000U, started) << "block " << b;
    EXPECT_LT(*block.timing.first_frame_usec, monotonic_usec()) << "block " << b;
    // From then on its place follows from the frames before it, within the clock's jitter.
    if (b < settled) continue;
    EXPECT_LT(*block.timing.latency_usec, 500000U) << "block " << b;
    const double expected_usec =
        static_cast<double>(block.frames_before - base.frames_before) * 1e6 / 48000.0;
    const double measured_usec = static_cast<double>(*block.timing.first_frame_usec) -
                                 static_cast<double>(*base.timing.first_frame_usec);
    EXPECT_NEAR(measured_usec, expected_usec, 50000.0) << "block " << b;
  }
}

// A source that goes while it is recorded ends the stream through the error callback, and the
// library says the device list changed.
TEST_F(PulseLibraryTest, ASourceThatGoesMidStreamEndsItAndChangesTheList) {
  const auto module = command_output(
      "pactl load-module module-null-sink sink_name=velarion_going rate=48000 channels=2");
  ASSERT_TRUE(module.has_value());
  DeviceInputBackend backend;
  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_NE(
      std::find_if(listed->begin(), listed->end(),
                   [](const AudioDeviceInfo& d) { return d.id == "dev:velarion_going.monitor"; }),
      listed->end());
  AudioStats stats;
  auto [producer, consumer] = make_sample_ring();
  auto started = backend.start_stream(
      {.device_id = "dev:velarion_going.monitor", .sample_rate = 48000, .channels = 2},
      std::move(producer), stats);
  ASSERT_TRUE(started.has_value()) << started.error();
  (void)collect(consumer, 10s, [](const auto& got) { return got.size() > 9600; });
  while (backend.devices_changed()) {
  }

  ASSERT_TRUE(command_output("pactl unload-module " + *module).has_value());
  const auto gone = std::chrono::steady_clock::now();
  while (!stats.stream_fault->raised() && std::chrono::steady_clock::now() - gone < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stats.stream_fault->raised()) << "the stream did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 1s);
  std::optional<std::string> text;
  while (!(text = stats.stream_fault->text())) std::this_thread::yield();
  EXPECT_THAT(*text, HasSubstr("the stream ended: ")) << *text;

  bool changed = false;
  for (int i = 0; i < 200 && !changed; ++i) {
    changed = backend.devices_changed();
    if (!changed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(changed);
  auto after = backend.enumerate_input_devices();
  ASSERT_TRUE(after.has_value()) << after.error();
  for (const AudioDeviceInfo& device : *after) EXPECT_NE(device.id, "dev:velarion_going.monitor");
  EXPECT_TRUE(backend.stop_stream().has_value());
}

TEST_F(PulseLibraryTest, AnIdThatNoDeviceHasIsNotFound) {
  DeviceInputBackend backend;
  AudioStats stats;
  auto [producer, consumer] = make_sample_ring(1024);
  auto started = backend.start_stream(
      {.device_id = std::string(kDeviceIdPrefix) + "999", .sample_rate = 48000, .channels = 2},
      std::move(producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Selected input device not found");
  EXPECT_FALSE(backend.is_streaming());
}

}  // namespace
}  // namespace velarion::backend
