/*
 * Reads a sound file through libsndfile in chunks and fills a FileAnalysis: per-channel peak, RMS,
 * DC offset, clipped and non-finite counts, true peak and third-octave band powers; loudness over
 * all channels; runs of digital silence; and markers for the WAV family. Each chunk is split per
 * channel into a ChannelState (take_channel, then its spectrum and true-peak meter), the
 * interleaved chunk goes to the LoudnessTrack, and its frames are scanned for silence. After the
 * last chunk every state is finished into ChannelFigures, and the loudness meter gives its final
 * reading.
 */
#include "io/file_analysis.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "dsp/energy_spectrum.hpp"
#include "dsp/loudness.hpp"
#include "dsp/octave_bands.hpp"
#include "dsp/true_peak.hpp"

namespace velarion::io {

namespace {

// The read buffer holds kChunkFrames times the channel count floats: at the 1024-channel limit
// that is 16384 * 1024 floats, 64 MiB.
constexpr std::size_t kChunkFrames = 16384;

// With this deleter every early return below closes the file.
struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// WAV, WAV (extensible) and RF64 are named here; any other container takes libsndfile's own name,
// or "unknown" if it has none.
std::string container_name(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
      return "WAV";
    case SF_FORMAT_WAVEX:
      return "WAV (extensible)";
    case SF_FORMAT_RF64:
      return "RF64";
    default:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) {
    return info.name;
  }
  return "unknown";
}

// The encoding's name, and the bits of integer PCM (0 for anything else).
std::pair<std::string, int> encoding_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
      return {"8-bit PCM (unsigned)", 8};
    case SF_FORMAT_PCM_S8:
      return {"8-bit PCM", 8};
    case SF_FORMAT_PCM_16:
      return {"16-bit PCM", 16};
    case SF_FORMAT_PCM_24:
      return {"24-bit PCM", 24};
    case SF_FORMAT_PCM_32:
      return {"32-bit PCM", 32};
    case SF_FORMAT_FLOAT:
      return {"32-bit float", 0};
    case SF_FORMAT_DOUBLE:
      return {"64-bit float", 0};
    default:
      break;
  }
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_SUBMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) {
    return {info.name, 0};
  }
  return {"unknown", 0};
}

// The channels' names from the file's channel map (WAVE_FORMAT_EXTENSIBLE), so the loudness
// weights surrounds and leaves out the LFE; otherwise L, R or numbers.
std::vector<std::string> names_of_channels(SNDFILE* file, int channels) {
  // libsndfile returns SF_TRUE only when the file carries a channel map; otherwise the generic
  // names are used.
  std::vector<int> map(static_cast<std::size_t>(channels));
  const auto count = static_cast<std::uint16_t>(channels);
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
    return dsp::channel_names(count);
  }
  std::vector<std::string> names;
  for (const int position : map) {
    switch (position) {
      case SF_CHANNEL_MAP_MONO:
        names.emplace_back("mono");
        break;
      case SF_CHANNEL_MAP_LEFT:
      case SF_CHANNEL_MAP_FRONT_LEFT:
        names.emplace_back("L");
        break;
      case SF_CHANNEL_MAP_RIGHT:
      case SF_CHANNEL_MAP_FRONT_RIGHT:
        names.emplace_back("R");
        break;
      case SF_CHANNEL_MAP_CENTER:
      case SF_CHANNEL_MAP_FRONT_CENTER:
        names.emplace_back("C");
        break;
      case SF_CHANNEL_MAP_LFE:
        names.emplace_back("LFE");
        break;
      case SF_CHANNEL_MAP_REAR_LEFT:
      case SF_CHANNEL_MAP_SIDE_LEFT:
        names.emplace_back("Ls");
        break;
      case SF_CHANNEL_MAP_REAR_RIGHT:
      case SF_CHANNEL_MAP_SIDE_RIGHT:
        names.emplace_back("Rs");
        break;
      default:
        // A position with no short name gets its 1-based place, so the third channel becomes "3".
        names.push_back(std::to_string(names.size() + 1));
        break;
    }
  }
  // A map that names two channels alike says nothing useful.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // For example a map with both LEFT and FRONT_LEFT gives two "L" channels and falls back to the
  // generic names.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return dsp::channel_names(count);
  }
  return names;
}

// The true-peak meter is built for one channel because it is fed the channel's mono copy, not the
// interleaved frames.
struct ChannelState {
  explicit ChannelState(std::uint32_t rate, std::size_t segment)
      : spectrum(segment), true_peak(rate, 1) {}
  dsp::EnergySpectrum spectrum;
  dsp::TruePeakMeter true_peak;
  std::vector<float> mono;
  float peak = 0.0f;
  double sum = 0.0;
  double squares = 0.0;
  std::uint64_t clipped = 0;
  std::uint64_t non_finite = 0;
};

// One channel of interleaved frames into `state.mono`, non-finite samples replaced, with the
// channel's sums.
void take_channel(const float* frames, std::size_t count, std::size_t channels, float clip,
                  ChannelState& state) {
  // A first pass copies the strided channel and checks finiteness; the repair pass runs only if
  // something is non-finite: NaN becomes 0, +inf 1 and -inf -1, each counted.
  state.mono.resize(count);
  float* mono = state.mono.data();
  // peak carries over from earlier chunks, while the sums are built per chunk and then added to
  // the running totals.
  float peak = state.peak;
  double sum = 0.0;
  double squares = 0.0;
  std::uint64_t clipped = 0;
  bool finite = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = frames[i * channels];
    finite = finite && std::isfinite(x);
    mono[i] = x;
  }
  if (!finite) {
    for (std::size_t i = 0; i < count; ++i) {
      const float x = mono[i];
      if (std::isfinite(x)) continue;
      ++state.non_finite;
      mono[i] = std::isnan(x) ? 0.0f : (x > 0.0f ? 1.0f : -1.0f);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const float x = mono[i];
    const float magnitude = std::abs(x);
    peak = std::max(peak, magnitude);
    // With 16-bit PCM the clip level is 1 - 2^-15, so the largest positive code (32767/32768)
    // already counts as clipped.
    clipped += magnitude >= clip ? 1 : 0;
    sum += x;
    squares += static_cast<double>(x) * x;
  }
  state.peak = peak;
  state.sum += sum;
  state.squares += squares;
  state.clipped += clipped;
}

// Loudness read after every 100 ms block, for the highest momentary and short-term levels.
struct LoudnessTrack {
  dsp::LoudnessMeter meter;
  std::size_t block_frames;
  std::size_t filled = 0;  // frames of the open block
  std::uint64_t blocks = 0;
  double max_momentary = -INFINITY;
  double max_short_term = -INFINITY;

  // A chunk is cut into runs that end on 100 ms block edges, with one read per full block; a
  // partial block stays open for the next push. At 48 kHz (4800-frame blocks) a 16384-frame chunk
  // from an empty block gives runs of 4800, 4800, 4800 and 1984: three reads, filled left at 1984.
  void push(const float* frames, std::size_t count, std::size_t channels) {
    while (count > 0) {
      const std::size_t run = std::min(count, block_frames - filled);
      meter.push_interleaved(std::span<const float>(frames, run * channels));
      frames += run * channels;
      count -= run;
      filled += run;
      if (filled < block_frames) break;
      filled = 0;
      ++blocks;
      const dsp::LoudnessReading reading = meter.read(false);
      // Maxima count only once 4 blocks (400 ms) and 30 blocks (3 s) have been read, so they never
      // come from a window shorter than that.
      if (blocks >= 4) max_momentary = std::max(max_momentary, reading.momentary_lufs);
      if (blocks >= 30) max_short_term = std::max(max_short_term, reading.short_term_lufs);
    }
  }
};

// A non-finite level or one under the absolute gate counts as no reading.
std::optional<double> gated(double lufs) {
  if (!std::isfinite(lufs) || lufs < dsp::kAbsoluteGateLufs) return std::nullopt;
  return lufs;
}

}  // namespace

std::expected<FileAnalysis, std::string> analyze_file(const std::string& path) {
  std::error_code ec;
  // The error_code overloads do not throw; a filesystem error makes exists false and gives "no
  // such file".
  if (!std::filesystem::exists(path, ec)) return std::unexpected("no such file");
  if (std::filesystem::is_directory(path, ec)) return std::unexpected("a folder, not a file");
  SF_INFO info{};
  Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    // With no handle, sf_error(nullptr) reports why the open failed.
    const int error = sf_error(nullptr);
    if (error == SF_ERR_UNRECOGNISED_FORMAT || error == SF_ERR_MALFORMED_FILE ||
        error == SF_ERR_UNSUPPORTED_ENCODING) {
      return std::unexpected(std::string("not a sound file libsndfile can read (") +
                             sf_error_number(error) + ")");
    }
    return std::unexpected(sf_strerror(nullptr));
  }
  // The channel limit also caps the read buffer's size.
  if (info.channels <= 0 || info.channels > 1024 || info.samplerate <= 0) {
    return std::unexpected("the file claims " + std::to_string(info.channels) + " channels at " +
                           std::to_string(info.samplerate) + " Hz");
  }

  FileAnalysis result;
  result.path = path;
  result.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  result.channels = static_cast<std::uint16_t>(info.channels);
  result.container = container_name(info.format);
  const auto [encoding, bits] = encoding_of(info.format);
  result.encoding = encoding;
  // Integer PCM clips one step below full scale; float encodings clip at 1.0.
  result.clip_level = bits > 0 ? 1.0 - std::ldexp(1.0, 1 - bits) : 1.0;
  const auto clip = static_cast<float>(result.clip_level);
  const auto bands = dsp::octave_bands(dsp::BandFraction::ThirdOctave);
  for (const auto& band : bands) {
    result.band_centre_hz.push_back(band.nominal_hz);
    result.band_exact_centre_hz.push_back(band.centre_hz);
  }

  const std::size_t channels = result.channels;
  const std::size_t segment = dsp::EnergySpectrum::segment_for_rate(result.sample_rate);
  std::vector<ChannelState> state;
  state.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) state.emplace_back(result.sample_rate, segment);
  const auto names = names_of_channels(file.get(), info.channels);

  std::optional<LoudnessTrack> loudness;
  if (auto meter = dsp::LoudnessMeter::create(result.sample_rate, names)) {
    // Block length is a tenth of a second rounded to the nearest frame: 44100 Hz gives 4410, 11025
    // Hz gives 1103.
    loudness.emplace(LoudnessTrack{std::move(*meter), (result.sample_rate + 5) / 10});
  } else {
    // Without a meter the file is still analysed; only the loudness figures are left out and the
    // reason kept.
    result.loudness_note = meter.error();
  }

  const auto min_silence =
      static_cast<std::uint64_t>(kMinSilenceSeconds * static_cast<double>(result.sample_rate));
  bool in_silence = false;
  std::uint64_t silence_start = 0;
  std::vector<float> buffer(kChunkFrames * channels);
  std::uint64_t frames = 0;
  for (;;) {
    const sf_count_t got =
        sf_readf_float(file.get(), buffer.data(), static_cast<sf_count_t>(kChunkFrames));
    // A negative count or any pending error ends the analysis, discarding what was gathered.
    if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR) {
      return std::unexpected(std::string("read failed: ") + sf_strerror(file.get()));
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    const float* data = buffer.data();
    for (std::size_t c = 0; c < channels; ++c) {
      ChannelState& s = state[c];
      // data + c with a stride of the channel count picks channel c out of each frame.
      take_channel(data + c, count, channels, clip, s);
      s.spectrum.push(s.mono.data(), count);
      s.true_peak.push_interleaved(s.mono);
    }
    if (loudness) loudness->push(data, count, channels);
    // Digital silence: every sample of the frame exactly zero (NaN is not silence).
    for (std::size_t f = 0; f < count; ++f) {
      const float* frame = data + f * channels;
      bool zero = true;
      // The raw chunk is checked, not the repaired copies, so a NaN breaks a silence run.
      for (std::size_t c = 0; c < channels && zero; ++c) zero = frame[c] == 0.0f;
      const std::uint64_t at = frames + f;
      if (zero) {
        if (!in_silence) silence_start = at;
        in_silence = true;
      } else if (in_silence) {
        // A run is kept only when longer than min_silence; its end is the first non-zero frame,
        // exclusive.
        if (at - silence_start > min_silence) result.silences.push_back({silence_start, at});
        in_silence = false;
      }
    }
    frames += count;
  }
  // A run still open at the end of the file closes at the frame count.
  if (in_silence && frames - silence_start > min_silence) {
    result.silences.push_back({silence_start, frames});
  }
  result.frames = frames;

  // Each spectrum bin is rate over segment wide; the real spectrum has segment / 2 + 1 bins.
  const double bin_hz = static_cast<double>(result.sample_rate) / static_cast<double>(segment);
  const dsp::BandEnergies z(bands, bin_hz, segment / 2 + 1, dsp::FrequencyWeighting::Z);
  const dsp::BandEnergies a(bands, bin_hz, segment / 2 + 1, dsp::FrequencyWeighting::A);
  double true_peak = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    ChannelState& s = state[c];
    ChannelFigures figures;
    figures.name = names[c];
    figures.peak = s.peak;
    if (frames > 0) {
      // RMS and DC offset divide by all frames; an empty file keeps their defaults.
      figures.rms = std::sqrt(s.squares / static_cast<double>(frames));
      figures.dc_offset = s.sum / static_cast<double>(frames);
    }
    figures.clipped = s.clipped;
    figures.non_finite = s.non_finite;
    // The larger of the two keeps the true peak at least the sample peak.
    figures.true_peak = std::max(s.true_peak.peak(), static_cast<double>(s.peak));
    true_peak = std::max(true_peak, figures.true_peak);
    const auto power = s.spectrum.finish();
    figures.band_power_z = z.sum(power);
    figures.band_power_a = a.sum(power);
    result.per_channel.push_back(std::move(figures));
  }

  if (loudness) {
    const dsp::LoudnessReading reading = loudness->meter.read(true);
    FileLoudness l;
    l.integrated_lufs = gated(reading.integrated_lufs);
    // The range is reported only after 30 blocks, the same 3 s used for the short-term maximum.
    if (loudness->blocks >= 30) l.range_lu = reading.range_lu;
    l.max_momentary_lufs = gated(loudness->max_momentary);
    l.max_short_term_lufs = gated(loudness->max_short_term);
    // For example a true peak of 0.5 gives about -6.02 dBTP; silence leaves it unset.
    if (true_peak > 0.0) l.true_peak_dbtp = 20.0 * std::log10(true_peak);
    result.loudness = l;
  }

  // Markers are read only for the WAV family; a failure there becomes a note, not an error.
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) {
    if (auto markers = read_file_markers(path)) {
      result.markers = std::move(*markers);
    } else {
      result.markers_note = markers.error();
    }
  }
  return result;
}

}  // namespace velarion::io
