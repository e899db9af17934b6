// Loudness against EBU Tech 3341's minimum requirements, with the signals generated here, and
// the channel names and roles that pick the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dsp/loudness.hpp"

#include <ebur128.h>

namespace velarion::dsp {
namespace {

constexpr std::uint32_t kRate = 48000;

// One segment of a test programme: a sine of `dbfs` peak at `hz` for `seconds` on the channels
// whose level is given (NaN: silent), in the order of the meter's channels.
struct Segment {
  std::vector<double> dbfs;
  double seconds;
  double hz = 1000.0;
  double phase = 0.0;
};

std::vector<float> programme(const std::vector<Segment>& segments) {
  std::vector<float> out;
  for (const Segment& s : segments) {
    const std::size_t channels = s.dbfs.size();
    const auto frames = static_cast<std::size_t>(std::llround(s.seconds * kRate));
    out.reserve(out.size() + frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const double x =
          std::sin(2.0 * std::numbers::pi * s.hz * static_cast<double>(i) / kRate + s.phase);
      for (std::size_t ch = 0; ch < channels; ++ch) {
        const double a = std::isnan(s.dbfs[ch]) ? 0.0 : std::pow(10.0, s.dbfs[ch] / 20.0);
        out.push_back(static_cast<float>(a * x));
      }
    }
  }
  return out;
}

LoudnessReading measure(const std::vector<std::string>& names, const std::vector<float>& samples,
                        std::size_t block_frames = 4800) {
  auto meter = LoudnessMeter::create(kRate, names);
  EXPECT_TRUE(meter.has_value()) << meter.error();
  const std::size_t step = block_frames * names.size();
  for (std::size_t at = 0; at < samples.size(); at += step) {
    meter->push_interleaved(std::span(samples).subspan(at, std::min(step, samples.size() - at)));
  }
  return meter->read(true);
}

const std::vector<std::string> kStereo{"L", "R"};

struct SteadyCase {
  const char* name;
  double dbfs;
  double expected;
};

class SteadyTone : public ::testing::TestWithParam<SteadyCase> {};

// Tech 3341 cases 1 and 2: a stereo 1 kHz sine, 20 s, reads its level in LUFS on every scale.
TEST_P(SteadyTone, ReadsItsLevelMomentaryShortTermAndIntegrated) {
  const SteadyCase& c = GetParam();
  const auto r = measure(kStereo, programme({{{c.dbfs, c.dbfs}, 20.0}}));
  EXPECT_NEAR(r.momentary_lufs, c.expected, 0.1);
  EXPECT_NEAR(r.short_term_lufs, c.expected, 0.1);
  EXPECT_NEAR(r.integrated_lufs, c.expected, 0.1);
  EXPECT_NEAR(r.range_lu, 0.0, 0.1);
  // The sampled sine's peaks lie on the signal's own: the true peak is its level.
  EXPECT_NEAR(r.true_peak_db, c.dbfs, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Tech3341, SteadyTone,
                         ::testing::Values(SteadyCase{"Minus23", -23.0, -23.0},
                                           SteadyCase{"Minus33", -33.0, -33.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GatingCase {
  const char* name;
  std::vector<std::pair<double, double>> levels_seconds;  // stereo, both channels alike
  double expected;
};

class Gating : public ::testing::TestWithParam<GatingCase> {};

// Tech 3341 cases 3, 4 and 5: quiet and silent-ish stretches around the programme are gated
// out of the integrated loudness.
TEST_P(Gating, IntegratedLoudnessLeavesTheGatedPartsOut) {
  std::vector<Segment> segments;
  for (const auto& [level, seconds] : GetParam().levels_seconds) {
    segments.push_back({{level, level}, seconds});
  }
  const auto r = measure(kStereo, programme(segments));
  EXPECT_NEAR(r.integrated_lufs, GetParam().expected, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Tech3341, Gating,
    ::testing::Values(
        GatingCase{"Case3", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0},
        GatingCase{"Case4",
                   {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}},
                   -23.0},
        GatingCase{"Case5", {{-26.0, 20.0}, {-20.0, 20.1}, {-26.0, 20.0}}, -23.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Tech 3341 case 6: five channels, the surrounds weighted by their role.
TEST(Loudness, FiveChannelsAreWeightedByTheirRoles) {
  const auto r = measure({"L", "R", "C", "Ls", "Rs"},
                         programme({{{-28.0, -28.0, -24.0, -30.0, -30.0}, 20.0}}));
  EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
}

// An LFE channel adds nothing; a channel whose role is unknown weighs 1.0.
TEST(Loudness, TheLfeIsLeftOutAndUnknownChannelsWeighOne) {
  const double nan = std::nan("");
  const auto with_lfe = measure({"L", "R", "LFE"}, programme({{{-23.0, -23.0, -3.0}, 10.0}}));
  EXPECT_NEAR(with_lfe.integrated_lufs, -23.0, 0.1);
  const auto unnamed = measure({"1", "2"}, programme({{{-23.0, -23.0}, 10.0}}));
  EXPECT_NEAR(unnamed.integrated_lufs, -23.0, 0.1);
  const auto one_side = measure(kStereo, programme({{{-23.0, nan}, 10.0}}));
  EXPECT_NEAR(one_side.integrated_lufs, -23.0 - 10.0 * std::log10(2.0), 0.1);
}

struct TruePeakCase {
  const char* name;
  double dbtp;  // the sine's own peak
  double fraction_of_rate;
  double phase_degrees;
  double sample_peak_db;  // the highest sample, worked out from the phases
};

class TruePeak : public ::testing::TestWithParam<TruePeakCase> {};

// Tech 3341 true-peak cases: a sine whose samples miss its peaks reads the peak between them,
// within +0.2 / -0.4 dB, where the samples alone read lower.
TEST_P(TruePeak, ReadsThePeakBetweenTheSamples) {
  const TruePeakCase& c = GetParam();
  auto samples = programme({{{c.dbtp, c.dbtp},
                             1.0,
                             kRate * c.fraction_of_rate,
                             c.phase_degrees * std::numbers::pi / 180.0}});
  // Faded in over 20 ms: a sine that starts at once overshoots between its first samples,
  // which is the start's own peak, not the tone's.
  const std::size_t fade = kRate / 50;
  for (std::size_t i = 0; i < fade; ++i) {
    const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fade);
    samples[2 * i] = static_cast<float>(samples[2 * i] * g);
    samples[2 * i + 1] = static_cast<float>(samples[2 * i + 1] * g);
  }
  float highest = 0.0F;
  for (const float s : samples) highest = std::max(highest, std::fabs(s));
  ASSERT_NEAR(20.0 * std::log10(highest), c.sample_peak_db, 0.01);
  const auto r = measure(kStereo, samples);
  EXPECT_LE(r.true_peak_db, c.dbtp + 0.2);
  EXPECT_GE(r.true_peak_db, c.dbtp - 0.4);
}

INSTANTIATE_TEST_SUITE_P(
    Tech3341, TruePeak,
    ::testing::Values(
        // sin(pi/2 n + pi/4) is never above 1/sqrt(2): 3 dB under the peak.
        TruePeakCase{"Quarter45", -6.0, 0.25, 45.0, -6.0 - 10.0 * std::log10(2.0)},
        // sin(pi/3 n + pi/3) reaches sin(60 deg) at most.
        TruePeakCase{"Sixth60", -6.0, 1.0 / 6.0, 60.0,
                     -6.0 + 20.0 * std::log10(std::sqrt(3.0) / 2.0)},
        // sin(pi/4 n + 3 pi/8) reaches sin(67.5 deg) at most.
        TruePeakCase{"Eighth67", -6.0, 0.125, 67.5,
                     -6.0 + 20.0 * std::log10(std::sin(67.5 * std::numbers::pi / 180.0))},
        // Samples just under full scale, the signal 3 dB over it.
        TruePeakCase{"Quarter45Over", 3.0, 0.25, 45.0, 3.0 - 10.0 * std::log10(2.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loudness, SilenceReadsNothingAndSaysSo) {
  const auto r = measure(kStereo, std::vector<float>(2 * kRate, 0.0F));
  EXPECT_EQ(r.momentary_lufs, -INFINITY);
  EXPECT_EQ(r.integrated_lufs, -INFINITY);
  EXPECT_EQ(r.true_peak_db, -INFINITY);
  EXPECT_EQ(loudness_summary(r), "below -70 LUFS, silent (no true peak)");
  EXPECT_EQ(loudness_row_text(r), "M --  S --  I -- LUFS  LRA 0.0 LU  TP -- dBTP");
}

TEST(Loudness, SummaryAndRowCarryOneDecimal) {
  const LoudnessReading r{-23.04, -22.96, -23.0, 4.26, -1.21};
  EXPECT_EQ(loudness_summary(r), "-23.0 LUFS, -1.2 dBTP");
  EXPECT_EQ(loudness_row_text(r), "M -23.0  S -23.0  I -23.0 LUFS  LRA 4.3 LU  TP -1.2 dBTP");
  // Never "-0.0".
  EXPECT_EQ(loudness_summary({0, 0, -0.01, 0, -0.04}), "0.0 LUFS, 0.0 dBTP");
}

// What the filters leave after a sound ends decays to any depth; below the absolute gate a meter
// shows nothing, at the gate it still shows the level.
TEST(Loudness, TheRowShowsNoLoudnessBelowTheAbsoluteGate) {
  EXPECT_EQ(loudness_row_text({-1614.8, -880.6, -152.1, 3.0, -20.0}),
            "M --  S --  I -- LUFS  LRA 3.0 LU  TP -20.0 dBTP");
  EXPECT_EQ(loudness_row_text({-70.0, -70.04, -69.96, 0.0, -80.0}),
            "M -70.0  S --  I -70.0 LUFS  LRA 0.0 LU  TP -80.0 dBTP");
}

// Through the meter: a tone, then silence until the momentary loudness has fallen past the gate.
TEST(Loudness, TheRowAfterATonePlusSilenceShowsDashesNotTheFiltersTail) {
  std::vector<float> samples;
  for (std::uint32_t i = 0; i < kRate; ++i) {
    const float x = 0.5F * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / kRate));
    samples.push_back(x);
    samples.push_back(x);
  }
  samples.resize(samples.size() + 2 * 4 * kRate, 0.0F);
  const auto r = measure(kStereo, samples);
  EXPECT_LT(r.momentary_lufs, kAbsoluteGateLufs);
  EXPECT_TRUE(loudness_row_text(r).starts_with("M --  S --  I ")) << loudness_row_text(r);
}

TEST(Loudness, TheBlockSizeFedDoesNotChangeTheReading) {
  const auto samples = programme({{{-20.0, -26.0}, 5.0}});
  const auto small = measure(kStereo, samples, 64);
  const auto large = measure(kStereo, samples, 48000);
  EXPECT_NEAR(small.integrated_lufs, large.integrated_lufs, 1e-6);
  EXPECT_NEAR(small.true_peak_db, large.true_peak_db, 1e-6);
}

TEST(ChannelNames, StereoIsLeftRightOthersAreNumberedDeviceNamesWin) {
  EXPECT_EQ(channel_names(2), (std::vector<std::string>{"L", "R"}));
  EXPECT_EQ(channel_names(1), (std::vector<std::string>{"1"}));
  EXPECT_EQ(channel_names(4), (std::vector<std::string>{"1", "2", "3", "4"}));
  const std::vector<std::string> device{"FL", "FR", "FC", "LFE", "RL", "RR"};
  EXPECT_EQ(channel_names(6, device), device);
  // A device list that does not name every channel is not used.
  EXPECT_EQ(channel_names(2, std::vector<std::string>{"FL"}), (std::vector<std::string>{"L", "R"}));
  EXPECT_EQ(channel_names(2, std::vector<std::string>{"FL", ""}),
            (std::vector<std::string>{"L", "R"}));
}

TEST(ChannelRole, NamesMapToRolesAndWeights) {
  const struct {
    const char* name;
    ChannelRole role;
    double weight;
  } cases[] = {{"L", ChannelRole::Left, 1.0},
               {"front-left", ChannelRole::Left, 1.0},
               {"FR", ChannelRole::Right, 1.0},
               {"Center", ChannelRole::Centre, 1.0},
               {"front-center", ChannelRole::Centre, 1.0},
               {"LFE", ChannelRole::Lfe, 0.0},
               {"Subwoofer", ChannelRole::Lfe, 0.0},
               {"Rear Left", ChannelRole::LeftSurround, 1.41},
               {"Ls", ChannelRole::LeftSurround, 1.41},
               {"rear-right", ChannelRole::RightSurround, 1.41},
               {"side_left", ChannelRole::LeftSurround, 1.41},
               {"3", ChannelRole::Other, 1.0},
               {"aux0", ChannelRole::Other, 1.0},
               // The device libraries' own names: libsoundio's and libpulse's.
               {"Back Left", ChannelRole::LeftSurround, 1.41},
               {"Rear Right", ChannelRole::RightSurround, 1.41},
               {"Subwoofer", ChannelRole::Lfe, 0.0},
               {"Low Frequency Emmiter", ChannelRole::Lfe, 0.0},
               {"Front Center", ChannelRole::Centre, 1.0},
               {"Rear Center", ChannelRole::Other, 1.0},
               {"Auxiliary 3", ChannelRole::Other, 1.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(channel_role(c.name), c.role) << c.name;
    EXPECT_DOUBLE_EQ(channel_weight(channel_role(c.name)), c.weight) << c.name;
  }
}

TEST(Loudness, ANonFiniteSampleDoesNotSpoilTheRestOfTheTake) {
  auto samples = programme({{{-23.0, -23.0}, 10.0}});
  samples[1001] = std::nanf("");
  samples[5000] = INFINITY;
  const auto r = measure(kStereo, samples);
  EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
  EXPECT_NEAR(r.momentary_lufs, -23.0, 0.1);
  // The infinite sample reads as full scale.
  EXPECT_NEAR(r.true_peak_db, 0.0, 0.2);
}

// The gating and the range drawn from 100 ms block energies agree with libebur128 measuring
// the same programme by itself.
TEST(Loudness, IntegratedAndRangeAgreeWithTheLibraryOnAVariedProgramme) {
  const double nan = std::nan("");
  const auto samples = programme({{{-30.0, -32.0}, 7.3, 440.0},
                                  {{-20.0, -21.0}, 12.0, 1000.0},
                                  {{-45.0, nan}, 5.0, 200.0},
                                  {{-25.0, -24.0}, 9.7, 3000.0},
                                  {{-80.0, -80.0}, 4.0, 1000.0},
                                  {{-18.0, -19.0}, 6.0, 6000.0}});
  ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_LRA);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(ebur128_add_frames_float(st, samples.data(), samples.size() / 2), EBUR128_SUCCESS);
  double integrated = 0.0;
  double range = 0.0;
  ASSERT_EQ(ebur128_loudness_global(st, &integrated), EBUR128_SUCCESS);
  ASSERT_EQ(ebur128_loudness_range(st, &range), EBUR128_SUCCESS);
  ebur128_destroy(&st);
  for (const std::size_t block : {333u, 4800u, 16384u}) {
    const auto r = measure(kStereo, samples, block);
    EXPECT_NEAR(r.integrated_lufs, integrated, 0.02) << block;
    EXPECT_NEAR(r.range_lu, range, 0.1) << block;
  }
  EXPECT_GT(range, 3.0);  // the programme does vary
}

TEST(Loudness, ANamelessMeterIsRefused) {
  EXPECT_FALSE(LoudnessMeter::create(kRate, std::vector<std::string>{}).has_value());
  EXPECT_FALSE(LoudnessMeter::create(kMinLoudnessRate - 1, kStereo).has_value());
  EXPECT_TRUE(LoudnessMeter::create(kMinLoudnessRate, kStereo).has_value());
}

// The K-weighting and the channel weights, 100 ms by 100 ms: the momentary loudness agrees with
// libebur128's on noise shaped differently in each channel, at every common rate, for stereo,
// 5.1 with its LFE, and channels without known roles.
struct LayoutCase {
  const char* name;
  std::vector<std::string> names;
  std::vector<int> library;  // the library's channel for each
};

void PrintTo(const LayoutCase& layout, std::ostream* os) {
  *os << layout.name;
}

class MomentaryAgreement : public ::testing::TestWithParam<std::tuple<std::uint32_t, LayoutCase>> {
};

TEST_P(MomentaryAgreement, EveryBlockReadsAsTheLibraryReadsIt) {
  const auto& [rate, layout] = GetParam();
  const std::size_t channels = layout.names.size();
  // Per channel: white noise through a one-pole filter of its own, so the shelf and the
  // high-pass both matter, at a level that steps every 0.7 s (silence included).
  std::mt19937 rng(rate + static_cast<unsigned>(channels));
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  const std::size_t frames = rate * 4;
  std::vector<float> samples(frames * channels);
  std::vector<double> state(channels, 0.0);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t step = i * 10 / (rate * 7);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const double pole = 0.95 - 0.3 * static_cast<double>(ch);
      state[ch] = pole * state[ch] + (1.0 - std::fabs(pole)) * noise(rng);
      const double level = step == 3 ? 0.0 : std::pow(10.0, -0.5 * static_cast<double>(step + ch));
      samples[i * channels + ch] = static_cast<float>(2.0 * level * state[ch]);
    }
  }
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), rate, EBUR128_MODE_M);
  ASSERT_NE(st, nullptr);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    ASSERT_EQ(ebur128_set_channel(st, static_cast<unsigned>(ch), layout.library[ch]),
              EBUR128_SUCCESS);
  }
  auto meter = LoudnessMeter::create(rate, layout.names);
  ASSERT_TRUE(meter.has_value()) << meter.error();
  const std::size_t block = (rate + 5) / 10;
  int compared = 0;
  for (std::size_t at = 0; at + block <= frames; at += block) {
    const std::span<const float> piece(samples.data() + at * channels, block * channels);
    ASSERT_EQ(ebur128_add_frames_float(st, piece.data(), block), EBUR128_SUCCESS);
    meter->push_interleaved(piece);
    double expected = 0.0;
    ASSERT_EQ(ebur128_loudness_momentary(st, &expected), EBUR128_SUCCESS);
    const double ours = meter->read(false).momentary_lufs;
    // What is left of the filters' memory in the silent stretch is far below any gate.
    if (expected < -100.0) {
      EXPECT_LT(ours, -100.0) << "at frame " << at;
    } else {
      EXPECT_NEAR(ours, expected, 0.001) << "at frame " << at;
      ++compared;
    }
  }
  ebur128_destroy(&st);
  EXPECT_GT(compared, 30);
}

INSTANTIATE_TEST_SUITE_P(
    Library, MomentaryAgreement,
    ::testing::Combine(
        ::testing::Values(8000u, 44100u, 48000u, 96000u, 192000u),
        ::testing::Values(LayoutCase{"Stereo", {"L", "R"}, {EBUR128_LEFT, EBUR128_RIGHT}},
                          LayoutCase{"FivePointOne",
                                     {"FL", "FR", "FC", "LFE", "RL", "RR"},
                                     {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED,
                                      EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND}},
                          LayoutCase{"ThreeUnnamed",
                                     {"1", "2", "3"},
                                     {EBUR128_CENTER, EBUR128_CENTER, EBUR128_CENTER}})),
    [](const auto& info) {
      return std::get<1>(info.param).name + std::string("At") +
             std::to_string(std::get<0>(info.param));
    });

}  // namespace
}  // namespace velarion::dsp
