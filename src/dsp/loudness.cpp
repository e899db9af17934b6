#include "dsp/loudness.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/k_weighting.hpp"
#include "dsp/true_peak.hpp"

namespace velarion::dsp {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

std::string normalized(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A finite level with one decimal, or "--".
std::string level_text(double value) {
  if (!std::isfinite(value)) return "--";
  // Rounded first, so a level just under zero reads 0.0 rather than -0.0.
  const double rounded = std::round(value * 10.0) / 10.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rounded == 0.0 ? 0.0 : rounded);
  return text;
}

double lufs(double energy) {
  return energy > 0.0 ? 10.0 * std::log10(energy) - 0.691 : kNegInf;
}

double energy_of(double lufs_value) {
  return std::pow(10.0, (lufs_value + 0.691) / 10.0);
}

// Whether no sample is a NaN or an infinity: their exponent bits are all ones.
bool all_finite(std::span<const float> samples) {
  std::size_t i = 0;
  std::uint32_t special = 0;
#if defined(__SSE2__)
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= samples.size(); i += 4) {
    const __m128i bits = _mm_castps_si128(_mm_loadu_ps(samples.data() + i));
    any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent));
  }
  special = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
  for (; i < samples.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    special |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return special == 0;
}

// The mean energy of the newest `count` blocks, those not there yet counting as silence.
double mean_of_newest(const std::deque<double>& energies, std::size_t count) {
  double sum = 0.0;
  const std::size_t have = std::min(count, energies.size());
  for (std::size_t i = energies.size() - have; i < energies.size(); ++i) sum += energies[i];
  return sum / static_cast<double>(count);
}

// BS.1770: the mean of the blocks above -70 LUFS and above 10 LU under those blocks' mean.
double gated_loudness(const std::vector<double>& blocks) {
  const double absolute = energy_of(-70.0);
  double sum = 0.0;
  std::size_t count = 0;
  for (const double e : blocks) {
    if (e > absolute) {
      sum += e;
      ++count;
    }
  }
  if (count == 0) return kNegInf;
  const double relative = std::max(absolute, sum / static_cast<double>(count) * 0.1);
  sum = 0.0;
  count = 0;
  for (const double e : blocks) {
    if (e > relative) {
      sum += e;
      ++count;
    }
  }
  return count == 0 ? kNegInf : lufs(sum / static_cast<double>(count));
}

// EBU Tech 3342: of the short-term values above -70 LUFS and above 20 LU under their mean,
// the spread from the 10th to the 95th percentile (nearest rank, as libebur128 takes it).
double loudness_range(const std::vector<double>& short_term) {
  const double absolute = energy_of(-70.0);
  double sum = 0.0;
  std::size_t count = 0;
  for (const double e : short_term) {
    if (e > absolute) {
      sum += e;
      ++count;
    }
  }
  if (count == 0) return 0.0;
  const double relative = std::max(absolute, sum / static_cast<double>(count) * 0.01);
  std::vector<double> kept;
  kept.reserve(count);
  for (const double e : short_term) {
    if (e > relative) kept.push_back(e);
  }
  if (kept.empty()) return 0.0;
  std::sort(kept.begin(), kept.end());
  const auto at = [&](double fraction) {
    return kept[static_cast<std::size_t>(static_cast<double>(kept.size() - 1) * fraction + 0.5)];
  };
  return lufs(at(0.95)) - lufs(at(0.10));
}

}  // namespace

ChannelRole channel_role(std::string_view name) {
  const std::string n = normalized(name);
  static constexpr std::array<std::pair<std::string_view, ChannelRole>, 30> kNames{{
      {"l", ChannelRole::Left},
      {"left", ChannelRole::Left},
      {"fl", ChannelRole::Left},
      {"frontleft", ChannelRole::Left},
      {"r", ChannelRole::Right},
      {"right", ChannelRole::Right},
      {"fr", ChannelRole::Right},
      {"frontright", ChannelRole::Right},
      {"c", ChannelRole::Centre},
      {"fc", ChannelRole::Centre},
      {"center", ChannelRole::Centre},
      {"centre", ChannelRole::Centre},
      {"frontcenter", ChannelRole::Centre},
      {"frontcentre", ChannelRole::Centre},
      {"mono", ChannelRole::Centre},
      {"lfe", ChannelRole::Lfe},
      {"ls", ChannelRole::LeftSurround},
      {"sl", ChannelRole::LeftSurround},
      {"rl", ChannelRole::LeftSurround},
      {"bl", ChannelRole::LeftSurround},
      {"sideleft", ChannelRole::LeftSurround},
      {"rearleft", ChannelRole::LeftSurround},
      {"surroundleft", ChannelRole::LeftSurround},
      {"rs", ChannelRole::RightSurround},
      {"sr", ChannelRole::RightSurround},
      {"rr", ChannelRole::RightSurround},
      {"br", ChannelRole::RightSurround},
      {"sideright", ChannelRole::RightSurround},
      {"rearright", ChannelRole::RightSurround},
      {"surroundright", ChannelRole::RightSurround},
  }};
  for (const auto& [known, role] : kNames) {
    if (n == known) return role;
  }
  return ChannelRole::Other;
}

double channel_weight(ChannelRole role) {
  switch (role) {
    case ChannelRole::LeftSurround:
    case ChannelRole::RightSurround:
      return 1.41;
    case ChannelRole::Lfe:
      return 0.0;
    default:
      return 1.0;
  }
}

std::vector<std::string> channel_names(std::uint16_t channels,
                                       std::span<const std::string> device_names) {
  if (device_names.size() == channels &&
      std::none_of(device_names.begin(), device_names.end(),
                   [](const std::string& name) { return name.empty(); })) {
    return {device_names.begin(), device_names.end()};
  }
  if (channels == 2) return {"L", "R"};
  std::vector<std::string> names;
  names.reserve(channels);
  for (std::uint16_t i = 1; i <= channels; ++i) names.push_back(std::to_string(i));
  return names;
}

LoudnessReading silent_loudness() {
  return {kNegInf, kNegInf, kNegInf, kNegInf, kNegInf};
}

std::string loudness_summary(const LoudnessReading& reading) {
  const std::string integrated = std::isfinite(reading.integrated_lufs)
                                     ? level_text(reading.integrated_lufs) + " LUFS"
                                     : "below -70 LUFS";
  const std::string peak = std::isfinite(reading.true_peak_db)
                               ? level_text(reading.true_peak_db) + " dBTP"
                               : "silent (no true peak)";
  return integrated + ", " + peak;
}

std::string loudness_row_text(const LoudnessReading& reading) {
  return "M " + level_text(reading.momentary_lufs) + "  S " + level_text(reading.short_term_lufs) +
         "  I " + level_text(reading.integrated_lufs) + " LUFS  LRA " +
         level_text(reading.range_lu) + " LU  TP " + level_text(reading.true_peak_db) + " dBTP";
}

struct LoudnessMeter::State {
  State(std::uint32_t rate, std::span<const double> weights)
      : k_weighted(rate, weights),
        true_peak(rate, static_cast<std::uint16_t>(weights.size())),
        block_frames((rate + 5) / 10) {}

  KWeightedEnergy k_weighted;
  TruePeakMeter true_peak;
  std::size_t block_frames;      // 100 ms, rounded to the nearest frame
  std::size_t block_filled = 0;  // frames of the open block
  double block_sum = 0.0;        // its weighted sum of squares so far
  std::deque<double> energies;   // of the last 30 whole blocks, oldest first
  std::size_t blocks = 0;        // whole 100 ms blocks so far
  // The gating blocks' energies (400 ms, one every 100 ms) and the short-term ones the range
  // is drawn from (3 s, one a second), since the start.
  std::vector<double> gating;
  std::vector<double> short_term;
  std::vector<float> clean;  // the batch with its non-finite samples replaced
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> state, std::uint16_t channels)
    : state_(std::move(state)), channels_(channels) {}
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

std::expected<LoudnessMeter, std::string> LoudnessMeter::create(
    std::uint32_t sample_rate, std::span<const std::string> names) {
  if (names.empty()) return std::unexpected("not measured without channels");
  const auto channels = static_cast<std::uint16_t>(names.size());
  // The shelf sits at 1.7 kHz: below 8 kHz it cannot be built, and no device delivers less.
  if (sample_rate < kMinLoudnessRate) {
    return std::unexpected("Loudness measurement not available for " + std::to_string(channels) +
                           " channels at " + std::to_string(sample_rate) + " Hz");
  }
  std::vector<double> weights;
  weights.reserve(channels);
  for (const std::string& name : names) weights.push_back(channel_weight(channel_role(name)));
  return LoudnessMeter(std::make_unique<State>(sample_rate, weights), channels);
}

void LoudnessMeter::push_interleaved(std::span<const float> samples) {
  State& s = *state_;
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  samples = samples.first(frames * channels_);
  // Nearly always every sample is finite and the batch is measured as it is.
  if (!all_finite(samples)) {
    s.clean.resize(samples.size());
    for (std::size_t i = 0; i < s.clean.size(); ++i) {
      const float x = samples[i];
      s.clean[i] = std::isfinite(x) ? x : (std::isnan(x) ? 0.0f : (x > 0.0f ? 1.0f : -1.0f));
    }
    samples = s.clean;
  }
  s.true_peak.push_interleaved(samples);
  // In pieces that end where 100 ms blocks end, so each block's energy is known.
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t run = std::min(frames - done, s.block_frames - s.block_filled);
    s.block_sum += s.k_weighted.push(samples.data() + done * channels_, run);
    done += run;
    s.block_filled += run;
    if (s.block_filled < s.block_frames) break;
    s.energies.push_back(s.block_sum / static_cast<double>(s.block_frames));
    s.block_filled = 0;
    s.block_sum = 0.0;
    if (s.energies.size() > 30) s.energies.pop_front();
    ++s.blocks;
    if (s.blocks >= 4) s.gating.push_back(mean_of_newest(s.energies, 4));
    if (s.blocks >= 30 && (s.blocks - 30) % 10 == 0) {
      s.short_term.push_back(mean_of_newest(s.energies, 30));
    }
  }
}

LoudnessReading LoudnessMeter::read(bool with_range) const {
  const State& s = *state_;
  LoudnessReading r = silent_loudness();
  if (!s.energies.empty()) {
    r.momentary_lufs = lufs(mean_of_newest(s.energies, 4));
    r.short_term_lufs = lufs(mean_of_newest(s.energies, 30));
  }
  r.integrated_lufs = gated_loudness(s.gating);
  if (with_range) r.range_lu = loudness_range(s.short_term);
  const double peak = s.true_peak.peak();
  r.true_peak_db = peak > 0.0 ? 20.0 * std::log10(peak) : kNegInf;
  return r;
}

}  // namespace velarion::dsp
