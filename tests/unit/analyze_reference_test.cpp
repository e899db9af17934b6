// `velarion analyze` against references nobody here wrote, on the same files: ffmpeg's ebur128
// (integrated loudness, true peak) and astats (peak, RMS, DC offset per channel), sox's stat,
// libebur128 itself (loudness range, highest momentary and short-term loudness, each channel's
// true peak) and scipy (third-octave band levels, exact band-energy summation over one FFT of
// the whole signal: the sum of 2|X_k|^2/N^2 over the bins in [lower edge, upper edge)). The
// files are made by numpy/scipy and converted by ffmpeg.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "recorder_tools.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion {
namespace {

using nlohmann::json;

// mix.wav: 48 kHz float stereo, 20 s; left pink noise (0.1 RMS) plus a DC offset of 0.01,
// right a 997 Hz sine whose level moves between 0.5 and 0.05 every 2 s over 50 ms, faded in and
// out as well: a sine cut off at the file's ends spreads over every band (at -90 dB here), and
// how much depends on what is taken to lie outside the file, silence for us, the file again for
// a single FFT of it.
// isp.wav: 48 kHz float stereo, 10 s, faded in and out over 50 ms; left 0.9 * sin(2 pi 12 kHz t
// + pi/4), whose samples reach only 0.636 (a true peak 3 dB over them), right
// 0.9 * sin(2 pi 6 kHz t + pi/8), samples up to 0.83. (Cut off without a fade, the last
// samples' step makes ffmpeg's 192 kHz resampler ring: it then reads -0.3 dBTP where
// libebur128 and we read -0.8.)
// prog.wav: 44.1 kHz 16-bit stereo, 30 s: pink noise in 3 s sections at -35, -20, -28 dB
// and so on (a loudness range of several LU).
// prog64.wav: prog.wav as RF64 24-bit (ffmpeg). Prints each file's scipy band levels, one line
// per channel: "bands FILE CHANNEL v0 v1 ...".
constexpr const char* kScript = R"PY(
import sys
import numpy as np
import scipy.fft
import scipy.io.wavfile

out = sys.argv[1]
rng = np.random.default_rng(424242)

def pink(n, fs):
    spectrum = scipy.fft.rfft(rng.standard_normal(n))
    f = scipy.fft.rfftfreq(n, 1.0 / fs)
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0.0
    x = scipy.fft.irfft(spectrum, n)
    return x / np.sqrt(np.mean(x ** 2))

def bands(x, fs):
    n = len(x)
    power = np.abs(scipy.fft.rfft(x.astype(np.float64))) ** 2 * 2.0 / n ** 2
    power[0] /= 2.0
    if n % 2 == 0:
        power[-1] /= 2.0
    f = scipy.fft.rfftfreq(n, 1.0 / fs)
    half = 10 ** (0.3 / 6)
    out = []
    for x10 in range(-17, 14):
        c = 1000.0 * 10 ** (x10 / 10.0)
        p = power[(f >= c / half) & (f < c * half)].sum()
        out.append(10 * np.log10(p) if p > 0 else -999.0)
    return out

def faded(x, fs):
    fade = fs // 20
    edge = np.minimum(np.arange(len(x)), len(x) - 1 - np.arange(len(x)))
    return x * np.where(edge >= fade, 1.0,
                        0.5 - 0.5 * np.cos(np.pi * np.minimum(edge, fade) / fade))

def write(name, fs, channels, dtype=np.float32):
    data = np.stack(channels, axis=1)
    if dtype == np.int16:
        data = np.clip(np.round(data * 32768.0), -32768, 32767).astype(np.int16)
    else:
        data = data.astype(np.float32)
    scipy.io.wavfile.write(f"{out}/{name}", fs, data)
    back = data.astype(np.float64) / (32768.0 if dtype == np.int16 else 1.0)
    for c in range(back.shape[1]):
        print("bands", name, c, " ".join(f"{v:.6f}" for v in bands(back[:, c], fs)))

fs = 48000
n = 20 * fs
t = np.arange(n) / fs
left = 0.1 * pink(n, fs) + 0.01
step = np.where((np.arange(n) // (2 * fs)) % 2 == 0, 0.5, 0.05)
ramp = np.hanning(fs // 20)
step = np.convolve(step, ramp / ramp.sum(), "same")  # 50 ms between the levels
right = faded(step * np.sin(2 * np.pi * 997 * t), fs)
write("mix.wav", fs, [left, right])

n = 10 * fs
t = np.arange(n) / fs
write("isp.wav", fs, [faded(0.9 * np.sin(2 * np.pi * 12000 * t + np.pi / 4), fs),
                      faded(0.9 * np.sin(2 * np.pi * 6000 * t + np.pi / 8), fs)])

fs = 44100
n = 30 * fs
levels = np.array([-35, -20, -28, -22, -40, -18, -26, -30, -24, -21])
envelope = 10 ** (levels[(np.arange(n) // (3 * fs)) % len(levels)] / 20)
write("prog.wav", fs, [envelope * pink(n, fs), envelope * 0.8 * pink(n, fs)], np.int16)
)PY";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run(const testing::TempDir& dir, const std::vector<std::string>& argv) {
  static int count = 0;
  const std::string stem = dir.file("run" + std::to_string(++count));
  testing::ChildProcess child(argv, dir.path().string(), {}, stem + ".out", stem + ".err");
  Ran result;
  result.status = child.wait(std::chrono::minutes(5)).value_or(-1000);
  result.out = testing::read_text_file(stem + ".out");
  result.err = testing::read_text_file(stem + ".err");
  return result;
}

class AnalyzeReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string script = dir_->file("make.py");
    std::ofstream(script) << kScript;
    const auto output =
        testing::run_command("/usr/bin/python3 " + script + " " + dir_->path().string());
    if (!output) return;
    std::istringstream lines(*output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, file;
      int channel = 0;
      words >> tag >> file >> channel;
      std::vector<double>& values = bands_[file + "/" + std::to_string(channel)];
      for (double v = 0; words >> v;) values.push_back(v);
    }
    // The same programme as RF64 with 24-bit samples, written by ffmpeg; and a 5.1 programme
    // (ffmpeg's WAVE_FORMAT_EXTENSIBLE with the channel mask), whose surrounds weigh 1.41 in the
    // loudness and whose LFE channel is left out.
    run(*dir_, {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", dir_->file("prog.wav"),
                "-c:a", "pcm_s24le", "-rf64", "always", dir_->file("prog64.wav")});
    run(*dir_, {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", dir_->file("prog.wav"),
                "-i", dir_->file("mix.wav"), "-filter_complex",
                "[0:a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo[p];"
                "[1:a]aformat=sample_fmts=flt:channel_layouts=stereo[q];"
                "[p][q]amerge=inputs=2,pan=5.1|FL=c0|FR=c1|FC=0.5*c2|LFE=c3|BL=0.7*c0|BR=0.5*c1",
                "-t", "20", "-c:a", "pcm_f32le", dir_->file("surround.wav")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(bands_.empty()) << "python3 with numpy and scipy could not write the files "
                                    "(scripts/install-deps.sh installs them)";
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static json analyze(const std::string& name) {
    const Ran r = run(*dir_, {VELARION_PROGRAM, "analyze", "--json", file(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  static testing::TempDir* dir_;
  static std::map<std::string, std::vector<double>> bands_;
};
testing::TempDir* AnalyzeReference::dir_ = nullptr;
std::map<std::string, std::vector<double>> AnalyzeReference::bands_;

const std::vector<std::string> kFiles = {"mix.wav", "isp.wav", "prog.wav", "prog64.wav",
                                         "surround.wav"};

// The number after the first `label` in `text` (-infinity for "-inf"), NaN when there is none.
double number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return NAN;
  const char* start = text.c_str() + at + label.size();
  while (*start == ' ') ++start;
  if (std::string_view(start).starts_with("-inf")) return -INFINITY;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  return end == start ? NAN : value;
}

TEST_F(AnalyzeReference, LoudnessAgreesWithFfmpegEbur128) {
  for (const std::string& name : kFiles) {
    const json ours = analyze(name);
    const Ran ff = run(*dir_, {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i",
                               file(name), "-af", "ebur128=peak=true", "-f", "null", "-"});
    ASSERT_EQ(ff.status, 0) << ff.err;
    const std::string summary = ff.err.substr(ff.err.rfind("Summary:"));
    const double integrated = number_after(summary, "I:");
    const double true_peak = number_after(summary, "Peak:");
    const double range = number_after(summary, "LRA:");
    const double our_integrated = ours["loudness"]["integrated_lufs"];
    const double our_peak = ours["loudness"]["true_peak_dbtp"];
    // ffmpeg prints one decimal.
    EXPECT_NEAR(our_integrated, integrated, 0.1) << name;
    EXPECT_NEAR(our_peak, true_peak, 0.2) << name;
    std::cout << name << ": integrated " << our_integrated << " (ffmpeg " << integrated
              << ") LUFS, true peak " << our_peak << " (ffmpeg " << true_peak << ") dBTP, range "
              << ours["loudness"]["range_lu"] << " (ffmpeg " << range << ") LU\n";
  }
}

struct ChannelStats {
  double peak_db, rms_db, dc;
};

std::vector<ChannelStats> astats(const std::string& err) {
  std::vector<ChannelStats> channels;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("] Channel: ") != std::string::npos) channels.push_back({NAN, NAN, NAN});
    if (line.find("] Overall") != std::string::npos) break;
    if (channels.empty()) continue;
    if (line.find("] Peak level dB:") != std::string::npos) {
      channels.back().peak_db = number_after(line, "Peak level dB:");
    } else if (line.find("] RMS level dB:") != std::string::npos) {
      channels.back().rms_db = number_after(line, "RMS level dB:");
    } else if (line.find("] DC offset:") != std::string::npos) {
      channels.back().dc = number_after(line, "DC offset:");
    }
  }
  return channels;
}

TEST_F(AnalyzeReference, LevelsAgreeWithFfmpegAstatsAndSoxStat) {
  for (const std::string& name : kFiles) {
    const json ours = analyze(name);
    // astats on the decoded samples in double precision.
    const Ran ff =
        run(*dir_, {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", file(name),
                    "-af", "aformat=sample_fmts=dbl,astats", "-f", "null", "-"});
    ASSERT_EQ(ff.status, 0) << ff.err;
    const auto ref = astats(ff.err);
    ASSERT_EQ(ref.size(), ours["per_channel"].size()) << name;
    for (std::size_t c = 0; c < ref.size(); ++c) {
      const json& ch = ours["per_channel"][c];
      const double peak = ch["peak_dbfs"];
      const double rms = ch["rms_dbfs"];
      const double dc = ch["dc_offset"];
      EXPECT_NEAR(peak, ref[c].peak_db, 0.05) << name << " channel " << c;
      EXPECT_NEAR(rms, ref[c].rms_db, 0.05) << name << " channel " << c;
      EXPECT_NEAR(dc, ref[c].dc, 1e-4) << name << " channel " << c;
      std::cout << name << " ch" << c << ": peak " << peak << " (astats " << ref[c].peak_db
                << ") RMS " << rms << " (astats " << ref[c].rms_db << ") DC " << dc << " (astats "
                << ref[c].dc << ")";

      const Ran sox =
          run(*dir_, {"/usr/bin/sox", file(name), "-n", "remix", std::to_string(c + 1), "stat"});
      ASSERT_EQ(sox.status, 0) << sox.err;
      const double max = number_after(sox.err, "Maximum amplitude:");
      const double min = number_after(sox.err, "Minimum amplitude:");
      const double sox_rms = number_after(sox.err, "RMS     amplitude:");
      const double mean = number_after(sox.err, "Mean    amplitude:");
      const double sox_peak_db = 20.0 * std::log10(std::max(std::abs(max), std::abs(min)));
      const double sox_rms_db = 20.0 * std::log10(sox_rms);
      EXPECT_NEAR(peak, sox_peak_db, 0.05) << name << " channel " << c;
      EXPECT_NEAR(rms, sox_rms_db, 0.05) << name << " channel " << c;
      EXPECT_NEAR(dc, mean, 1e-4) << name << " channel " << c;
      std::cout << "; sox peak " << sox_peak_db << " RMS " << sox_rms_db << " DC " << mean << "\n";
    }
  }
}

// libebur128 on the samples libsndfile decodes, read every 100 ms as the analysis does.
struct Ebur128Figures {
  double integrated, range, max_momentary, max_short_term;
  std::vector<double> true_peak_db;
};

Ebur128Figures ebur128_figures(const std::string& path) {
  const auto sound = testing::read_sound_file(path);
  EXPECT_TRUE(sound.has_value());
  const auto channels = static_cast<unsigned>(sound->channels);
  const auto rate = static_cast<unsigned long>(sound->sample_rate);
  ebur128_state* st = ebur128_init(
      channels, rate,
      EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
  Ebur128Figures f{0, 0, -INFINITY, -INFINITY, {}};
  const std::size_t block = (rate + 5) / 10;
  const auto frames = static_cast<std::size_t>(sound->frames);
  std::size_t blocks = 0;
  for (std::size_t at = 0; at + block <= frames; at += block) {
    ebur128_add_frames_float(st, sound->samples.data() + at * channels, block);
    ++blocks;
    double m = 0, s = 0;
    if (blocks >= 4 && ebur128_loudness_momentary(st, &m) == EBUR128_SUCCESS) {
      f.max_momentary = std::max(f.max_momentary, m);
    }
    if (blocks >= 30 && ebur128_loudness_shortterm(st, &s) == EBUR128_SUCCESS) {
      f.max_short_term = std::max(f.max_short_term, s);
    }
  }
  const std::size_t rest = frames % block;
  if (rest > 0) {
    ebur128_add_frames_float(st, sound->samples.data() + (frames - rest) * channels, rest);
  }
  ebur128_loudness_global(st, &f.integrated);
  ebur128_loudness_range(st, &f.range);
  for (unsigned c = 0; c < channels; ++c) {
    double peak = 0;
    ebur128_true_peak(st, c, &peak);
    f.true_peak_db.push_back(20.0 * std::log10(peak));
  }
  ebur128_destroy(&st);
  return f;
}

TEST_F(AnalyzeReference, LoudnessFiguresAgreeWithLibebur128) {
  for (const std::string& name : kFiles) {
    const json ours = analyze(name);
    const Ebur128Figures ref = ebur128_figures(file(name));
    const json& l = ours["loudness"];
    EXPECT_NEAR(l["integrated_lufs"].get<double>(), ref.integrated, 0.1) << name;
    EXPECT_NEAR(l["max_momentary_lufs"].get<double>(), ref.max_momentary, 0.1) << name;
    EXPECT_NEAR(l["max_short_term_lufs"].get<double>(), ref.max_short_term, 0.1) << name;
    // The range is drawn from short-term values one a second here, ten a second in libebur128.
    EXPECT_NEAR(l["range_lu"].get<double>(), ref.range, 1.0) << name;
    for (std::size_t c = 0; c < ref.true_peak_db.size(); ++c) {
      EXPECT_NEAR(ours["per_channel"][c]["true_peak_dbtp"].get<double>(), ref.true_peak_db[c], 0.2)
          << name << " channel " << c;
      std::cout << name << " ch" << c << ": true peak " << ours["per_channel"][c]["true_peak_dbtp"]
                << " (libebur128 " << ref.true_peak_db[c] << ")\n";
    }
    std::cout << name << ": integrated " << l["integrated_lufs"] << " (libebur128 "
              << ref.integrated << "), range " << l["range_lu"] << " (" << ref.range
              << "), max momentary " << l["max_momentary_lufs"] << " (" << ref.max_momentary
              << "), max short-term " << l["max_short_term_lufs"] << " (" << ref.max_short_term
              << ")\n";
  }
}

TEST_F(AnalyzeReference, ExtensibleFilesNameTheirChannelsFromTheChannelMask) {
  const json doc = analyze(file("surround.wav"));
  EXPECT_EQ(doc["format"], "WAV (extensible)");
  std::vector<std::string> names;
  for (const json& ch : doc["per_channel"]) names.push_back(ch["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"L", "R", "C", "LFE", "Ls", "Rs"}));
}

TEST_F(AnalyzeReference, BandLevelsAgreeWithScipyAbove40Hz) {
  for (const std::string name : {"mix.wav", "isp.wav", "prog.wav"}) {
    const json ours = analyze(name);
    const auto& centres = ours["band_centre_hz"];
    for (std::size_t c = 0; c < ours["per_channel"].size(); ++c) {
      const auto& ref = bands_[std::string(name) + "/" + std::to_string(c)];
      const json& levels = ours["per_channel"][c]["band_level_db_z"];
      ASSERT_EQ(levels.size(), ref.size());
      ASSERT_EQ(centres.size(), ref.size());
      double worst = 0.0;
      for (std::size_t b = 0; b < ref.size(); ++b) {
        // Bands below -100 dB hold only the spread of a sine's start and end, far under any
        // level this compares (and below a 16-bit file's noise).
        if (centres[b].get<double>() < 40.0 || ref[b] < -100.0 || levels[b].is_null()) continue;
        const double diff = levels[b].get<double>() - ref[b];
        EXPECT_NEAR(diff, 0.0, 0.2) << name << " channel " << c << " " << centres[b] << " Hz";
        worst = std::max(worst, std::abs(diff));
      }
      std::cout << name << " ch" << c << ": largest band difference from scipy " << worst
                << " dB\n";
    }
  }
}

}  // namespace
}  // namespace velarion
