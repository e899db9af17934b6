// `velarion analyze` as a user runs it: the JSON keys README lists, the text report, digital
// silence, clipping, markers, A-weighted bands against the weighting table, RF64, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "dsp/frequency_weighting.hpp"
#include "io/markers.hpp"
#include "io/rf64_writer.hpp"
#include "recorder_tools.hpp"
#include "temp_dir.hpp"

namespace velarion {
namespace {

using nlohmann::json;

// gaps.wav: 48 kHz float stereo: 1 s tone, 0.8 s of zeros, 1 s tone, 0.5 s of zeros (not
// over 0.5 s), 1 s tone, 24001 zero frames (0.5 s and one frame), 1 s tone with only the left
// channel at zero for 1 s, then 0.6 s of zeros to the end.
// clip.wav: float mono, samples 1.0, -1.0, 1.5, 0.999, inf, NaN among zeros.
// clip16.wav: 16-bit mono, codes 32767, -32768, 32766, -32767.
// weighted.wav: 48 kHz float, 4 channels, sines (faded) at 31.62 Hz, 100 Hz, 1 kHz, 10 kHz.
// marked.wav: 1 s mono 16-bit with cue points 7 at 4800 ("Take 1 \"start\"") and 9 at 24000.
// gaps64.wav: gaps.wav as RF64 (ffmpeg).
constexpr const char* kScript = R"PY(
import struct, sys, wave
import numpy as np
import scipy.io.wavfile
out = sys.argv[1]
fs = 48000

def tone(seconds, ch=2):
    t = np.arange(int(seconds * fs)) / fs
    x = 0.25 * np.cos(2 * np.pi * 440 * t)  # never exactly zero
    return np.stack([x] * ch, axis=1)

def zeros(frames, ch=2):
    return np.zeros((frames, ch))

half_tone = tone(1)
half_tone[:, 0] = 0.0
gaps = np.concatenate([tone(1), zeros(38400), tone(1), zeros(24000), tone(1), zeros(24001),
                       half_tone, zeros(28800)])
scipy.io.wavfile.write(f"{out}/gaps.wav", fs, gaps.astype(np.float32))

clip = np.zeros(1000, dtype=np.float32)
clip[[10, 20, 30, 40, 50, 60]] = [1.0, -1.0, 1.5, 0.999, np.inf, np.nan]
scipy.io.wavfile.write(f"{out}/clip.wav", fs, clip)
codes = np.zeros(1000, dtype=np.int16)
codes[[10, 20, 30, 40]] = [32767, -32768, 32766, -32767]
scipy.io.wavfile.write(f"{out}/clip16.wav", fs, codes)

n = 10 * fs
t = np.arange(n) / fs
edge = np.minimum(np.arange(n), n - 1 - np.arange(n))
fade = fs // 5
envelope = np.where(edge >= fade, 1.0, 0.5 - 0.5 * np.cos(np.pi * np.minimum(edge, fade) / fade))
freqs = [1000 * 10 ** (k / 10) for k in (-15, -10, 0, 10)]
weighted = np.stack([0.3 * envelope * np.sin(2 * np.pi * f * t) for f in freqs], axis=1)
scipy.io.wavfile.write(f"{out}/weighted.wav", fs, weighted.astype(np.float32))

def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")
with wave.open(f"{out}/plain.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(fs)
    w.writeframes(struct.pack("<h", 1000) * fs)
base = open(f"{out}/plain.wav", "rb").read()
cue = chunk(b"cue ", struct.pack("<I", 2) + struct.pack("<II4sIII", 9, 24000, b"data", 0, 0, 24000)
            + struct.pack("<II4sIII", 7, 4800, b"data", 0, 0, 4800))
labels = chunk(b"LIST", b"adtl" + chunk(b"labl", struct.pack("<I", 7) + b'Take 1 "start"\0'))
body = base[12:] + cue + labels
open(f"{out}/marked.wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)
open(f"{out}/notes.txt", "w").write("not a sound file\n")
)PY";

// status is the child's exit code, or -1000 when wait gives no value within its time limit. out
// and err hold the files that the child's standard output and standard error were sent to.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class AnalyzeCommand : public ::testing::Test {
 protected:
  // The temporary folder and every file are made once for the whole suite. dir_ must be set before
  // run() is used, because run() writes its output files into it. made_ only reflects whether the
  // Python run returned a value; the result of the ffmpeg RF64 conversion is not checked here and
  // shows up only in the tests that read gaps64.wav.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string script = dir_->file("make.py");
    std::ofstream(script) << kScript;
    made_ = testing::run_command("/usr/bin/python3 " + script + " " + dir_->path().string())
                .has_value();
    run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file("gaps.wav"), "-c:a",
         "pcm_f32le", "-rf64", "always", file("gaps64.wav")});
  }
  // The pointer is reset after deleting the folder, so nothing later can use the freed object.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal assertion in SetUp stops each test before it runs against files that were never
  // written.
  void SetUp() override {
    ASSERT_TRUE(made_) << "python3 with numpy and scipy could not write the test files";
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // The static counter gives each run its own run1, run2, … output files, so a later command never
  // overwrites an earlier one's output. Children run in the temporary folder and get two minutes.
  static Ran run(const std::vector<std::string>& argv) {
    static int count = 0;
    const std::string stem = dir_->file("run" + std::to_string(++count));
    testing::ChildProcess child(argv, dir_->path().string(), {}, stem + ".out", stem + ".err");
    Ran r;
    r.status = child.wait(std::chrono::minutes(2)).value_or(-1000);
    r.out = testing::read_text_file(stem + ".out");
    r.err = testing::read_text_file(stem + ".err");
    return r;
  }

  static json analyze_json(const std::string& name) {
    const Ran r = run({VELARION_PROGRAM, "analyze", "--json", file(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    // Passing no callback and false makes nlohmann return a discarded value instead of throwing on
    // bad output. Both that case and a non-zero exit are recorded as non-fatal failures, and the
    // document is still returned.
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }

  static testing::TempDir* dir_;
  static bool made_;
};
testing::TempDir* AnalyzeCommand::dir_ = nullptr;
bool AnalyzeCommand::made_ = false;

TEST_F(AnalyzeCommand, JsonCarriesEveryListedKey) {
  const json doc = analyze_json("gaps.wav");
  for (const char* key : {"frames", "sample_rate", "channels", "format", "encoding", "duration_s",
                          "loudness", "band_centre_hz", "per_channel", "silences", "markers"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["sample_rate"], 48000);
  EXPECT_EQ(doc["channels"], 2);
  EXPECT_EQ(doc["format"], "WAV");
  EXPECT_EQ(doc["encoding"], "32-bit float");
  // Four one-second tones (the half-muted one included) plus the zero runs: 192000 + 38400 + 24000
  // + 24001 + 28800 = 307201 frames.
  EXPECT_EQ(doc["frames"], 4 * 48000 + 38400 + 24000 + 24001 + 28800);
  EXPECT_DOUBLE_EQ(doc["duration_s"].get<double>(), doc["frames"].get<double>() / 48000.0);
  for (const char* key : {"integrated_lufs", "true_peak_dbtp", "range_lu", "max_momentary_lufs",
                          "max_short_term_lufs"}) {
    EXPECT_TRUE(doc["loudness"][key].is_number()) << key;
  }
  // 31 third-octave bands, from 20 Hz at index 0 to 20 kHz at index 30.
  ASSERT_EQ(doc["band_centre_hz"].size(), 31u);
  EXPECT_EQ(doc["band_centre_hz"][0], 20.0);
  EXPECT_EQ(doc["band_centre_hz"][30], 20000.0);
  ASSERT_EQ(doc["per_channel"].size(), 2u);
  for (const json& ch : doc["per_channel"]) {
    for (const char* key : {"peak_dbfs", "rms_dbfs", "dc_offset", "true_peak_dbtp"}) {
      EXPECT_TRUE(ch[key].is_number()) << key;
    }
    EXPECT_EQ(ch["clipped_samples"], 0);
    EXPECT_EQ(ch["band_level_db_z"].size(), 31u);
    EXPECT_EQ(ch["band_level_db_a"].size(), 31u);
  }
  // The right channel carries the 0.25 cosine throughout, including the half-muted second, and the
  // cosine's first sample is exactly 0.25, so the peak is 20·log10(0.25) ≈ -12.04 dBFS.
  EXPECT_NEAR(doc["per_channel"][1]["peak_dbfs"].get<double>(), 20 * std::log10(0.25), 1e-3);
}

TEST_F(AnalyzeCommand, SilencesOverHalfASecondWhereEveryChannelIsZero) {
  for (const char* name : {"gaps.wav", "gaps64.wav"}) {
    const json doc = analyze_json(name);
    // Frames 134400–158400 are exactly 0.5 s of zeros and must not be listed. Frames 230401–278401
    // have only the left channel at zero and must not be listed either. End frames are exclusive:
    // 48000 + 38400 = 86400.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {48000, 86400},     // 0.8 s after the first tone
        {206400, 230401},   // 0.5 s and a frame
        {278401, 307201}};  // to the end
    ASSERT_EQ(doc["silences"].size(), expected.size()) << name << "\n" << doc["silences"];
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json& s = doc["silences"][i];
      EXPECT_EQ(s["start_frame"], expected[i].first) << name;
      EXPECT_EQ(s["end_frame"], expected[i].second) << name;
      EXPECT_DOUBLE_EQ(s["start_s"].get<double>(), expected[i].first / 48000.0);
      EXPECT_DOUBLE_EQ(s["end_s"].get<double>(), expected[i].second / 48000.0);
    }
  }
  // The RF64 copy must also be recognised as RF64 and decode to the same frame count as the plain
  // WAV.
  const json rf64 = analyze_json("gaps64.wav");
  EXPECT_EQ(rf64["format"], "RF64");
  EXPECT_EQ(rf64["frames"], analyze_json("gaps.wav")["frames"]);
}

TEST_F(AnalyzeCommand, ClippedSamplesReachFullScale) {
  const json f = analyze_json("clip.wav");
  // 1.0, -1.0, 1.5 and +inf (measured as full scale); not 0.999, not NaN.
  EXPECT_EQ(f["per_channel"][0]["clipped_samples"], 4);
  EXPECT_EQ(f["per_channel"][0]["non_finite_samples"], 2);
  EXPECT_NEAR(f["per_channel"][0]["peak_dbfs"].get<double>(), 20 * std::log10(1.5), 1e-6);
  EXPECT_EQ(f["clip_level"], 1.0);
  const json i = analyze_json("clip16.wav");
  // At the largest code's magnitude or beyond: 32767, -32767 and -32768, not 32766 (converters
  // clip to -32768 or, symmetrically, to -32767).
  EXPECT_EQ(i["per_channel"][0]["clipped_samples"], 3);
  EXPECT_EQ(i["encoding"], "16-bit PCM");
  // For 16-bit input the clip level is the largest positive code on the 32768 scale.
  EXPECT_DOUBLE_EQ(i["clip_level"].get<double>(), 32767.0 / 32768.0);
}

// Each channel's A-weighted level in its sine's band lies under the Z-weighted one by the
// weighting's table value (IEC 61672-1) within the class 1 limits.
TEST_F(AnalyzeCommand, AWeightedBandsFollowTheWeightingTable) {
  const json doc = analyze_json("weighted.wav");
  struct Row {
    std::size_t band;
    double table_db, plus, minus;
  };
  // Band index k has the centre 1000·10^((k-17)/10), so indices 2, 7, 17 and 27 are the bands of
  // the 31.62 Hz, 100 Hz, 1 kHz and 10 kHz sines in channels 0 to 3. plus and minus are the
  // allowed deviations above and below table_db.
  const Row rows[] = {
      {2, -39.4, 2.0, 2.0}, {7, -19.1, 1.5, 1.5}, {17, 0.0, 1.1, 1.1}, {27, -2.5, 2.6, 3.6}};
  for (std::size_t c = 0; c < 4; ++c) {
    const json& ch = doc["per_channel"][c];
    const double diff = ch["band_level_db_a"][rows[c].band].get<double>() -
                        ch["band_level_db_z"][rows[c].band].get<double>();
    EXPECT_LE(diff - rows[c].table_db, rows[c].plus) << doc["band_centre_hz"][rows[c].band];
    EXPECT_GE(diff - rows[c].table_db, -rows[c].minus) << doc["band_centre_hz"][rows[c].band];
    // Beyond the class 1 limits, the weighting must match the table to within 0.1 dB.
    EXPECT_NEAR(diff, rows[c].table_db, 0.1) << doc["band_centre_hz"][rows[c].band];
    // The sine's band holds its mean square.
    EXPECT_NEAR(ch["band_level_db_z"][rows[c].band].get<double>(), ch["rms_dbfs"].get<double>(),
                0.02);
  }
}

TEST_F(AnalyzeCommand, MarkersWithTheirLabels) {
  const json doc = analyze_json("marked.wav");
  // The cue chunk lists id 9 (frame 24000) before id 7 (frame 4800), yet id 7 must come first, so
  // the markers are expected in frame order. Id 9 has no labl entry, so its label is empty; 4800 /
  // 48000 gives 0.1 s.
  ASSERT_EQ(doc["markers"].size(), 2u) << doc["markers"];
  EXPECT_EQ(doc["markers"][0]["id"], 7);
  EXPECT_EQ(doc["markers"][0]["frame"], 4800);
  EXPECT_DOUBLE_EQ(doc["markers"][0]["time_s"].get<double>(), 0.1);
  EXPECT_EQ(doc["markers"][0]["label"], "Take 1 \"start\"");
  EXPECT_EQ(doc["markers"][1]["frame"], 24000);
  EXPECT_EQ(doc["markers"][1]["label"], "");
  EXPECT_TRUE(analyze_json("gaps.wav")["markers"].empty());

  const Ran text = run({VELARION_PROGRAM, "analyze", file("marked.wav")});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Markers: 2"), std::string::npos) << text.out;
  // The text report prints the time to three decimals, then two spaces, then the label with its
  // quotes kept.
  EXPECT_NE(text.out.find("0.100 s  Take 1 \"start\""), std::string::npos) << text.out;
}

// A take finalized by our writer with the markers' chunks: analyze reads the names and frames
// back, and libsndfile still reads the whole take.
TEST_F(AnalyzeCommand, MarkersOfATakeWrittenWithThem) {
  // 2 × 48000 interleaved floats over 2 channels make 48000 frames. The file analyzed is the path
  // the writer reports, not the name it was given.
  auto writer = io::AutoRf64Writer::create_f32(file("take.wav"), 2, 48000);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  const std::string path = writer->path();
  const std::vector<float> frames(2 * 48000, 0.25f);
  ASSERT_TRUE(writer->write_interleaved_f32(frames).has_value());
  const std::vector<io::Marker> markers = {{1200, "Verse"}, {36000, "Bridge: take 2"}};
  // finalize_with_chunks is called on an rvalue, so the writer is used up here and is not touched
  // afterwards.
  ASSERT_TRUE(std::move(*writer).finalize_with_chunks(io::marker_chunks(markers)).has_value());

  const json doc = analyze_json(path);
  EXPECT_EQ(doc["frames"], 48000);
  ASSERT_EQ(doc["markers"].size(), markers.size()) << doc["markers"];
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(doc["markers"][i]["frame"], markers[i].frame);
    EXPECT_EQ(doc["markers"][i]["label"], markers[i].name);
  }
  // A null markers_error means reading the markers reported no problem.
  EXPECT_TRUE(doc["markers_error"].is_null());
}

TEST_F(AnalyzeCommand, TextReportNamesTheFiguresAPersonLooksFor) {
  const Ran r = run({VELARION_PROGRAM, "analyze", file("gaps.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  for (const char* text :
       {"48000 Hz, 2 channels", "Loudness: integrated", "LUFS", "dBTP", "Peak dBFS", "RMS dBFS",
        "Third-octave bands", "Digital silence over 0.5 s: 3", "1.000 s to 1.800 s (0.800 s)",
        "Markers: none"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(AnalyzeCommand, ErrorsNameTheFileOnOneLine) {
  // A missing file, a text file and a directory must each end with status 1, nothing on standard
  // output, and exactly one standard-error line starting with the given prefix and path.
  for (const std::string& path : {file("missing.wav"), file("notes.txt"), dir_->path().string()}) {
    const Ran r = run({VELARION_PROGRAM, "analyze", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.find("Error: cannot analyze " + path + ": "), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // With no file argument the status is 2 and the usage text mentions FILE.
  const Ran usage = run({VELARION_PROGRAM, "analyze"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("FILE"), std::string::npos) << usage.err;
}

}  // namespace
}  // namespace velarion
