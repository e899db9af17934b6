// The device-input backend over the real libsoundio, against the PulseAudio server of the test
// fixture: a null sink "velarion_sink" whose monitor is the default source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/device_backend.hpp"
#include "backend/soundio_library.hpp"

namespace velarion::backend {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMonitorName = "Monitor of Velarion_Null_Sink";

// Lowercases a copy byte by byte, so the stderr check below catches "JACK" or "Jack" too; the cast
// to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns a copy of the first listed device whose name contains kMonitorName, or nullopt when none
// does.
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
  // Each pass drains the ring completely before asking `enough`, so the predicate always sees
  // every sample popped so far; it sleeps 5 ms only after a pass that found nothing.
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
  // Picks one channel out of interleaved data by starting at `channel` and stepping by `channels`:
  // channel 1 of stereo takes indices 1, 3, 5 and so on.
  std::vector<float> samples;
  for (std::size_t i = channel; i < interleaved.size(); i += channels) {
    samples.push_back(interleaved[i]);
  }
  // `first` starts past the end and `last` at zero, so when no sample rises above 0.25 the two
  // stay crossed and the function returns 0.
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.25F) {
      first = std::min(first, i);
      last = i;
    }
  }
  // This also covers a single loud sample, which leaves no span to measure.
  if (first >= last) return 0.0;
  int crossings = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    if (samples[i - 1] < 0.0F && samples[i] >= 0.0F) ++crossings;
  }
  // Crossings divided by the span's duration: for example, 2000 crossings over 96000 samples at
  // 48000 Hz gives 2000 * 48000 / 96000 = 1000 per second.
  return crossings * static_cast<double>(rate) / static_cast<double>(last - first);
}

class SoundioLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/velarion-soundio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing when the directory is missing or cannot
    // be removed.
    std::filesystem::remove_all(dir_, ignored);
  }

  // A stereo 16-bit WAV: 1 kHz on the left, 500 Hz on the right, both at half scale.
  std::string make_tone(double seconds) {
    const std::string path = (dir_ / "tone.wav").string();
    // Two sine generators give one tone per channel, at the fixture's 48 kHz; the path is
    // single-quoted for the shell.
    const std::string command = "sox -n -r 48000 -c 2 -b 16 '" + path + "' synth " +
                                std::to_string(seconds) + " sine 1000 sine 500 vol 0.5";
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot return from a function with a value;
    // if sox fails, the path is still returned and the test fails later.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  static std::future<int> play_into_sink(const std::string& path) {
    // std::launch::async starts paplay on its own thread at once; get() on the future blocks until
    // playback ends and yields system()'s status.
    return std::async(std::launch::async, [path] {
      const std::string command = "paplay --device=velarion_sink '" + path + "'";
      return std::system(command.c_str());
    });
  }

  std::filesystem::path dir_;
};

TEST_F(SoundioLibraryTest, ListsTheNullSinkMonitorAsALoopbackSourceWithoutJackNoise) {
  DeviceInputBackend backend;
  ::testing::internal::CaptureStderr();
  auto listed = backend.enumerate_input_devices();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(lowered(written), Not(HasSubstr("jack"))) << written;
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
  // Comparing the whole vectors checks that order, names and ids stay the same between listings.
  EXPECT_EQ(*again, *listed);
}

TEST_F(SoundioLibraryTest, TheLibraryReportsTheMonitorsServerConfiguration) {
  // Goes straight to the library interface, beneath DeviceInputBackend, to see what the server
  // itself reports.
  std::shared_ptr<AudioLibrary> library = make_soundio_library();
  auto devices = library->default_host_input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  AudioInputDevice* monitor = nullptr;
  for (auto& device : *devices) {
    auto name = device->name();
    ASSERT_TRUE(name.has_value()) << name.error();
    // The raw pointer stays valid only while `devices` holds the owning pointers; if several names
    // match, the last one wins.
    if (name->find(kMonitorName) != std::string::npos) monitor = device.get();
  }
  ASSERT_NE(monitor, nullptr);

  auto config = monitor->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, 48000U);
  EXPECT_EQ(config->channels, 2U);
  EXPECT_TRUE(map_library_format(config->format).has_value())
      << library_sample_format_name(config->format);

  auto ranges = monitor->supported_input_ranges();
  ASSERT_TRUE(ranges.has_value()) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  for (const SupportedInputRange& range : *ranges) {
    EXPECT_GT(range.channels, 0U);
    // Every range must span 8 kHz to 192 kHz, because the server resamples to any rate.
    EXPECT_LE(range.min_sample_rate, 8000U);
    EXPECT_GE(range.max_sample_rate, 192000U);
  }
}

TEST_F(SoundioLibraryTest, CapturesATonePlayedIntoTheSinkAndStopsOnRequest) {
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
  // start_stream has already set the running flag by the time it returns; the acquire load pairs
  // with the backend's store.
  EXPECT_TRUE(stats.running->load(std::memory_order_acquire));
  EXPECT_TRUE(backend.is_streaming());

  // The player starts only after the stream is open, so the onset of the tone falls inside the
  // capture.
  std::future<int> player = play_into_sink(tone);
  // Until the tone has been loud for at least a second; the peak cell is watched meanwhile
  // as the control panel would (it holds the latest block's peak only).
  std::uint32_t highest_peak_milli = 0;
  // peak_milli holds only the latest block's peak, so the predicate samples it on every pass and
  // keeps the highest value; 500 milli is half scale.
  const std::vector<float> captured = collect(consumer, 20s, [&](const std::vector<float>& got) {
    highest_peak_milli = std::max(highest_peak_milli, stats.peak_milli->load());
    std::size_t loud = 0;
    for (float x : got) loud += std::fabs(x) > 0.25F ? 1 : 0;
    // The count covers both channels: with amplitude 0.5, |x| > 0.25 holds for two thirds of each
    // cycle, so 48000 loud samples are 24000 stereo frames, about 0.75 s of tone.
    return loud > 48000;
  });
  // Waits for paplay to finish the 3 s tone and checks that it exited cleanly.
  EXPECT_EQ(player.get(), 0);
  EXPECT_GT(highest_peak_milli, 0U);
  EXPECT_NEAR(highest_peak_milli, 500U, 50U);

  ASSERT_TRUE(backend.stop_stream().has_value());
  EXPECT_FALSE(backend.is_streaming());
  // Zero means the ring never refused a sample, so the reader kept pace with the stream.
  EXPECT_EQ(stats.dropped_samples->load(), 0U);

  ASSERT_FALSE(captured.empty());
  // An even count means only whole stereo frames were delivered.
  EXPECT_EQ(captured.size() % 2, 0U);
  float peak = 0.0F;
  for (float x : captured) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.5F, 0.05F);
  // Left carries 1 kHz and right 500 Hz, so the channels arrived interleaved in order.
  EXPECT_NEAR(rising_crossings_per_second(captured, 2, 0, 48000), 1000.0, 30.0);
  EXPECT_NEAR(rising_crossings_per_second(captured, 2, 1, 48000), 500.0, 15.0);

  // Once stopped, nothing more arrives.
  float x = 0.0F;
  // Empties what was queued before the stop; anything found after the 300 ms wait would have been
  // pushed after stop_stream returned.
  while (consumer.try_pop(x)) {
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(consumer.try_pop(x));
}

TEST_F(SoundioLibraryTest, ASecondStartTakesOverFromTheFirstStream) {
  DeviceInputBackend backend;
  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::optional<AudioDeviceInfo> monitor = find_monitor(*listed);
  ASSERT_TRUE(monitor.has_value());
  // Mono at 44100 Hz, so 4410 samples is 0.1 s of audio.
  const StreamSettings settings{
      .device_id = monitor->id, .sample_rate = 44100, .channels = 1, .is_loopback = true};

  AudioStats stats;
  auto [first_producer, first_consumer] = make_sample_ring();
  ASSERT_TRUE(backend.start_stream(settings, std::move(first_producer), stats).has_value());
  EXPECT_FALSE(
      collect(first_consumer, 10s, [](const auto& got) { return got.size() > 4410; }).empty());

  auto [second_producer, second_consumer] = make_sample_ring();
  // The second start reuses the same backend and the same stats while the first stream is still
  // running.
  ASSERT_TRUE(backend.start_stream(settings, std::move(second_producer), stats).has_value());
  // The first stream is gone: its ring runs dry while the second one fills.
  float x = 0.0F;
  // Drains what the first stream left in its ring before checking that the ring stays empty.
  while (first_consumer.try_pop(x)) {
  }
  const std::vector<float> second =
      collect(second_consumer, 10s, [](const auto& got) { return got.size() > 4410; });
  EXPECT_GT(second.size(), 4410U);
  // This is checked after up to 10 s spent collecting the second stream, which gives the first
  // producer time to push again had it survived.
  EXPECT_FALSE(first_consumer.try_pop(x));

  EXPECT_TRUE(backend.stop_stream().has_value());
}

TEST_F(SoundioLibraryTest, AnIdThatNoDeviceHasIsNotFound) {
  DeviceInputBackend backend;
  AudioStats stats;
  auto [producer, consumer] = make_sample_ring(1024);
  auto started = backend.start_stream(
      {.device_id = std::string(kDeviceIdPrefix) + "999", .sample_rate = 48000, .channels = 2},
      std::move(producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Selected input device not found");
  // A failed start leaves the backend idle.
  EXPECT_FALSE(backend.is_streaming());
}

}  // namespace
}  // namespace velarion::backend
