// The screen-capture backend over the library's C interface, with the scripted service
// installed in place of the platform's.
#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

#include "backend/screen_capturekit_backend.hpp"
#include "io/worker.hpp"
#include "scripted_service.hpp"
#include "tagged_frames.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::backend {
namespace {

using bridge::ShareableContent;
using bridge::StreamDescription;
using bridge::WindowOwner;
using bridge::testing::ScopedService;
using bridge::testing::ScriptedBuffer;
using bridge::testing::ScriptedService;

// One target of each kind. The window's owner is the application's name, which is what turns up in
// the window's display name "[Window] Editor — Notes".
ShareableContent sample_content() {
  ShareableContent content;
  content.displays = {{.display_id = 2, .width = 800, .height = 600}};
  content.applications = {{.process_id = 523, .name = "Editor"}};
  content.windows = {{.window_id = 77, .title = "Notes", .owner = WindowOwner{"Editor"}}};
  return content;
}

// Producer and consumer share one RingState. The producer is moved into the backend while the test
// keeps the consumer to read what arrived.
struct Ring {
  std::shared_ptr<RingState> ring = std::make_shared<RingState>(kRingCapacity);
  SampleProducer producer{ring};
  SampleConsumer consumer{ring};

  // Pops until try_pop fails, returning the samples in the order they were pushed.
  std::vector<float> drain() {
    std::vector<float> out;
    float s = 0.0F;
    while (consumer.try_pop(s)) out.push_back(s);
    return out;
  }
};

class ScreenCaptureBackendTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the scripted service is already installed when its
  // content is set.
  ScreenCaptureBackendTest() { service->set_content(sample_content()); }

  StreamSettings settings(std::string id, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    // StreamSettings for the given target, defaulting to 48000 Hz stereo.
    return StreamSettings{std::move(id), rate, channels, true};
  }

  // Declared before `installed` so it exists when ScopedService takes it; members are built in
  // declaration order and destroyed in reverse, which uninstalls the service first.
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  ScopedService installed{service};
  AudioStats stats;
  Ring ring;
};

TEST_F(ScreenCaptureBackendTest, ListsTargetsAsLoopbackSourcesInBridgeOrder) {
  ScreenCaptureKitBackend backend;
  auto devices = backend.enumerate_input_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  // The listing puts displays first, then applications, then windows.
  ASSERT_EQ(devices->size(), 3U);
  // Every target starts on 48000 Hz stereo.
  const AudioDeviceInfo display{.id = "sckit:display:2",
                                .name = "[Display] Display 2 (800\u00d7600)",
                                .sample_rates = {48000},
                                .channel_counts = {1, 2},
                                .sample_formats = {AudioSampleFormat::F32},
                                .is_loopback = true,
                                .default_sample_rate = 48000,
                                .default_channels = 2,
                                .kind = SourceKind::Display};
  // The display is compared as a whole device so every field is checked, not only id and kind.
  EXPECT_EQ((*devices)[0], display);
  EXPECT_EQ((*devices)[1].kind, SourceKind::Application);
  EXPECT_EQ((*devices)[2].kind, SourceKind::Window);
  EXPECT_EQ((*devices)[1].id, "sckit:app:523");
  EXPECT_EQ((*devices)[1].name, "[App] Editor");
  EXPECT_EQ((*devices)[2].id, "sckit:window:77");
  EXPECT_EQ((*devices)[2].name, "[Window] Editor \u2014 Notes");
  EXPECT_EQ(backend.backend_name(), "Screen & app audio");
}

TEST_F(ScreenCaptureBackendTest, ListingFailureCarriesTheBridgesMessage) {
  // With the query failing, the listing's error must be the service's own message, unchanged.
  service->set_query_result({std::nullopt, bridge::ServiceError{"The user declined"}});
  ScreenCaptureKitBackend backend;
  auto devices = backend.enumerate_input_devices();
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error(), "The user declined");
  // The listing failed, so nothing is remembered to start.
  auto started = backend.start_stream(settings("sckit:display:2"), std::move(ring.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Unknown capture target 'sckit:display:2'");
}

// Five records give four devices: kind 7 is skipped. The two application records with id 523 both
// become devices, but the map keeps only the later one, so it has three targets (display 1, app
// 523, window 44) and no entry for the skipped record.
TEST(ScreenCaptureTargets, RecordsBecomeDevicesSkippingUnknownKinds) {
  char editor[] = "Editor";
  char invalid[] = "Caf\xC3 \xE9t\xF0\x9F\x98";  // truncated and stray bytes
  const SckitTarget records[] = {
      {1, SCKIT_KIND_DISPLAY, nullptr},       {9, 7, editor},
      {523, SCKIT_KIND_APPLICATION, editor},  {44, SCKIT_KIND_WINDOW, invalid},
      {523, SCKIT_KIND_APPLICATION, invalid},  // same id: replaces the earlier target
  };
  std::map<std::string, ScreenCaptureTarget> targets;
  // devices[2] is window 44, whose invalid name comes back with each bad sequence replaced.
  const auto devices = targets_to_devices(records, targets);
  ASSERT_EQ(devices.size(), 4U);
  EXPECT_EQ(devices[0].name, "Unnamed ScreenCapture target");
  EXPECT_EQ(devices[0].id, "sckit:display:1");
  EXPECT_EQ(devices[1].id, "sckit:app:523");
  EXPECT_EQ(devices[2].name, "Caf\uFFFD \uFFFDt\uFFFD");
  EXPECT_EQ(targets.size(), 3U);
  EXPECT_EQ(targets.at("sckit:app:523").name, "Caf\uFFFD \uFFFDt\uFFFD");
  EXPECT_EQ(targets.count("sckit:display:9"), 0U);
}

struct Utf8Case {
  std::string input;
  std::string expected;
};

// The input's letters and digits, other bytes as xHH.
std::string utf8_case_name(const ::testing::TestParamInfo<Utf8Case>& info) {
  // Builds a name gtest accepts: letters and digits are kept, every other byte becomes 'x' and two
  // uppercase hex digits, e.g. byte 0xFF gives "xFF".
  std::string name;
  for (const char c : info.param.input) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      name += c;
    } else {
      const char* digits = "0123456789ABCDEF";
      name += 'x';
      // High nibble first, then the low one.
      name += digits[byte >> 4];
      name += digits[byte & 15];
    }
  }
  // gtest rejects an empty parameter name, so an input with no bytes needs a fixed name.
  return name.empty() ? std::string("Empty") : name;
}

// Printing the name instead of the raw bytes keeps invalid UTF-8 out of gtest's output.
void PrintTo(const Utf8Case& c, std::ostream* out) {
  *out << utf8_case_name(::testing::TestParamInfo<Utf8Case>(c, 0));
}

class Utf8LossyTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8LossyTest, ReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy(GetParam().input), GetParam().expected);
}

// The literals are split because a hex escape takes every following hex digit, so "\xFFb" would be
// one escape rather than 0xFF followed by 'b'. As the expectations show, overlong, surrogate and
// out-of-range sequences give one replacement per byte, while a cut-off sequence gives one
// replacement, at the end or before 'x'.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LossyTest,
    ::testing::Values(Utf8Case{"plain", "plain"},
                      Utf8Case{"\u00d7\u2014\U0001F600", "\u00d7\u2014\U0001F600"},
                      Utf8Case{"a\xFF"
                               "b",
                               "a\uFFFD"
                               "b"},
                      Utf8Case{"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
                      Utf8Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // > U+10FFFF
                      Utf8Case{"\xE2\x80", "\uFFFD"},  // truncated at the end
                      Utf8Case{"\xE2\x80"
                               "x",
                               "\uFFFD"
                               "x"}),
    utf8_case_name);

TEST(ScreenCaptureTargets, DeviceIdsAndKinds) {
  EXPECT_EQ(target_to_device_id({"", 1, ScreenCaptureTargetKind::Display}), "sckit:display:1");
  EXPECT_EQ(target_to_device_id({"", 523, ScreenCaptureTargetKind::App}), "sckit:app:523");
  // The largest 64-bit id is written out in full, with no narrowing.
  EXPECT_EQ(target_to_device_id({"", 18446744073709551615ULL, ScreenCaptureTargetKind::Window}),
            "sckit:window:18446744073709551615");
  EXPECT_EQ(parse_kind(0), ScreenCaptureTargetKind::Display);
  EXPECT_EQ(parse_kind(1), ScreenCaptureTargetKind::Window);
  EXPECT_EQ(parse_kind(2), ScreenCaptureTargetKind::App);
  // Only 0, 1 and 2 are kinds; anything else is rejected.
  EXPECT_EQ(parse_kind(3), std::nullopt);
}

// With no listing yet, no target is known, so the start fails before any stream is created.
TEST_F(ScreenCaptureBackendTest, StartBeforeAnyListingNamesTheUnknownTarget) {
  ScreenCaptureKitBackend backend;
  auto started = backend.start_stream(settings("sckit:app:523"), std::move(ring.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Unknown capture target 'sckit:app:523'");
  EXPECT_TRUE(service->streams().empty());
}

struct ConfigCase {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint32_t expected_rate;
  std::uint32_t expected_channels;
};

void PrintTo(const ConfigCase& c, std::ostream* out) {
  *out << c.rate << " Hz, " << c.channels << " channels";
}

// Adds a parameter to the fixture, so each ConfigCase gets its own installed service, stats and
// ring.
class ScreenCaptureConfigTest : public ScreenCaptureBackendTest,
                                public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ScreenCaptureConfigTest, AsksTheBridgeForTheEffectiveFormat) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  const auto& c = GetParam();
  auto started = backend.start_stream(settings("sckit:display:2", c.rate, c.channels),
                                      std::move(ring.producer), stats);
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto stream = service->last_stream();
  EXPECT_EQ(stream->config().sample_rate, c.expected_rate);
  EXPECT_EQ(stream->config().channel_count, c.expected_channels);
  EXPECT_TRUE(stream->config().captures_audio);
  EXPECT_TRUE(stream->config().excludes_current_process_audio);
  EXPECT_TRUE(stats.running->load());
  EXPECT_TRUE(backend.stop_stream().has_value());
}

// A rate of 0 becomes 48000 and a channel count of 0 becomes 2. Counts of 3 and 8 are also asked
// for as 2, while 1 is kept. The lambda names the first case "Rate0Channels2".
INSTANTIATE_TEST_SUITE_P(Settings, ScreenCaptureConfigTest,
                         ::testing::Values(ConfigCase{0, 2, 48000, 2},
                                           ConfigCase{44100, 0, 44100, 2},
                                           ConfigCase{48000, 3, 48000, 2},
                                           ConfigCase{48000, 8, 48000, 2},
                                           ConfigCase{96000, 1, 96000, 1}),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           return "Rate" + std::to_string(info.param.rate) + "Channels" +
                                  std::to_string(info.param.channels);
                         });

// The second start gets a producer from a different Ring, so only the backend's own running state
// can refuse it.
TEST_F(ScreenCaptureBackendTest, SecondStartFailsAndLeavesTheFirstCaptureRunning) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  ASSERT_TRUE(backend.start_stream(settings("sckit:app:523"), std::move(ring.producer), stats));
  Ring other;
  auto again = backend.start_stream(settings("sckit:display:2"), std::move(other.producer), stats);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "A screen and application capture is already running");
  ASSERT_EQ(service->streams().size(), 1U);
  // The refused start must not stop the capture already running.
  EXPECT_EQ(service->last_stream()->stop_count(), 0);
  EXPECT_TRUE(backend.is_running());
}

TEST_F(ScreenCaptureBackendTest, TargetGoneSinceTheListingFailsWithTheBridgesMessage) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  // The backend still remembers app 523 from its listing, so the start reaches the service, which
  // now lacks the target and reports it.
  service->set_content(ShareableContent{});
  auto started = backend.start_stream(settings("sckit:app:523"), std::move(ring.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Application target not found");
  EXPECT_FALSE(backend.is_running());
  EXPECT_TRUE(backend.stop_stream().has_value());  // the message was taken by the start
}

TEST_F(ScreenCaptureBackendTest, RefusedStartDestroysTheCaptureAndStaysIdle) {
  // The service creates the stream but refuses to start it; the backend must still release the
  // stream it made.
  service->set_start_error(bridge::ServiceError{"Screen recording permission denied"});
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  auto started = backend.start_stream(settings("sckit:display:2"), std::move(ring.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Screen recording permission denied");
  EXPECT_TRUE(service->last_stream()->released());
  EXPECT_FALSE(backend.is_running());
}

TEST_F(ScreenCaptureBackendTest, DeliveriesReachTheRingCleanedAndMetered) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  ASSERT_TRUE(backend.start_stream(settings("sckit:display:2"), std::move(ring.producer), stats));
  // Cleared first so the check below shows the delivery itself set running back to true.
  stats.running->store(false);
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> block{0.25F, -0.5F, std::nanf(""), inf, -inf, 0.125F};
  service->last_stream()->deliver(ScriptedBuffer::float32(block, 2, 48000.0));
  // NaN and both infinities become 0.0 before reaching the ring; the finite samples pass
  // unchanged.
  EXPECT_EQ(ring.drain(), (std::vector<float>{0.25F, -0.5F, 0.0F, 0.0F, 0.0F, 0.125F}));
  // The peak is the largest absolute sample times 1000: |-0.5| gives 500.
  EXPECT_EQ(stats.peak_milli->load(), 500U);  // the non-finite samples do not raise it
  EXPECT_TRUE(stats.running->load());

  const std::vector<float> loud{1.7F, -0.2F};
  service->last_stream()->deliver(ScriptedBuffer::float32(loud, 2, 48000.0));
  // A sample of 1.7 gives 1000, not 1700, so the peak is capped at full scale.
  EXPECT_EQ(stats.peak_milli->load(), 1000U);
  EXPECT_TRUE(backend.stop_stream().has_value());
}

TEST_F(ScreenCaptureBackendTest, FullRingCountsEveryRefusedSample) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  auto small = std::make_shared<RingState>(4);
  SampleConsumer consumer(small);
  // A ring of 4 takes the first 4 of the 10 samples; the other 6 are refused.
  ASSERT_TRUE(backend.start_stream(settings("sckit:display:2"), SampleProducer(small), stats));
  const std::vector<float> block(10, 0.5F);
  service->last_stream()->deliver(ScriptedBuffer::float32(block, 2, 48000.0));
  EXPECT_EQ(stats.dropped_samples->load(), 6U);
  // The peak still covers every delivered sample at 0.5, refused or not.
  EXPECT_EQ(stats.peak_milli->load(), 500U);
  EXPECT_TRUE(backend.stop_stream().has_value());
}

TEST_F(ScreenCaptureBackendTest, BlocksOfAnotherChannelCountAreConvertedToTheFilesCount) {
  struct Case {
    std::uint16_t stream_channels;
    std::uint32_t block_channels;
    std::vector<float> block;
    std::vector<float> expected;
  };
  // Mono into stereo doubles each sample. Four channels into two keep the first two of each frame.
  // Stereo into mono averages each pair: (0.5 + 0.25) / 2 = 0.375 and (-1.0 + 1.0) / 2 = 0.0.
  const std::vector<Case> cases{
      {2, 1, {0.1F, -0.2F}, {0.1F, 0.1F, -0.2F, -0.2F}},
      {2, 4, {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F, 0.7F, 0.8F}, {0.1F, 0.2F, 0.5F, 0.6F}},
      {1, 2, {0.5F, 0.25F, -1.0F, 1.0F}, {0.375F, 0.0F}},
  };
  for (const auto& c : cases) {
    // A new Ring and backend for each case, since the producer is moved into the start.
    Ring r;
    ScreenCaptureKitBackend backend;
    ASSERT_TRUE(backend.enumerate_input_devices().has_value());
    ASSERT_TRUE(backend.start_stream(settings("sckit:display:2", 48000, c.stream_channels),
                                     std::move(r.producer), stats));
    service->last_stream()->deliver(ScriptedBuffer::float32(c.block, c.block_channels, 48000.0));
    EXPECT_EQ(r.drain(), c.expected) << c.block_channels << " into " << c.stream_channels;
    EXPECT_TRUE(backend.stop_stream().has_value());
  }
}

TEST_F(ScreenCaptureBackendTest, MessageReportedWhileStreamingSurfacesAtStop) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  ASSERT_TRUE(backend.start_stream(settings("sckit:display:2"), std::move(ring.producer), stats));
  StreamDescription int16{48000.0, 0, 16, 2};
  // Eight zero bytes under a description the backend does not take as float PCM. The audio
  // callback records a message instead of writing to the ring.
  service->last_stream()->deliver(ScriptedBuffer::raw(std::vector<std::byte>(8), int16));
  // The stop still stops and releases the stream, and then returns the recorded message as its
  // error.
  auto stopped = backend.stop_stream();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Audio format is not float PCM");
  EXPECT_EQ(service->last_stream()->stop_count(), 1);
  EXPECT_TRUE(service->last_stream()->released());
  EXPECT_TRUE(ring.drain().empty());
  EXPECT_TRUE(backend.stop_stream().has_value());  // taken: the next stop is clean
}

TEST_F(ScreenCaptureBackendTest, StopOnIdleSucceedsWithoutTheBridge) {
  ScreenCaptureKitBackend backend;
  EXPECT_TRUE(backend.stop_stream().has_value());
  // A stop with nothing running creates no stream.
  EXPECT_TRUE(service->streams().empty());
}

TEST_F(ScreenCaptureBackendTest, DestroyingTheBackendStopsItsCapture) {
  std::shared_ptr<bridge::testing::ScriptedStream> stream;
  {
    ScreenCaptureKitBackend backend;
    ASSERT_TRUE(backend.enumerate_input_devices().has_value());
    ASSERT_TRUE(backend.start_stream(settings("sckit:app:523"), std::move(ring.producer), stats));
    // Keeps the stream alive past the backend so its state can be checked after the destructor.
    stream = service->last_stream();
  }
  EXPECT_EQ(stream->stop_count(), 1);
  EXPECT_TRUE(stream->released());
  // A late delivery after the backend is gone reaches nothing.
  stream->deliver(ScriptedBuffer::float32(std::vector<float>{0.5F, 0.5F}, 2, 48000.0));
  EXPECT_TRUE(ring.drain().empty());
}

// Deliveries may overlap; each block must still land whole and in one piece in the ring. Every
// block carries its own number in every sample, next to the sample's place in the block.
TEST_F(ScreenCaptureBackendTest, OverlappingDeliveriesLandWholeAndContiguous) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  ASSERT_TRUE(backend.start_stream(settings("sckit:display:2"), std::move(ring.producer), stats));
  const auto stream = service->last_stream();
  // 4 threads × 100 blocks × 512 samples is 204800 samples, all of which the ring must hold for
  // the drop count to be 0.
  constexpr int kThreads = 4;
  constexpr int kBlocksPerThread = 100;
  constexpr std::size_t kBlockSamples = 512;  // 256 stereo frames
  // Sample k of block b holds b * kBlockSamples + k, exact in a float for every block here.
  const auto tagged = [](std::size_t block) {
    std::vector<float> samples(kBlockSamples);
    for (std::size_t k = 0; k < kBlockSamples; ++k) {
      // The largest tag is 399 × 512 + 511 = 204799, well under 2^24 = 16777216, the limit below
      // which a float holds every integer.
      samples[k] = static_cast<float>(block * kBlockSamples + k);
    }
    return ScriptedBuffer::float32(samples, 2, 48000.0);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its blocks before delivering, so its deliveries follow each other
      // without gaps and overlap the other threads'.
      std::vector<ScriptedBuffer> blocks;
      for (int i = 0; i < kBlocksPerThread; ++i) {
        blocks.push_back(tagged(static_cast<std::size_t>(t * kBlocksPerThread + i)));
      }
      for (const auto& block : blocks) stream->deliver(block);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(backend.stop_stream().has_value());
  EXPECT_EQ(stats.dropped_samples->load(), 0U);

  const std::vector<float> got = ring.drain();
  ASSERT_EQ(got.size(), std::size_t{kThreads} * kBlocksPerThread * kBlockSamples);
  std::vector<bool> seen(std::size_t{kThreads} * kBlocksPerThread, false);
  // Steps through the ring in whole blocks. The first sample names its block by integer division,
  // e.g. tag 1536 / 512 = block 3. The next 511 samples must follow in order, so a block that was
  // split or interleaved with another fails.
  for (std::size_t start = 0; start < got.size(); start += kBlockSamples) {
    const auto block = static_cast<std::size_t>(got[start]) / kBlockSamples;
    ASSERT_LT(block, seen.size()) << "at sample " << start;
    ASSERT_FALSE(seen[block]) << "block " << block << " twice";
    seen[block] = true;
    for (std::size_t k = 0; k < kBlockSamples; ++k) {
      ASSERT_EQ(got[start + k], static_cast<float>(block * kBlockSamples + k))
          << "block " << block << " broken at its sample " << k;
    }
  }
}

// A listing replaces what the previous one offered: a target missing from the new listing, or
// from a listing that failed, cannot be started.
TEST_F(ScreenCaptureBackendTest, ANewListingClearsThePreviousTargets) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());

  // Keeps only the display, so the second listing offers one target.
  ShareableContent only_display;
  only_display.displays = {{.display_id = 2, .width = 800, .height = 600}};
  service->set_content(only_display);
  auto devices = backend.enumerate_input_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1U);
  // The application is still there for the service, but this listing did not offer it.
  service->set_content(sample_content());
  auto started = backend.start_stream(settings("sckit:app:523"), std::move(ring.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Unknown capture target 'sckit:app:523'");
  EXPECT_TRUE(service->streams().empty());

  // A failed listing also forgets the earlier targets, even though the service has them back
  // before the start.
  service->set_query_result({std::nullopt, bridge::ServiceError{"The user declined"}});
  ASSERT_FALSE(backend.enumerate_input_devices().has_value());
  service->set_content(sample_content());
  Ring other;
  started = backend.start_stream(settings("sckit:display:2"), std::move(other.producer), stats);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Unknown capture target 'sckit:display:2'");
  EXPECT_TRUE(service->streams().empty());
}

// Finite samples near the float limit add up to an infinity; the mixed value is cleaned like
// every other sample.
TEST_F(ScreenCaptureBackendTest, AMonoMixThatOverflowsBecomesZero) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  ASSERT_TRUE(
      backend.start_stream(settings("sckit:display:2", 48000, 1), std::move(ring.producer), stats));
  // In mono, FLT_MAX + FLT_MAX overflows to +infinity and becomes 0.0, the middle pair averages to
  // 0.375, and the negative pair becomes 0.0. So the peak is 375.
  const std::vector<float> block{FLT_MAX, FLT_MAX, 0.5F, 0.25F, -FLT_MAX, -FLT_MAX};
  service->last_stream()->deliver(ScriptedBuffer::float32(block, 2, 48000.0));
  EXPECT_EQ(ring.drain(), (std::vector<float>{0.0F, 0.375F, 0.0F}));
  EXPECT_EQ(stats.peak_milli->load(), 375U);
  EXPECT_TRUE(backend.stop_stream().has_value());
}

// Deliveries outrun the worker and overflow a ring with room for an odd number of samples:
// frames are dropped whole, so the file never has its channels moved.
TEST_F(ScreenCaptureBackendTest, AnOverflowingRingNeverShiftsTheChannelsInTheFile) {
  ScreenCaptureKitBackend backend;
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  // An odd capacity of 1001 samples means a plain sample-by-sample cut could leave half a frame.
  auto small = std::make_shared<RingState>(1001);
  ASSERT_TRUE(backend.start_stream(settings("sckit:display:2"), SampleProducer(small), stats));
  testing::TempDir dir;
  auto shared = io::make_worker_shared();
  const std::string path = dir.file("tagged.wav");
  // The worker drains the same ring into a WAV file at 48000 Hz stereo while the deliveries run.
  auto worker = io::spawn_worker(SampleConsumer(small), shared, path, 48000, 2, 1024, 256,
                                 dsp::WindowKind::Hann);
  constexpr std::uint64_t kBlocks = 2000;
  // 301 frames (602 samples) per block, also odd, so overflow points fall at varied places within
  // blocks.
  constexpr std::uint64_t kFrames = 301;
  std::vector<float> block(2 * kFrames);
  const auto stream = service->last_stream();
  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    for (std::uint64_t f = 0; f < kFrames; ++f) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        // Each sample carries its global frame index and channel, so check_tagged_frames can catch
        // a sample that ends up in the wrong channel.
        block[2 * f + c] = testing::tagged_sample(b * kFrames + f, c, 2);
      }
    }
    stream->deliver(ScriptedBuffer::float32(block, 2, 48000.0));
  }
  // The capture is stopped before the worker, so no delivery can land after the worker is told to
  // stop.
  ASSERT_TRUE(backend.stop_stream().has_value());
  worker.request_stop();
  ASSERT_TRUE(std::move(worker).join().has_value());

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto report = testing::check_tagged_frames(file->samples, 2);
  EXPECT_EQ(report.error, "");
  const std::uint64_t dropped = stats.dropped_samples->load();
  EXPECT_GT(dropped, 0U) << "the ring never overflowed: nothing was tested";
  // Written frames plus dropped frames must add up to every frame sent: 2000 × 301 = 602000.
  // Halving the dropped count holds only if samples are dropped in whole stereo frames.
  EXPECT_EQ(report.frames + dropped / 2, kBlocks * kFrames);
}

// The callbacks' guards: a delivery the bridge should never make changes nothing (and a valid
// one, for contrast, does).
TEST(ScreenCaptureCallbacks, AudioCallbackIgnoresDeliveriesWithoutUserDataSamplesFramesOrChannels) {
  // Two stereo frames, so a delivery that is taken puts 4 samples in the ring and sets the peak to
  // 500.
  const float samples[4] = {0.5F, -0.5F, 0.25F, -0.25F};
  struct Case {
    const char* label;
    bool user_data;
    bool callback_state;
    const float* samples;
    std::uint32_t frames;
    std::uint32_t channels;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"valid", true, true, samples, 2, 2, true},
      {"no user data", false, true, samples, 2, 2, false},
      {"no callback state", true, false, samples, 2, 2, false},
      {"no samples", true, true, nullptr, 2, 2, false},
      {"no frames", true, true, samples, 0, 2, false},
      {"no channels", true, true, samples, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ring = std::make_shared<RingState>(16);
    CallbackState state;
    AudioStats stats;
    // Preset to 777 so an ignored delivery is seen to leave the peak alone.
    stats.peak_milli->store(777);
    // The callback state shares the stats' atomics, so what the callback writes can be read
    // through stats.
    state.peak_milli = stats.peak_milli;
    state.dropped_samples = stats.dropped_samples;
    state.running = stats.running;
    state.producer = SampleProducer(ring);
    state.channels = 2;
    // The shim carries the callback state, or nullptr for the "no callback state" case, and a cell
    // for error messages.
    ScreenCaptureKitBackendShimUserData shim{c.callback_state ? &state : nullptr,
                                             std::make_shared<LastErrorCell>()};
    sckit_audio_cb(c.user_data ? &shim : nullptr, c.samples, c.frames, c.channels, 48000);
    EXPECT_EQ(ring->samples.read_available(), c.delivered ? 4U : 0U);
    EXPECT_EQ(stats.running->load(), c.delivered);
    EXPECT_EQ(stats.peak_milli->load(), c.delivered ? 500U : 777U);
    EXPECT_EQ(stats.dropped_samples->load(), 0U);
  }
}

TEST(ScreenCaptureCallbacks, ErrorCallbackKeepsTheNewestMessageAndSurvivesMissingParts) {
  struct Case {
    const char* label;
    bool user_data;
    bool cell;
    const char* message;
    std::optional<std::string> stored;
  };
  // A null message is replaced by a generic text, and an invalid byte becomes EF BF BD, the UTF-8
  // form of U+FFFD. Without user data or a cell, the earlier message must stay.
  const std::vector<Case> cases = {
      {"a message", true, true, "capture lost", "capture lost"},
      {"no message", true, true, nullptr, "The screen-capture service reported an unknown error"},
      {"invalid UTF-8", true, true, "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"no user data", false, true, "ignored", "earlier"},
      {"no last-error cell", true, false, "ignored", "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto cell = std::make_shared<LastErrorCell>();
    cell->message = "earlier";
    // The test keeps its own cell, so it can check the message even when the shim was given
    // nullptr.
    ScreenCaptureKitBackendShimUserData shim{nullptr, c.cell ? cell : nullptr};
    sckit_error_cb(c.user_data ? &shim : nullptr, c.message);
    EXPECT_EQ(cell->message, c.stored);
  }
}

}  // namespace
}  // namespace velarion::backend
