// Loudness after ITU-R BS.1770 / EBU R128, and channel names and roles.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::dsp {

// What a channel carries, as far as its name tells; the loudness weights follow it.
enum class ChannelRole { Left, Right, Centre, LeftSurround, RightSurround, Lfe, Other };

// The role a channel's name stands for ("L", "FL", "front-left", "Ls", "rear-right", "LFE",
// ...); Other when the name says nothing known.
ChannelRole channel_role(std::string_view name);
// The channel's weight in the loudness sum: 1.0 for front channels and unknown ones, 1.41 for
// surrounds, 0 for the LFE channel.
double channel_weight(ChannelRole role);

// The meters' names for `channels` channels: the device's own names when it gives one per
// channel, else L and R for a stereo pair and 1...N otherwise.
std::vector<std::string> channel_names(std::uint16_t channels,
                                       std::span<const std::string> device_names = {});

// Loudness readings; a level that is not known yet (or is below every gate) is -infinity.
struct LoudnessReading {
  double momentary_lufs;   // 400 ms
  double short_term_lufs;  // 3 s
  double integrated_lufs;  // gated, since the start
  double range_lu;         // loudness range (-infinity before it is first read)
  double true_peak_db;     // dBTP, the highest of all channels
  bool operator==(const LoudnessReading&) const = default;
};

// Nothing read yet: every level and the range -infinity.
LoudnessReading silent_loudness();

// "-23.0 LUFS, -1.2 dBTP": the integrated loudness and the true peak of a take.
std::string loudness_summary(const LoudnessReading& reading);
// The absolute gate: no loudness below it is shown or integrated.
inline constexpr double kAbsoluteGateLufs = -70.0;

// "M -23.0  S -23.0  I -23.0 LUFS  LRA 0.0 LU  TP -1.2 dBTP", "--" for levels not known and for
// loudness below the absolute gate.
std::string loudness_row_text(const LoudnessReading& reading);

// The lowest sample rate loudness is measured at.
inline constexpr std::uint32_t kMinLoudnessRate = 8000;

// Each channel is K-weighted (KWeightedEnergy) and weighted by its role, and the energy of each
// whole 100 ms block is kept. Everything else is drawn from those energies: the momentary and
// short-term loudness are the means of the last 4 and 30, the integrated loudness gates the
// 400 ms blocks (one every 100 ms) and the range the 3 s ones (one a second). The true peak is
// TruePeakMeter's. Non-finite samples are measured as silence (NaN) or full scale
// (infinities), so one bad sample cannot spoil the rest of the take.
class LoudnessMeter {
 public:
  // One channel per name, each weighted by its role.
  static std::expected<LoudnessMeter, std::string> create(std::uint32_t sample_rate,
                                                          std::span<const std::string> names);

  LoudnessMeter(LoudnessMeter&&) noexcept;
  LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
  ~LoudnessMeter();

  // Whole interleaved frames.
  void push_interleaved(std::span<const float> samples);
  // Momentary, short-term, integrated and true peak; the range too when `with_range` (its cost
  // grows with the take's length).
  LoudnessReading read(bool with_range) const;
  std::uint16_t channels() const { return channels_; }

 private:
  struct State;  // the filters, the true peak and the 100 ms energies
  LoudnessMeter(std::unique_ptr<State> state, std::uint16_t channels);

  std::unique_ptr<State> state_;
  std::uint16_t channels_;
};

}  // namespace velarion::dsp
