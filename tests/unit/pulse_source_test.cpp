// What the Linux device layer makes of a source the server describes: names, formats, ranges
// and the channel map a stream asks for. Sources are scripted as the server's listing gives
// them; libpulse's own tables are the reference.
#if defined(__linux__)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "backend/platform/pulse_library.hpp"

namespace velarion::backend {
namespace {

using ::testing::ElementsAre;

// Builds a source from libpulse's own parse of the map text, failing the check if the text does
// not parse; the spec's channel count is copied from the parsed map, so "front-left,front-right"
// gives 2 channels and the two can never disagree.
PulseSource source(pa_sample_format_t format, std::uint32_t rate, const std::string& map_text) {
  PulseSource s;
  s.name = "scripted";
  EXPECT_NE(pa_channel_map_parse(&s.map, map_text.c_str()), nullptr) << map_text;
  s.spec = {.format = format, .rate = rate, .channels = s.map.channels};
  return s;
}

// Numbered auxiliary positions in the server's map syntax: a count of 3 gives "aux0,aux1,aux2".
// The comma goes before every name but the first.
std::string auxiliary_map(int count) {
  std::string map;
  for (int i = 0; i < count; ++i) map += (i == 0 ? "aux" : ",aux") + std::to_string(i);
  return map;
}

// Every position has the English name the server's tools print, whatever the locale.
TEST(PulseChannelNames, AreTheServersOwnUntranslatedNames) {
  // The previous locale name is copied into a string because the pointer setlocale returns may be
  // overwritten by the next setlocale call, and it is needed to restore the locale afterwards.
  const std::string previous = std::setlocale(LC_MESSAGES, nullptr);
  // Under the "C" locale libpulse's pretty names come out untranslated, so they are the reference
  // the device layer's names must match.
  std::setlocale(LC_MESSAGES, "C");
  // Every defined position from 0 up to PA_CHANNEL_POSITION_MAX is checked; on a mismatch the
  // message gives the position's short name.
  for (int p = 0; p < PA_CHANNEL_POSITION_MAX; ++p) {
    const auto position = static_cast<pa_channel_position_t>(p);
    EXPECT_EQ(pulse_channel_name(position), pa_channel_position_to_pretty_string(position))
        << pa_channel_position_to_string(position);
  }
  // The locale is restored before the last check. PA_CHANNEL_POSITION_INVALID lies outside the
  // loop's range and must give an empty name.
  std::setlocale(LC_MESSAGES, previous.c_str());
  EXPECT_EQ(pulse_channel_name(PA_CHANNEL_POSITION_INVALID), "");
}

// The configuration takes the source's rate and channel count unchanged, and its names follow the
// map's order. Here "lfe" becomes libpulse's "Subwoofer" in sixth place.
TEST(PulseSourceConfig, IsTheSourcesOwnRateChannelsAndNamesInItsOrder) {
  const InputConfig surround = pulse_source_config(source(
      PA_SAMPLE_FLOAT32LE, 48000, "front-left,front-right,rear-left,rear-right,front-center,lfe"));
  EXPECT_EQ(surround.sample_rate, 48000U);
  EXPECT_EQ(surround.channels, 6U);
  EXPECT_EQ(surround.format, LibrarySampleFormat::F32);
  EXPECT_THAT(surround.channel_names, ElementsAre("Front Left", "Front Right", "Rear Left",
                                                  "Rear Right", "Front Center", "Subwoofer"));

  // A 32-channel map at 96000 Hz shows that names number from 0, so "aux31" is the last name. The
  // size is asserted first so that front() and back() are never read on an empty vector.
  const InputConfig wide = pulse_source_config(source(PA_SAMPLE_S32LE, 96000, auxiliary_map(32)));
  EXPECT_EQ(wide.channels, 32U);
  ASSERT_EQ(wide.channel_names.size(), 32U);
  EXPECT_EQ(wide.channel_names.front(), "Auxiliary 0");
  EXPECT_EQ(wide.channel_names.back(), "Auxiliary 31");
}

// A server sample format and the format a capture of it is expected to record in.
struct FormatCase {
  pa_sample_format_t source;
  LibrarySampleFormat recorded;
};

class PulseCaptureFormat : public ::testing::TestWithParam<FormatCase> {};

// 16-bit sources are taken as they are; the server turns every other format into float,
// which holds the integer formats up to 24 bits exactly.
TEST_P(PulseCaptureFormat, IsSixteenBitOnlyForASixteenBitSource) {
  EXPECT_EQ(pulse_capture_format(GetParam().source), GetParam().recorded)
      << pa_sample_format_to_string(GetParam().source);
}

// Both byte orders of 16-bit keep I16. 8-bit, 24-bit in either packing, 32-bit integer, float and
// µ-law all record as F32.
INSTANTIATE_TEST_SUITE_P(Formats, PulseCaptureFormat,
                         ::testing::Values(FormatCase{PA_SAMPLE_S16LE, LibrarySampleFormat::I16},
                                           FormatCase{PA_SAMPLE_S16BE, LibrarySampleFormat::I16},
                                           FormatCase{PA_SAMPLE_U8, LibrarySampleFormat::F32},
                                           FormatCase{PA_SAMPLE_S24LE, LibrarySampleFormat::F32},
                                           FormatCase{PA_SAMPLE_S24_32LE, LibrarySampleFormat::F32},
                                           FormatCase{PA_SAMPLE_S32LE, LibrarySampleFormat::F32},
                                           FormatCase{PA_SAMPLE_FLOAT32LE,
                                                      LibrarySampleFormat::F32},
                                           FormatCase{PA_SAMPLE_ULAW, LibrarySampleFormat::F32}));

// A 26-channel 16-bit source yields six ranges, all F32 entries before all I16 entries, each
// format offering 1, 2 and the source's own 26 channels. Every range reaches at least from 8000 to
// 192000 Hz, whatever the source's own rate.
TEST(PulseSourceRanges, OfferMonoStereoAndTheOwnCountInBothFormatsAtAnyRate) {
  const auto ranges = pulse_source_ranges(source(PA_SAMPLE_S16LE, 44100, auxiliary_map(26)));
  std::vector<std::pair<LibrarySampleFormat, std::uint16_t>> offered;
  for (const SupportedInputRange& range : ranges) {
    offered.emplace_back(range.format, range.channels);
    EXPECT_LE(range.min_sample_rate, 8000U);
    EXPECT_GE(range.max_sample_rate, 192000U);
  }
  using F = LibrarySampleFormat;
  EXPECT_THAT(offered,
              ElementsAre(std::pair{F::F32, 1}, std::pair{F::F32, 2}, std::pair{F::F32, 26},
                          std::pair{F::I16, 1}, std::pair{F::I16, 2}, std::pair{F::I16, 26}));
  // For a mono source the own count is 1, which is already offered, so only four ranges remain:
  // F32 at 1 and 2 channels, then I16 at 1 and 2.
  EXPECT_EQ(pulse_source_ranges(source(PA_SAMPLE_S16LE, 44100, "mono")).size(), 4U);
}

// Asked for the source's own channel count, the stream map is the source's map, position for
// position, at 6 and at 32 channels alike.
TEST(PulseStreamMap, TakesTheSourcesOwnMapAtItsOwnCount) {
  const PulseSource surround = source(
      PA_SAMPLE_FLOAT32LE, 48000, "front-left,front-right,rear-left,rear-right,front-center,lfe");
  const auto own = pulse_stream_map(surround, 6);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_TRUE(pa_channel_map_equal(&*own, &surround.map));

  const PulseSource wide = source(PA_SAMPLE_FLOAT32LE, 48000, auxiliary_map(32));
  const auto all = pulse_stream_map(wide, 32);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_TRUE(pa_channel_map_equal(&*all, &wide.map));
}

// Asked for 1 or 2 channels, a 32-channel auxiliary source gets libpulse's standard "mono" and
// "front-left,front-right" maps instead of a slice of its own positions.
TEST(PulseStreamMap, MixesDownToTheStandardMonoAndStereoMaps) {
  const PulseSource wide = source(PA_SAMPLE_FLOAT32LE, 48000, auxiliary_map(32));
  char text[PA_CHANNEL_MAP_SNPRINT_MAX];
  const auto mono = pulse_stream_map(wide, 1);
  ASSERT_TRUE(mono.has_value());
  EXPECT_STREQ(pa_channel_map_snprint(text, sizeof text, &*mono), "mono");
  const auto stereo = pulse_stream_map(wide, 2);
  ASSERT_TRUE(stereo.has_value());
  EXPECT_STREQ(pa_channel_map_snprint(text, sizeof text, &*stereo), "front-left,front-right");
  // A count the source does not have, without a standard map: numbered channels.
  const auto seven = pulse_stream_map(wide, 7);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->channels, 7U);
  EXPECT_TRUE(pa_channel_map_valid(&*seven));
}

// Zero channels and 33 channels are both refused. The 33 case must also return the exact text that
// names 32 as the most the server records.
TEST(PulseStreamMap, RefusesNoChannelsAndMoreThanTheServerCarries) {
  const PulseSource stereo = source(PA_SAMPLE_FLOAT32LE, 48000, "front-left,front-right");
  EXPECT_FALSE(pulse_stream_map(stereo, 0).has_value());
  const auto too_many = pulse_stream_map(stereo, 33);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "unsupported channel count 33; the sound server records at most 32");
}

}  // namespace
}  // namespace velarion::backend

#endif
