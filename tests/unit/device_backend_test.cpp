// The device-input backend against a scripted audio library.

#include "backend/device_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_audio_library.hpp"
#include "io/worker.hpp"
#include "tagged_frames.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::backend {
namespace {

using testing::config;
using testing::FakeAudioLibrary;
using testing::FakeDevice;
using testing::FakeSampleType;
using testing::range;
using F = LibrarySampleFormat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Copies kCandidateSampleRates into a vector so it compares directly with
// AudioDeviceInfo::sample_rates.
std::vector<std::uint32_t> all_candidate_rates() {
  return {kCandidateSampleRates.begin(), kCandidateSampleRates.end()};
}

// Only the name is set; every other field keeps FakeDevice's defaults.
FakeDevice device_named(std::string name) {
  FakeDevice device;
  device.name = std::move(name);
  return device;
}

// A plain working device: stereo float at 44.1 and 48 kHz, defaulting to `format`.
FakeDevice working_device(std::string name, F format = F::F32) {
  // The ranges are F32 while the default format may differ. The data-callback tests rely on the
  // default format alone to choose the stream's sample type.
  FakeDevice device = device_named(std::move(name));
  device.ranges = std::vector{range(2, F::F32, 44100, 48000)};
  device.default_config = config(48000, 2, format);
  return device;
}

// Pops until the ring is empty and returns the samples in pop order.
std::vector<float> drain(SampleConsumer& consumer) {
  std::vector<float> out;
  float x = 0.0F;
  while (consumer.try_pop(x)) out.push_back(x);
  return out;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Returns the index of the first matching call, or calls.size() when the call is absent. An absent
// call therefore sorts after every present one, so tests that compare positions must also check
// presence.
std::ptrdiff_t position(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) - calls.begin();
}

class DeviceBackendTest : public ::testing::Test {
 protected:
  // is_loopback is always false here.
  StreamSettings settings(std::string id, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    return {.device_id = std::move(id),
            .sample_rate = rate,
            .channels = channels,
            .is_loopback = false};
  }

  // Starts a stream on `id` with a fresh ring; the consumer half is kept in `consumer`.
  std::expected<void, std::string> start(const std::string& id, std::uint32_t rate = 48000,
                                         std::uint16_t channels = 2,
                                         std::size_t ring_capacity = 4096) {
    // Each call makes a new ring and overwrites consumer, so the previous stream's consumer half
    // is dropped unless the test moved it out first.
    auto [producer, ring_consumer] = make_sample_ring(ring_capacity);
    consumer = std::move(ring_consumer);
    return backend.start_stream(settings(id, rate, channels), std::move(producer), stats);
  }

  // Declared before backend, which is built from it; members are initialized in declaration order.
  std::shared_ptr<FakeAudioLibrary> library = std::make_shared<FakeAudioLibrary>();
  DeviceInputBackend backend{library};
  // Passed to every start. The tests read its shared counters after the stream has fed them.
  AudioStats stats;
  SampleConsumer consumer;
};

// ---- listing ---------------------------------------------------------------------------

struct ListingCase {
  const char* label;
  FakeDevice device;
  // The lists the listing is expected to give for the device, each compared whole.
  std::vector<std::uint32_t> rates;
  std::vector<std::uint16_t> channels;
  std::vector<AudioSampleFormat> formats;
  // The default configuration's rate and channel count, read for every device.
  std::optional<std::uint32_t> default_rate;
  std::optional<std::uint16_t> default_channels;
};

// Prints only the label, so failure messages name the case.
void PrintTo(const ListingCase& c, std::ostream* out) {
  *out << c.label;
}

class DeviceListingTest : public ::testing::TestWithParam<ListingCase> {};

// Either half may be an error, which lets a case make the range probe or the default lookup fail.
FakeDevice scripted(std::expected<std::vector<SupportedInputRange>, std::string> ranges,
                    std::expected<InputConfig, std::string> default_config) {
  FakeDevice device = device_named("Device");
  device.ranges = std::move(ranges);
  device.default_config = std::move(default_config);
  return device;
}

const std::string kNoDefault = "no default configuration";

// Each case gets a fresh library and backend holding one device.
TEST_P(DeviceListingTest, OffersCandidateRatesChannelsAndFormats) {
  const ListingCase& c = GetParam();
  auto library = std::make_shared<FakeAudioLibrary>();
  library->devices = std::vector{c.device};
  DeviceInputBackend backend(library);

  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  const AudioDeviceInfo& info = listed->front();
  EXPECT_EQ(info.id, std::string(kDeviceIdPrefix) + "0");
  EXPECT_EQ(info.name, "Device");
  EXPECT_EQ(info.sample_rates, c.rates);
  EXPECT_EQ(info.channel_counts, c.channels);
  EXPECT_EQ(info.sample_formats, c.formats);
  // The default configuration is queried even when the ranges are readable.
  EXPECT_TRUE(contains(library->calls(), "default 0"));
  EXPECT_EQ(info.default_sample_rate, c.default_rate);
  EXPECT_EQ(info.default_channels, c.default_channels);
}

using A = AudioSampleFormat;

// Tracing FallbackAddsAllThreeDefaultValues: the range 44101 to 47999 holds no candidate rate, so
// the lists fall back to the default's 22050 Hz and single channel, and the default's I16 joins
// the range's F32. In SetsAreSortedAndWithoutDuplicates, 8000 comes from two ranges yet appears
// once, and the rates come out ascending.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceListingTest,
    ::testing::Values(
        // Both ends of a range count; nothing is missing, so the default adds nothing to the
        // lists and only names the format to start on.
        ListingCase{"FloatStereo44To48k",
                    scripted(std::vector{range(2, F::F32, 44100, 48000)}, config(48000, 2, F::F32)),
                    {44100, 48000},
                    {1, 2},
                    {A::F32},
                    48000,
                    2},
        ListingCase{
            "FullRangeOffersAllNine",
            scripted(std::vector{range(1, F::I16, 8000, 192000)}, std::unexpected(kNoDefault)),
            all_candidate_rates(),
            {1},
            {A::I16},
            std::nullopt,
            std::nullopt},
        ListingCase{
            "NoCandidateInRangeTakesTheDefaultRate",
            scripted(std::vector{range(2, F::F32, 176400, 176400)}, config(176400, 2, F::F32)),
            {176400},
            {1, 2},
            {A::F32},
            176400,
            2},
        // The fallback inserts the default's rate and format, not just the missing one; the
        // channels are the default's own count, not what the ranges offer.
        ListingCase{"FallbackAddsAllThreeDefaultValues",
                    scripted(std::vector{range(2, F::F32, 44101, 47999)}, config(22050, 1, F::I16)),
                    {22050},
                    {1},
                    {A::F32, A::I16},
                    22050,
                    1},
        // Rates and format come only from mapped ranges; the channels are the current count's
        // (2) and mono, not the wider layouts the server could remap to.
        ListingCase{
            "AllThirtyTwoBitIntegerDevice",
            scripted(std::vector{range(2, F::I32, 44100, 48000), range(8, F::I32, 8000, 192000)},
                     config(96000, 2, F::I32)),
            {96000},
            {1, 2},
            {A::F32},
            96000,
            2},
        // Without a current count, the widest range is the device's own.
        ListingCase{
            "UnmappedRangeSkipsItsRates",
            scripted(std::vector{range(6, F::I24, 8000, 192000), range(1, F::F32, 48000, 48000)},
                     std::unexpected(kNoDefault)),
            {48000},
            {1, 2, 6},
            {A::F32},
            std::nullopt,
            std::nullopt},
        ListingCase{
            "SetsAreSortedAndWithoutDuplicates",
            scripted(std::vector{range(2, F::U16, 44100, 96000), range(1, F::F32, 8000, 48000),
                                 range(2, F::I16, 16000, 16000), range(1, F::U8, 8000, 8000)},
                     std::unexpected(kNoDefault)),
            {8000, 16000, 22050, 32000, 44100, 48000, 88200, 96000},
            {1, 2},
            {A::F32, A::I16, A::U16},
            std::nullopt,
            std::nullopt},
        ListingCase{
            "UnreadableRangesFallBackToTheDefault",
            scripted(std::unexpected(std::string("probe failed")), config(44100, 1, F::I16)),
            {44100},
            {1},
            {A::I16},
            44100,
            1},
        ListingCase{"NoRangesAndAnUnmappedDefaultFormatListsF32",
                    scripted(std::vector<SupportedInputRange>{}, config(32000, 4, F::F64)),
                    {32000},
                    {1, 2, 4},
                    {A::F32},
                    32000,
                    4},
        ListingCase{
            "NothingReadableIsStillListed",
            scripted(std::unexpected(std::string("probe failed")), std::unexpected(kNoDefault)),
            {},
            {},
            {},
            std::nullopt,
            std::nullopt},
        ListingCase{"UnsignedDefault",
                    scripted(std::vector<SupportedInputRange>{}, config(8000, 1, F::U16)),
                    {8000},
                    {1},
                    {A::U16},
                    8000,
                    1}),
    [](const ::testing::TestParamInfo<ListingCase>& info) {
      // Labels become test names, so each must be unique and made only of letters, digits and
      // underscores.
      return std::string(info.param.label);
    });

// Constructing the backend alone makes no library call.
TEST_F(DeviceBackendTest, ANewBackendTalksToNoDevice) {
  EXPECT_THAT(library->calls(), IsEmpty());
  EXPECT_FALSE(backend.is_streaming());
  EXPECT_EQ(backend.backend_name(), kDeviceInputLabel);
  EXPECT_EQ(backend.backend_name(), BackendChoice(BackendChoice::DeviceInput).display_name());
}

TEST_F(DeviceBackendTest, IdsAreTheLibrarysOwnSoTheyOutliveAnEarlierDeviceGoing) {
  std::vector<FakeDevice> devices;
  for (int i = 0; i < 3; ++i) {
    // The first two devices share a name, so only the library id tells them apart. The third name
    // is one the listing marks as loopback.
    devices.push_back(working_device(i < 2 ? "USB Mic" : "Monitor of Speakers"));
    devices.back().id = "source-" + std::to_string(i);
  }
  library->devices = devices;

  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3U);
  // Each id is dev: followed by the library's own id for the device.
  EXPECT_EQ((*listed)[0].id, "dev:source-0");
  EXPECT_EQ((*listed)[1].id, "dev:source-1");
  EXPECT_EQ((*listed)[2].id, "dev:source-2");
  EXPECT_EQ((*listed)[0].name, "USB Mic");
  EXPECT_EQ((*listed)[1].name, "USB Mic");
  EXPECT_FALSE((*listed)[0].is_loopback);
  EXPECT_TRUE((*listed)[2].is_loopback);

  // The second of the two equal names is the one that starts for its id, also once the device
  // before it has gone.
  ASSERT_TRUE(start("dev:source-1").has_value());
  EXPECT_EQ(library->stream(0).device_index, 1U);
  // Removing the first device moves the second to index 0. Its id still finds it, while the
  // removed device's id no longer starts anything.
  library->devices->erase(library->devices->begin());
  ASSERT_TRUE(start("dev:source-1").has_value());
  EXPECT_EQ(library->stream(1).device_index, 0U);
  EXPECT_FALSE(start("dev:source-0").has_value());
}

// With an empty library id, the listed id is # followed by the device's position.
TEST_F(DeviceBackendTest, ADeviceWithoutALibraryIdIsNamedByItsPosition) {
  library->devices = std::vector{working_device("Mic")};
  library->devices->front().id = "";
  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->front().id, "dev:#0");
  ASSERT_TRUE(start("dev:#0").has_value());
}

TEST_F(DeviceBackendTest, MarksTheDefaultDeviceAndNamesItsChannels) {
  FakeDevice surround = working_device("Surround");
  // The ranges offer 2, 6 and 8 channels, but the listing keeps only mono, stereo and the
  // default's six.
  surround.ranges = std::vector{range(2, F::F32, 8000, 192000), range(6, F::F32, 8000, 192000),
                                range(8, F::F32, 8000, 192000)};
  surround.default_config =
      config(48000, 6, F::F32,
             {"Front Left", "Front Right", "Back Left", "Back Right", "Front Center", "LFE"});
  surround.is_default = true;
  FakeDevice unnamed = working_device("Line");
  library->devices = std::vector{working_device("Mic"), surround, unnamed};

  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_FALSE((*listed)[0].is_default);
  EXPECT_TRUE((*listed)[1].is_default);
  EXPECT_FALSE((*listed)[2].is_default);
  // Its own six and the down-mixes to mono and stereo; never the eight it could be remapped to.
  EXPECT_THAT((*listed)[1].channel_counts, ElementsAre(1, 2, 6));
  EXPECT_THAT((*listed)[1].channel_names, ElementsAre("Front Left", "Front Right", "Back Left",
                                                      "Back Right", "Front Center", "LFE"));
  // Line's default config comes from working_device and carries no names, so its list is empty.
  EXPECT_THAT((*listed)[2].channel_names, IsEmpty());
}

TEST_F(DeviceBackendTest, ListingFailsWithTheStepNameAndTheLibraryText) {
  library->devices = std::unexpected(std::string("connection refused"));
  auto listed = backend.enumerate_input_devices();
  ASSERT_FALSE(listed.has_value());
  // The step name and the library's message are joined by a colon and a space.
  EXPECT_EQ(listed.error(), "list input devices failed: connection refused");
}

TEST_F(DeviceBackendTest, AnUnreadableNameFailsTheWholeListing) {
  FakeDevice broken = working_device("x");
  broken.name = std::unexpected(std::string("device vanished"));
  library->devices = std::vector{working_device("First"), broken, working_device("Third")};
  auto listed = backend.enumerate_input_devices();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "device name failed: device vanished");
  // Call log entries name the step and the device index, so name 2 would be the read of Third's
  // name.
  EXPECT_FALSE(contains(library->calls(), "name 2"));  // the walk stops at the failure
}

// Enumerating while a stream runs neither releases it nor cuts off its callback, as the later feed
// that still reaches the ring shows.
TEST_F(DeviceBackendTest, ListingLeavesAHeldStreamAlone) {
  library->devices = std::vector{working_device("Mic")};
  ASSERT_TRUE(start("dev:0").has_value());
  ASSERT_TRUE(backend.enumerate_input_devices().has_value());
  EXPECT_TRUE(backend.is_streaming());
  EXPECT_FALSE(library->stream(0).released);
  const std::vector<float> block = {0.5F, -0.5F};
  EXPECT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(drain(consumer), block);
}

// ---- the loopback name test ------------------------------------------------------------

struct LoopbackCase {
  const char* name;
  bool expected;
};

// Quotes the name so an empty one is visible in messages.
void PrintTo(const LoopbackCase& c, std::ostream* out) {
  *out << '"' << c.name << '"';
}

// The device name's letters and digits, other bytes as xHH, and whether it is a loopback.
std::string loopback_case_name(const ::testing::TestParamInfo<LoopbackCase>& info) {
  // Tracing: VB-Cable gives VBCable_Loopback and VB Cable gives VBCable_NotLoopback, so the suffix
  // keeps names built from the same letters distinct. The byte 0xC3 becomes xC3, from its high
  // nibble 12 and low nibble 3.
  std::string name;
  for (const char c : std::string_view(info.param.name)) {
    // The cast keeps bytes above 0x7F non-negative, as isalnum requires. In the default C locale
    // those bytes are not alphanumeric, so they reach the hex branch.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      name += c;
    } else if (byte >= 0x80) {
      const char* digits = "0123456789ABCDEF";
      name += 'x';
      name += digits[byte >> 4];
      name += digits[byte & 15];
    }
  }
  // An empty name would make an invalid test name, so Empty takes its place.
  return (name.empty() ? std::string("Empty") : name) +
         (info.param.expected ? "_Loopback" : "_NotLoopback");
}

class LoopbackNameTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackNameTest, MatchesKeywordsIgnoringAsciiCase) {
  // The name is streamed into failures so each case shows which bytes it held.
  EXPECT_EQ(is_likely_macos_loopback_device(GetParam().name), GetParam().expected)
      << GetParam().name;
}

// VB Cable and Background-Music are refused, so a keyword must match with its own separator. The
// cases with bytes above 0x7F inside a keyword are refused because those bytes are compared
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, LoopbackNameTest,
    ::testing::Values(LoopbackCase{"BlackHole 2ch", true}, LoopbackCase{"Soundflower (2ch)", true},
                      LoopbackCase{"VB-Cable", true}, LoopbackCase{"Background Music", true},
                      LoopbackCase{"Monitor of Speakers", true},
                      LoopbackCase{"My Virtual Device", true}, LoopbackCase{"Loopback Audio", true},
                      LoopbackCase{"BLACKHOLE 16CH", true}, LoopbackCase{"vIrTuAl", true},
                      LoopbackCase{"Built-in Microphone", false}, LoopbackCase{"", false},
                      LoopbackCase{"VB Cable", false}, LoopbackCase{"Background-Music", false},
                      // Only ASCII letters are lowered; other characters stay as they are.
                      LoopbackCase{"\xC3\x89 LOOPBACK \xC3\x84", true},
                      LoopbackCase{"LOOPB\xC3\x84"
                                   "CK",
                                   false},
                      LoopbackCase{"M\xC3\x96NITOR", false}, LoopbackCase{"V\xC4\xB0RTUAL", false}),
    loopback_case_name);

// ---- starting --------------------------------------------------------------------------

TEST_F(DeviceBackendTest, StartBuildsTheRequestedRateAndChannelsInTheDefaultFormat) {
  // The requested 22050 Hz mono differs from the default's 48000 Hz stereo. The built config shows
  // that the request decides rate and channels, while the sample type follows the default's I16.
  FakeDevice mic = working_device("Mic", F::I16);
  mic.default_config = config(48000, 2, F::I16);
  library->devices = std::vector{working_device("Other"), mic};

  ASSERT_TRUE(start("dev:1", 22050, 1).has_value());
  ASSERT_EQ(library->streams().size(), 1U);
  const testing::FakeStream& stream = library->stream(0);
  // Index 1 because Mic is listed second.
  EXPECT_EQ(stream.device_index, 1U);
  EXPECT_EQ(stream.type, FakeSampleType::I16);
  // No buffer size is requested.
  EXPECT_EQ(
      stream.config,
      (InputStreamConfig{.channels = 1, .sample_rate = 22050, .buffer_frames = std::nullopt}));
  // The stream was started after it was built.
  EXPECT_TRUE(stream.played);
  EXPECT_TRUE(backend.is_streaming());
  EXPECT_TRUE(stats.running->load(std::memory_order_acquire));
}

TEST_F(DeviceBackendTest, RunningIsStoredBeforeTheStreamIsBuilt) {
  library->devices = std::vector{working_device("Mic")};
  std::vector<bool> running_at_build;
  // on_build runs when the library builds a stream and records the running flag at that moment.
  library->on_build = [&] { running_at_build.push_back(stats.running->load()); };
  ASSERT_FALSE(stats.running->load());
  ASSERT_TRUE(start("dev:0").has_value());
  // Exactly one build took place, and running was already true at that point.
  EXPECT_EQ(running_at_build, std::vector<bool>{true});
}

TEST_F(DeviceBackendTest, UnknownIdFailsAndKeepsTheBackendIdle) {
  library->devices = std::vector{working_device("Mic")};
  auto started = start("dev:1");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Selected input device not found");
  EXPECT_FALSE(backend.is_streaming());
  EXPECT_TRUE(library->streams().empty());
  EXPECT_FALSE(stats.running->load());         // failed before the stream was being started
  EXPECT_EQ(stats.peak_milli.use_count(), 1);  // the backend kept no handle

  // Ids match only as exact text. An empty id, the bare prefix, an id without the prefix, a
  // leading zero, an upper-case prefix and a trailing space all miss.
  for (const char* id : {"", "dev:", "0", "dev:00", "DEV:0", "dev:0 "}) {
    started = start(id);
    ASSERT_FALSE(started.has_value()) << id;
    EXPECT_EQ(started.error(), "Selected input device not found") << id;
  }
}

// running_stored is the expected running flag after the failure. build_attempted says whether the
// failing device had a stream built.
struct StartFailureCase {
  const char* label;
  FakeDevice device;
  std::string expected_error;
  bool running_stored;
  bool build_attempted;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) {
  *out << c.label;
}

class StartFailureTest : public DeviceBackendTest,
                         public ::testing::WithParamInterface<StartFailureCase> {};

// No ranges are set; only the default config and the optional build and play errors matter when
// starting.
FakeDevice failing(std::string name, std::expected<InputConfig, std::string> default_config,
                   std::optional<std::string> build_error = {},
                   std::optional<std::string> play_error = {}) {
  FakeDevice device = device_named(std::move(name));
  device.default_config = std::move(default_config);
  device.build_error = std::move(build_error);
  device.play_error = std::move(play_error);
  return device;
}

// Device 0 starts and is held. The failing device is then started with its own stats and ring so
// both can be checked separately.
TEST_P(StartFailureTest, ReportsTheFailingStepAndKeepsTheHeldStream) {
  const StartFailureCase& c = GetParam();
  library->devices = std::vector{working_device("Held"), c.device};
  ASSERT_TRUE(start("dev:0").has_value());
  // Kept under its own name so the held stream's ring can still be drained after the failed
  // attempt.
  SampleConsumer held_consumer = std::move(consumer);

  AudioStats second;
  auto [producer, ring_consumer] = make_sample_ring(16);
  // start_stream is called directly, leaving the fixture's stats and consumer with the held
  // stream.
  auto started = backend.start_stream(settings("dev:1"), std::move(producer), second);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), c.expected_error);
  EXPECT_EQ(second.running->load(), c.running_stored);
  // Everything handed over was released again.
  EXPECT_EQ(second.peak_milli.use_count(), 1);
  EXPECT_EQ(second.dropped_samples.use_count(), 1);
  // The first start built stream 0; any further build belongs to this attempt.
  const auto builds =
      std::count_if(library->calls().begin(), library->calls().end(),
                    [](const std::string& call) { return call.starts_with("build"); });
  // Stream 0 accounts for one build, so a count above one means this attempt built a stream too.
  const bool built = builds > 1;
  EXPECT_EQ(built, c.build_attempted);
  for (const auto& stream : library->streams()) {
    // Stream 0 stays live, and any stream built by the failed attempt has been released.
    EXPECT_EQ(stream->released, stream->number > 0) << "stream " << stream->number;
  }

  // The first stream still runs and still delivers into its own ring.
  EXPECT_TRUE(backend.is_streaming());
  EXPECT_FALSE(library->stream(0).released);
  const std::vector<float> block = {0.25F, -0.5F};
  EXPECT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(drain(held_consumer), block);
}

// The cases follow the order of the steps. An unreadable default fails before running is stored
// and before any build. An I32 or other default fails after running is stored but before a build.
// A refused build or play fails after both; a refused build's message names the sample type being
// built.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"DefaultConfigUnreadable",
                         failing("A", std::unexpected(std::string("busy"))),
                         "default input config failed: busy", false, false},
        StartFailureCase{"ThirtyTwoBitIntegerDefault", failing("A", config(48000, 2, F::I32)),
                         "device input sample format not supported: I32", true, false},
        StartFailureCase{"OtherDefaultFormat", failing("A", config(48000, 2, F::Other)),
                         "device input sample format not supported: other", true, false},
        StartFailureCase{"BuildI16Refused",
                         failing("A", config(48000, 2, F::I16), "format rejected"),
                         "build i16 input stream failed: format rejected", true, true},
        StartFailureCase{"BuildU16Refused",
                         failing("A", config(48000, 2, F::U16), "format rejected"),
                         "build u16 input stream failed: format rejected", true, true},
        StartFailureCase{"BuildF32Refused",
                         failing("A", config(48000, 2, F::F32), "format rejected"),
                         "build f32 input stream failed: format rejected", true, true},
        StartFailureCase{"PlayRefused",
                         failing("A", config(48000, 2, F::F32), std::nullopt, "device busy"),
                         "play input stream failed: device busy", true, true}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(DeviceBackendTest, AStreamThatCannotPlayIsReleasedAtOnce) {
  library->devices = std::vector{failing("A", config(48000, 2, F::F32), std::nullopt, "nope")};
  // Play is attempted and refused, and that same stream is then released.
  ASSERT_FALSE(start("dev:0").has_value());
  ASSERT_EQ(library->streams().size(), 1U);
  EXPECT_TRUE(library->stream(0).released);
  EXPECT_FALSE(backend.is_streaming());
  const std::vector<std::string>& calls = library->calls();
  EXPECT_LT(position(calls, "play 0"), position(calls, "release 0"));
}

// Starting lists the devices to resolve the id. A listing failure therefore carries the listing
// step's name, and running stays false.
TEST_F(DeviceBackendTest, ListFailureWhileStartingUsesTheListingStepName) {
  library->devices = std::unexpected(std::string("server gone"));
  auto started = start("dev:0");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "list input devices failed: server gone");
  EXPECT_FALSE(stats.running->load());
}

TEST_F(DeviceBackendTest, AnAllThirtyTwoBitDeviceIsListedButCannotStart) {
  FakeDevice device = device_named("Pro Interface");
  device.ranges = std::vector{range(4, F::I32, 44100, 96000)};
  device.default_config = config(96000, 4, F::I32);
  library->devices = std::vector{device};

  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value());
  // Listed as F32 although the device offers only I32.
  EXPECT_EQ(listed->front().sample_formats, std::vector<AudioSampleFormat>{AudioSampleFormat::F32});
  auto started = start(listed->front().id, 96000, 4);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error(), HasSubstr("not supported"));
  // The error is the unsupported-format text followed by the default's format.
  EXPECT_EQ(started.error(), std::string(kUnsupportedFormat) + "I32");
  EXPECT_FALSE(backend.is_streaming());
}

// The new stream is built and played before the old one is released.
TEST_F(DeviceBackendTest, ANewStreamReplacesTheOldOnlyAfterItStarted) {
  library->devices = std::vector{working_device("A"), working_device("B")};
  ASSERT_TRUE(start("dev:0").has_value());
  ASSERT_TRUE(start("dev:1").has_value());

  const std::vector<std::string>& calls = library->calls();
  EXPECT_LT(position(calls, "play 1"), position(calls, "release 0"));
  // Needed because position returns calls.size() for an absent call, which would make the
  // comparison above pass by itself.
  ASSERT_TRUE(contains(calls, "release 0"));
  EXPECT_FALSE(contains(calls, "release 1"));
  EXPECT_TRUE(library->stream(0).released);
  EXPECT_FALSE(library->stream(1).released);
  EXPECT_TRUE(backend.is_streaming());
}

TEST_F(DeviceBackendTest, StopReleasesTheStreamAndEverythingItsCallbacksOwn) {
  library->devices = std::vector{working_device("Mic")};
  ASSERT_TRUE(start("dev:0").has_value());
  EXPECT_EQ(stats.peak_milli.use_count(), 2);  // the data callback holds a handle
  EXPECT_EQ(stats.dropped_samples.use_count(), 2);

  EXPECT_TRUE(backend.stop_stream().has_value());
  EXPECT_FALSE(backend.is_streaming());
  EXPECT_TRUE(library->stream(0).released);
  EXPECT_EQ(stats.peak_milli.use_count(), 1);
  // Back to 1 because releasing the stream destroyed the callback's copies.
  EXPECT_EQ(stats.dropped_samples.use_count(), 1);
  const std::vector<float> late = {0.5F};
  // A released stream accepts no more data.
  EXPECT_FALSE(library->stream(0).feed(late));
  EXPECT_TRUE(backend.stop_stream().has_value());  // stopping again is harmless
  EXPECT_TRUE(stats.running->load());              // clearing it is the shell's business
}

// With nothing to stop, the call succeeds without touching the library.
TEST_F(DeviceBackendTest, StopOnAnIdleBackendSucceeds) {
  EXPECT_TRUE(backend.stop_stream().has_value());
  EXPECT_THAT(library->calls(), IsEmpty());
}

// The destructor releases the stream and drops the callback's handles, just as stop_stream does.
TEST_F(DeviceBackendTest, DestroyingTheBackendReleasesItsStream) {
  library->devices = std::vector{working_device("Mic")};
  {
    DeviceInputBackend scoped(library);
    auto [producer, ring_consumer] = make_sample_ring(16);
    ASSERT_TRUE(scoped.start_stream(settings("dev:0"), std::move(producer), stats).has_value());
    EXPECT_FALSE(library->stream(0).released);
  }
  EXPECT_TRUE(library->stream(0).released);
  EXPECT_EQ(stats.peak_milli.use_count(), 1);
}

// ---- the data callback -----------------------------------------------------------------

TEST_F(DeviceBackendTest, SignedSixteenBitSamplesAreDividedBy32767) {
  library->devices = std::vector{working_device("Mic", F::I16)};
  ASSERT_TRUE(start("dev:0").has_value());
  // Tracing: 16384 / 32767 is about 0.500015, and 32767 maps to exactly 1.0. -32768 maps to
  // -1.0000305, slightly past -1.
  const std::vector<std::int16_t> block = {16384, 32767, -32768, 0, -16384, 1};
  ASSERT_TRUE(library->stream(0).feed(block));

  const std::vector<float> pushed = drain(consumer);
  ASSERT_EQ(pushed.size(), block.size());
  EXPECT_EQ(pushed[0], 16384.0F / 32767.0F);
  EXPECT_NEAR(pushed[0], 0.500015F, 1e-6F);
  EXPECT_EQ(pushed[1], 1.0F);
  EXPECT_EQ(pushed[2], -32768.0F / 32767.0F);
  EXPECT_NEAR(pushed[2], -1.0000305F, 1e-7F);
  EXPECT_EQ(pushed[3], 0.0F);
  EXPECT_EQ(pushed[4], -16384.0F / 32767.0F);
  EXPECT_EQ(pushed[5], 1.0F / 32767.0F);
  EXPECT_EQ(stats.peak_milli->load(), 1000U);  // 1000.03 rounds to 1000
}

TEST_F(DeviceBackendTest, UnsignedSixteenBitSamplesAreCentredAndDividedBy32768) {
  library->devices = std::vector{working_device("Mic", F::U16)};
  ASSERT_TRUE(start("dev:0", 48000, /*channels=*/1).has_value());
  const std::vector<std::uint16_t> block = {32768, 0, 65535, 49152, 16384};
  ASSERT_TRUE(library->stream(0).feed(block));
  // Each sample becomes (x - 32768) / 32768: 0 gives -1, 49152 gives 0.5, 16384 gives -0.5 and
  // 65535 gives 32767/32768, just below 1.
  EXPECT_EQ(drain(consumer), (std::vector<float>{0.0F, -1.0F, 32767.0F / 32768.0F, 0.5F, -0.5F}));
  // The sample at -1.0 gives 1000.
  EXPECT_EQ(stats.peak_milli->load(), 1000U);

  const std::vector<std::uint16_t> quiet = {32768, 40960, 32768};
  ASSERT_TRUE(library->stream(0).feed(quiet));
  // The peak is per block: 40960 gives 8192 / 32768 = 0.25, so it falls to 250 rather than keeping
  // the earlier 1000.
  EXPECT_EQ(stats.peak_milli->load(), 250U);
}

TEST_F(DeviceBackendTest, FloatSamplesPassUnchangedAndThePeakIsNotClamped) {
  library->devices = std::vector{working_device("Mic", F::F32)};
  ASSERT_TRUE(start("dev:0", 48000, /*channels=*/1).has_value());
  const std::vector<float> block = {0.125F, -1.5F, 0.75F};
  ASSERT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(drain(consumer), block);
  // 1.5 gives 1500, so the peak is not clamped at 1000.
  EXPECT_EQ(stats.peak_milli->load(), 1500U);
  // A stream of one sample type takes no other.
  const std::vector<std::int16_t> wrong = {1};
  EXPECT_FALSE(library->stream(0).feed(wrong));
}

TEST_F(DeviceBackendTest, AFullRingCountsDroppedSamplesThroughTheStream) {
  library->devices = std::vector{working_device("Mic", F::I16)};
  // Room for four samples, that is two stereo frames.
  ASSERT_TRUE(start("dev:0", 48000, 2, /*ring_capacity=*/4).has_value());
  const std::vector<std::int16_t> block = {1000, 2000, 3000, 4000, 5000, -32767};
  // The six samples are three frames. The first two frames fill the ring, and the third, 5000 and
  // -32767, is refused, so two samples are dropped.
  ASSERT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(stats.dropped_samples->load(), 2U);
  // The dropped -32767 still sets the peak: 32767 / 32767 = 1.0, so 1000.
  EXPECT_EQ(stats.peak_milli->load(), 1000U);
  EXPECT_EQ(drain(consumer).size(), 4U);
}

// The input thread only records what happened: the first error that ended the stream, in the
// library's words, and how many overflows it reported. It prints nothing.
TEST_F(DeviceBackendTest, StreamErrorsAndOverflowsAreRecordedForTheUiThreadNotPrinted) {
  library->devices = std::vector{working_device("Mic")};
  ASSERT_TRUE(start("dev:0").has_value());

  ::testing::internal::CaptureStderr();
  // Overflows are only counted and raise no fault.
  EXPECT_TRUE(library->stream(0).raise_error(StreamEvent::Overflow, "input overflow"));
  EXPECT_TRUE(library->stream(0).raise_error(StreamEvent::Overflow, "input overflow"));
  EXPECT_FALSE(stats.stream_fault->raised());
  EXPECT_EQ(stats.overflows->load(), 2U);
  EXPECT_TRUE(library->stream(0).raise_error(StreamEvent::Ended, "device unplugged"));
  // A second Ended keeps the first text.
  EXPECT_TRUE(library->stream(0).raise_error(StreamEvent::Ended, "a later error"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(stats.stream_fault->raised());
  EXPECT_EQ(stats.stream_fault->text(), "device unplugged");
  EXPECT_EQ(stats.overflows->load(), 2U);

  // An ended stream is still held; only stop_stream releases it.
  EXPECT_TRUE(backend.is_streaming());
  EXPECT_FALSE(library->stream(0).released);
  const std::vector<float> block = {0.5F, -0.5F};
  EXPECT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(drain(consumer), block);
}

// The server's source goes while it is recorded: the stream ends through the error callback,
// the library says the list changed, the next listing lacks the source, and a start by its id
// finds nothing, while the stream that ended is held until the take is stopped.
TEST_F(DeviceBackendTest, ASourceThatDisappearsMidStreamEndsTheTakeAndLeavesTheList) {
  library->devices = std::vector{working_device("Mic"), working_device("USB Interface")};
  (*library->devices)[0].id = "mic";
  (*library->devices)[1].id = "interface";
  ASSERT_TRUE(start("dev:interface").has_value());
  const std::vector<float> block = {0.25F, -0.25F};
  ASSERT_TRUE(library->stream(0).feed(block));
  EXPECT_EQ(drain(consumer), block);
  // No change has been reported yet.
  EXPECT_FALSE(backend.devices_changed());

  library->devices->pop_back();
  library->changed = true;
  EXPECT_TRUE(library->stream(0).raise_error(StreamEvent::Ended, "the stream ended: Entity killed"));
  EXPECT_EQ(stats.stream_fault->text(), "the stream ended: Entity killed");
  // Reported true once and then false, so reading the flag clears it.
  EXPECT_TRUE(backend.devices_changed());
  EXPECT_FALSE(backend.devices_changed());

  auto listed = backend.enumerate_input_devices();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().id, "dev:mic");
  // The removed source's id now finds nothing, and the failed start leaves the ended stream held.
  auto again = start("dev:interface");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kDeviceNotFound);
  EXPECT_TRUE(backend.is_streaming());
  EXPECT_FALSE(library->stream(0).released);

  ASSERT_TRUE(backend.stop_stream().has_value());
  EXPECT_TRUE(library->stream(0).released);
  // After stop the stream is released and refuses further data.
  EXPECT_FALSE(library->stream(0).feed(block));
}

// The data callback runs on its own thread while the consumer drains the ring.
TEST_F(DeviceBackendTest, BlocksFedFromAnotherThreadArriveCompleteAndInOrder) {
  library->devices = std::vector{working_device("Mic", F::I16)};
  constexpr int kBlocks = 400;
  constexpr int kBlockSize = 256;
  // 400 blocks of 256 give 102400 samples. The ring holds all of them, so nothing can be dropped
  // even if the feeder runs far ahead.
  constexpr std::size_t kTotal = std::size_t{kBlocks} * kBlockSize;
  ASSERT_TRUE(start("dev:0", 48000, 2, /*ring_capacity=*/kTotal).has_value());
  // Keeps every value between 0 and 32767, inside the int16 range.
  auto counting = [](std::size_t n) { return static_cast<std::int16_t>(n % 32768); };

  std::thread feeder([&] {
    std::vector<std::int16_t> block(kBlockSize);
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kBlockSize; ++i) block[i] = counting(std::size_t(b) * kBlockSize + i);
      // Each feed runs the data callback on this feeder thread, as a capture thread would.
      library->stream(0).feed(block);
      std::this_thread::yield();
    }
  });
  std::vector<float> received;
  received.reserve(kTotal);
  float x = 0.0F;
  // Spins until every sample has arrived; since none can be dropped, the loop ends.
  while (received.size() < kTotal) {
    if (consumer.try_pop(x)) {
      received.push_back(x);
    } else {
      (void)stats.peak_milli->load(std::memory_order_relaxed);  // as the panel reads it
      std::this_thread::yield();
    }
  }
  feeder.join();

  // Nothing beyond the expected samples remains.
  EXPECT_FALSE(consumer.try_pop(x));
  EXPECT_EQ(stats.dropped_samples->load(), 0U);
  for (std::size_t i = 0; i < kTotal; ++i) {
    // Compared with the conversion function itself, so its rounding is matched exactly. Checking
    // each index in turn proves the order was kept.
    ASSERT_EQ(received[i], convert_i16_sample(counting(i))) << "sample " << i;
  }
}

// A capture callback that outruns the worker overflows a ring with room for an odd number of
// samples, again and again. Frames are dropped whole: the file has gaps but never a frame
// whose channels moved, and every refused sample is counted.
TEST_F(DeviceBackendTest, AnOverflowingRingNeverShiftsTheChannelsInTheFile) {
  library->devices = std::vector{working_device("Mic", F::F32)};
  // The capacity of 1001 is odd, so a full ring would end in half a frame unless only whole frames
  // are taken.
  ASSERT_TRUE(start("dev:0", 48000, 2, /*ring_capacity=*/1001).has_value());
  testing::TempDir dir;
  auto shared = io::make_worker_shared();
  const std::string path = dir.file("tagged.wav");
  auto worker = io::spawn_worker(std::move(consumer), shared, path, 48000, 2, 1024, 256,
                                 dsp::WindowKind::Hann);
  constexpr std::uint64_t kBlocks = 2000;
  // 301 frames, or 602 samples, per block. 2000 blocks are fed without pause, so the worker falls
  // behind.
  constexpr std::uint64_t kFrames = 301;
  std::vector<float> block(2 * kFrames);
  for (std::uint64_t b = 0; b < kBlocks; ++b) {
    for (std::uint64_t f = 0; f < kFrames; ++f) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        // tagged_sample takes the frame number and channel, and check_tagged_frames later reads
        // the file back frame by frame.
        block[2 * f + c] = testing::tagged_sample(b * kFrames + f, c, 2);
      }
    }
    ASSERT_TRUE(library->stream(0).feed(block));
  }
  // The stream is stopped first; then the worker is asked to stop and is joined.
  ASSERT_TRUE(backend.stop_stream().has_value());
  worker.request_stop();
  ASSERT_TRUE(std::move(worker).join().has_value());

  auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  const auto report = testing::check_tagged_frames(file->samples, 2);
  EXPECT_EQ(report.error, "");
  const std::uint64_t dropped = stats.dropped_samples->load();
  EXPECT_GT(dropped, 0U) << "the ring never overflowed: nothing was tested";
  // Even, because whole stereo frames are dropped.
  EXPECT_EQ(dropped % 2, 0U);
  // Frames in the file plus dropped frames add up to all 2000 × 301 = 602000 frames fed.
  EXPECT_EQ(report.frames + dropped / 2, kBlocks * kFrames);
}

TEST_F(DeviceBackendTest, APartialFrameAtTheEndOfABlockIsDroppedAndCounted) {
  library->devices = std::vector{working_device("Mic", F::F32)};
  ASSERT_TRUE(start("dev:0", 48000, 3).has_value());
  const std::vector<float> block = {0.1F, 0.2F, 0.3F, 0.4F, 0.9F};
  ASSERT_TRUE(library->stream(0).feed(block));
  // Five samples hold one full frame of three. The trailing 0.4 and 0.9 form a partial frame and
  // are dropped.
  EXPECT_EQ(drain(consumer), (std::vector<float>{0.1F, 0.2F, 0.3F}));
  EXPECT_EQ(stats.dropped_samples->load(), 2U);
  EXPECT_EQ(stats.peak_milli->load(), 900U);  // the dropped samples still count for the peak
}

}  // namespace
}  // namespace velarion::backend
