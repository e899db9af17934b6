// Markers read from a file's cue and LIST/adtl chunks, in files Python's wave module wrote (the
// cue and label chunks appended as any writer lays them out), checked against libsndfile's
// own reading of the cue points.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <string>
#include <vector>

#include "io/file_markers.hpp"
#include "recorder_tools.hpp"
#include "temp_dir.hpp"

namespace velarion::io {
namespace {

// marked.wav: 48 kHz mono 16-bit, 2 s, cue points 3 at 60000 ("Chorus"), 1 at 12000 ("Intro"),
// 2 at 24000 (no label); plus a LIST/INFO chunk before them and an odd-sized chunk between.
// marked64.wav: the same as RF64 (ds64 sizes, data size 0xFFFFFFFF), float.
// plain.wav: no cue chunk. short.wav: a cue chunk whose size runs past the end.
constexpr const char* kScript = R"PY(
import struct, sys, wave
out = sys.argv[1]

def chunk(cid, body):
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack("<I", len(body)) + body + pad

cues = [(3, 60000), (1, 12000), (2, 24000)]
cue = chunk(b"cue ", struct.pack("<I", len(cues)) + b"".join(
    struct.pack("<II4sIII", i, pos, b"data", 0, 0, pos) for i, pos in cues))
labels = chunk(b"LIST", b"adtl" + chunk(b"labl", struct.pack("<I", 3) + b"Chorus\0") +
               chunk(b"labl", struct.pack("<I", 1) + b"Intro\0"))
info = chunk(b"LIST", b"INFO" + chunk(b"ISFT", b"test\0"))
odd = chunk(b"junk", b"abc")

with wave.open(f"{out}/plain.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"\0\0" * 96000)
base = open(f"{out}/plain.wav", "rb").read()
extra = info + odd + cue + labels
body = base[12:] + extra
open(f"{out}/marked.wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)
bad = base[12:] + b"cue " + struct.pack("<I", 1000) + b"\0" * 8
open(f"{out}/short.wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + len(bad)) + b"WAVE" + bad)

frames = 96000
data = struct.pack("<f", 0.0) * frames
fmt = chunk(b"fmt ", struct.pack("<HHIIHH", 3, 1, 48000, 48000 * 4, 4, 32))
rest = fmt + b"data" + struct.pack("<I", 0xFFFFFFFF) + data + extra
riff_size = 4 + 8 + 28 + len(rest)
ds64 = chunk(b"ds64", struct.pack("<QQQI", riff_size, len(data), frames, 0))
open(f"{out}/marked64.wav", "wb").write(
    b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + rest)
open(f"{out}/text.wav", "w").write("not a sound file\n")
)PY";

class FileMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = dir_.file("make.py");
    std::ofstream(script) << kScript;
    ASSERT_TRUE(testing::run_command("/usr/bin/python3 " + script + " " + dir_.path().string()))
        << "python3 could not write the test files";
  }
  testing::TempDir dir_;
};

TEST_F(FileMarkers, CuePointsComeInTheirOrderWithTheirLabels) {
  const std::vector<FileMarker> expected = {
      {1, 12000, "Intro"}, {2, 24000, ""}, {3, 60000, "Chorus"}};
  for (const char* name : {"marked.wav", "marked64.wav"}) {
    const auto markers = read_file_markers(dir_.file(name));
    ASSERT_TRUE(markers.has_value()) << name << ": " << markers.error();
    EXPECT_EQ(*markers, expected) << name;
  }
}

// libsndfile reads the same cue points (ids and sample offsets) from the RIFF file.
TEST_F(FileMarkers, PositionsAgreeWithLibsndfile) {
  SF_INFO info{};
  SNDFILE* file = sf_open(dir_.file("marked.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::uint32_t count = 0;
  ASSERT_EQ(sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof count), SF_TRUE);
  SF_CUES cues{};
  ASSERT_EQ(sf_command(file, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
  sf_close(file);
  const auto ours = read_file_markers(dir_.file("marked.wav"));
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(count, ours->size());
  for (std::uint32_t i = 0; i < cues.cue_count; ++i) {
    const SF_CUE_POINT& point = cues.cue_points[i];
    bool found = false;
    for (const FileMarker& m : *ours) {
      found = found ||
              (m.id == static_cast<std::uint32_t>(point.indx) && m.frame == point.sample_offset);
    }
    EXPECT_TRUE(found) << "cue " << point.indx << " at " << point.sample_offset;
  }
}

TEST_F(FileMarkers, NoCueChunkIsNoMarkersAndABrokenFileIsAnError) {
  const auto plain = read_file_markers(dir_.file("plain.wav"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_TRUE(plain->empty());
  for (const char* name : {"short.wav", "text.wav", "missing.wav"}) {
    EXPECT_FALSE(read_file_markers(dir_.file(name)).has_value()) << name;
  }
}

}  // namespace
}  // namespace velarion::io
