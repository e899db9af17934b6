// The rate and channel count a device starts on.
#include "take/format_defaults.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "fake_backend.hpp"

namespace velarion::take {
namespace {

using testing::fake_device;

struct DefaultsCase {
  const char* name;
  std::vector<std::uint32_t> rates;
  std::vector<std::uint16_t> channels;
  std::optional<std::uint32_t> own_rate;
  std::optional<std::uint16_t> own_channels;
  std::uint64_t rate_index;
  std::uint64_t channels_index;
};
void PrintTo(const DefaultsCase& c, std::ostream* os) {
  *os << c.name;
}

class FormatDefaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(FormatDefaults, OwnDefaultThenFortyEightKiloHertzStereoThenTheFirstEntry) {
  const DefaultsCase& c = GetParam();
  const auto device =
      fake_device("d", "Device", c.rates, c.channels, false, c.own_rate, c.own_channels);
  EXPECT_EQ(default_rate_index(device), c.rate_index);
  EXPECT_EQ(default_channels_index(device), c.channels_index);
}

const std::vector<std::uint32_t> kNine{8000,  16000, 22050, 32000, 44100,
                                       48000, 88200, 96000, 192000};

INSTANTIATE_TEST_SUITE_P(
    Rules, FormatDefaults,
    ::testing::Values(
        // The device's own format wins where its lists offer it.
        DefaultsCase{"OwnDefaultOffered", kNine, {1, 2, 4}, 44100, 4, 4, 2},
        // An own default the lists do not offer: 48000 Hz and 2 channels when offered.
        DefaultsCase{"OwnDefaultNotOffered", kNine, {1, 2, 4}, 11025, 6, 5, 1},
        DefaultsCase{"NoOwnDefault", kNine, {1, 2}, std::nullopt, std::nullopt, 5, 1},
        // Neither: the first entry.
        DefaultsCase{"NeitherOffered", {44100, 96000}, {1, 6}, std::nullopt, std::nullopt, 0, 0},
        DefaultsCase{"OwnDefaultIsTheOnlyEntry", {32000}, {4}, 32000, 4, 0, 0},
        // Empty lists stay at index 0 (the start then falls back to 48000 Hz stereo).
        DefaultsCase{"EmptyLists", {}, {}, 48000, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velarion::take
