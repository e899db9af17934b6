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

#include "backend/speaker_position.hpp"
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

// Block energies above -70 LUFS, counted in bins of 0.01 LU (from -70 to +30 LUFS; louder ones
// in the top bin), each bin with its blocks' count and summed energy. The sums are kept in
// Fenwick trees, so the sums above a level and the n-th block cost a few steps however long the
// take has run.
class LoudnessHistogram {
 public:
  static constexpr double kFloorLufs = kAbsoluteGateLufs;
  static constexpr double kStepLu = 0.01;
  static constexpr int kBins = 10000;

  void add(double energy) {
    if (!(energy > floor_energy_)) return;  // the absolute gate
    ++count_;
    energy_ += energy;
    for (int i = bin_of(energy) + 1; i <= kBins; i += i & -i) {
      counts_[static_cast<std::size_t>(i)] += 1;
      energies_[static_cast<std::size_t>(i)] += energy;
    }
  }

  std::uint64_t count() const { return count_; }
  double energy() const { return energy_; }

  // The bin a block of this energy falls in.
  static int bin_of(double energy) {
    const double at = std::floor((lufs(energy) - kFloorLufs) / kStepLu);
    return at < 0.0 ? 0 : (at >= kBins ? kBins - 1 : static_cast<int>(at));
  }
  // The loudness a bin stands for: its middle.
  static double bin_lufs(int bin) { return kFloorLufs + (bin + 0.5) * kStepLu; }

  // The first bin whose blocks are above the gate `energy`: the bin holding the gate itself
  // counts when its middle is above it.
  static int first_above(double energy) {
    const int bin = bin_of(energy);
    return bin_lufs(bin) > lufs(energy) ? bin : bin + 1;
  }

  // Count and energy of the blocks in bins below `bin`.
  std::pair<std::uint64_t, double> below(int bin) const {
    std::uint64_t count = 0;
    double energy = 0.0;
    for (int i = bin; i > 0; i -= i & -i) {
      count += counts_[static_cast<std::size_t>(i)];
      energy += energies_[static_cast<std::size_t>(i)];
    }
    return {count, energy};
  }

  // The bin of the block of rank `rank` (0 for the quietest).
  int bin_of_rank(std::uint64_t rank) const {
    int at = 0;
    for (int step = 1 << 13; step > 0; step >>= 1) {
      const int next = at + step;
      if (next <= kBins && counts_[static_cast<std::size_t>(next)] <= rank) {
        at = next;
        rank -= counts_[static_cast<std::size_t>(next)];
      }
    }
    return at;  // bins 0 .. at - 1 hold `rank` blocks or fewer
  }

 private:
  const double floor_energy_ = energy_of(kFloorLufs);
  std::uint64_t count_ = 0;
  double energy_ = 0.0;
  std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(kBins + 1, 0);
  std::vector<double> energies_ = std::vector<double>(kBins + 1, 0.0);
};

// BS.1770: the mean of the blocks above -70 LUFS and above 10 LU under those blocks' mean.
double gated_loudness(const LoudnessHistogram& blocks) {
  if (blocks.count() == 0) return kNegInf;
  const double mean = blocks.energy() / static_cast<double>(blocks.count());
  const int first = LoudnessHistogram::first_above(mean * 0.1);
  const auto [count_below, energy_below] = blocks.below(first);
  const std::uint64_t count = blocks.count() - count_below;
  const double energy = blocks.energy() - energy_below;
  return count == 0 || !(energy > 0.0) ? kNegInf : lufs(energy / static_cast<double>(count));
}

// EBU Tech 3342: of the short-term values above -70 LUFS and above 20 LU under their mean,
// the spread from the 10th to the 95th percentile (nearest rank).
double loudness_range(const LoudnessHistogram& short_term) {
  if (short_term.count() == 0) return 0.0;
  const double mean = short_term.energy() / static_cast<double>(short_term.count());
  const int first = LoudnessHistogram::first_above(mean * 0.01);
  const std::uint64_t skipped = short_term.below(first).first;
  const std::uint64_t kept = short_term.count() - skipped;
  if (kept == 0) return 0.0;
  const auto at = [&](double fraction) {
    const auto rank = static_cast<std::uint64_t>(static_cast<double>(kept - 1) * fraction + 0.5);
    return LoudnessHistogram::bin_lufs(short_term.bin_of_rank(skipped + rank));
  };
  return at(0.95) - at(0.10);
}

}  // namespace

ChannelRole channel_role(std::string_view name) {
  // A speaker as the device libraries name it, in every spelling they use.
  if (const auto position = backend::speaker_position(name)) {
    using backend::SpeakerPosition;
    switch (*position) {
      case SpeakerPosition::FrontLeft:
        return ChannelRole::Left;
      case SpeakerPosition::FrontRight:
        return ChannelRole::Right;
      case SpeakerPosition::FrontCenter:
        return ChannelRole::Centre;
      case SpeakerPosition::LowFrequency:
        return ChannelRole::Lfe;
      case SpeakerPosition::BackLeft:
      case SpeakerPosition::SideLeft:
        return ChannelRole::LeftSurround;
      case SpeakerPosition::BackRight:
      case SpeakerPosition::SideRight:
        return ChannelRole::RightSurround;
      default:
        return ChannelRole::Other;
    }
  }
  // The short names people give channels.
  const std::string n = normalized(name);
  static constexpr std::array<std::pair<std::string_view, ChannelRole>, 10> kNames{{
      {"l", ChannelRole::Left},
      {"r", ChannelRole::Right},
      {"c", ChannelRole::Centre},
      {"mono", ChannelRole::Centre},
      {"ls", ChannelRole::LeftSurround},
      {"rl", ChannelRole::LeftSurround},
      {"surroundleft", ChannelRole::LeftSurround},
      {"rs", ChannelRole::RightSurround},
      {"rr", ChannelRole::RightSurround},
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

// A loudness with one decimal, or "--" below the absolute gate: what the filters' memory leaves
// after a sound ends falls to any depth (-1600 LUFS and below), which no meter shows.
std::string gated_level_text(double lufs_value) {
  return lufs_value < kAbsoluteGateLufs ? std::string("--") : level_text(lufs_value);
}

std::string loudness_row_text(const LoudnessReading& reading) {
  return "M " + gated_level_text(reading.momentary_lufs) + "  S " +
         gated_level_text(reading.short_term_lufs) + "  I " +
         gated_level_text(reading.integrated_lufs) + " LUFS  LRA " + level_text(reading.range_lu) +
         " LU  TP " + level_text(reading.true_peak_db) + " dBTP";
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
  LoudnessHistogram gating;
  LoudnessHistogram short_term;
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
    if (s.blocks >= 4) s.gating.add(mean_of_newest(s.energies, 4));
    if (s.blocks >= 30 && (s.blocks - 30) % 10 == 0) {
      s.short_term.add(mean_of_newest(s.energies, 30));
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
