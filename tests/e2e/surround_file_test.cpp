// Takes of more than two channels through the command line, read by tools nobody here wrote:
// a 5.1 source in PulseAudio's own order (front-left, front-right, rear-left, rear-right,
// front-center, lfe) gives a file ffmpeg reads as 5.1 with every tone on its speaker, and a
// source of auxiliary channels keeps the device's order behind a mask of 0. libsndfile and sox
// read both.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_tools.hpp"
#include "child_process.hpp"
#include "io/rf64_writer.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Standard output of a shell command (standard error dropped); nothing when it failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A null sink loaded on the test server for the test's lifetime.
class LoadedSink {
 public:
  LoadedSink(std::string name, const std::string& arguments) : name_(std::move(name)) {
    module_ =
        command_output("pactl load-module module-null-sink sink_name=" + name_ + " " + arguments);
  }
  ~LoadedSink() {
    if (module_) (void)command_output("pactl unload-module " + *module_);
  }
  LoadedSink(const LoadedSink&) = delete;
  LoadedSink& operator=(const LoadedSink&) = delete;

  bool loaded() const { return module_.has_value(); }
  const std::string& name() const { return name_; }
  std::string monitor_id() const { return "dev:" + name_ + ".monitor"; }

 private:
  std::string name_;
  std::optional<std::string> module_;
};

// One channel of the file, as ffmpeg's channelsplit or sox's remix gives it.
struct Extracted {
  const char* what;
  std::size_t sink_channel;  // whose tone it must carry
};

struct SurroundCase {
  const char* label;
  const char* sink;
  std::string channel_map;
  std::vector<double> frequencies;  // one tone per sink channel, in the sink's order
  std::uint32_t mask;               // the header's speaker mask
  std::string ffmpeg_layout;        // as ffprobe names it
  // velarion list: each file channel's name, as either device library spells it
  std::vector<std::vector<std::string>> listed;
  std::vector<std::size_t> file_order;  // the sink channel of each file channel
  std::vector<int> sndfile_map;         // libsndfile's channel map; empty: none
  std::vector<Extracted> ffmpeg_split;  // channelsplit of these (ffmpeg's channel names)
};

void PrintTo(const SurroundCase& c, std::ostream* out) {
  *out << c.label;
}

constexpr int kRate = 48000;

// Interleaved float frames: sink channel c carries a sine of frequencies[c].
std::vector<float> tones(const SurroundCase& c, double seconds) {
  const std::size_t channels = c.frequencies.size();
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      out[f * channels + ch] =
          static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * c.frequencies[ch] *
                                             static_cast<double>(f) / kRate));
    }
  }
  return out;
}

// The dominant frequency of a mono or single-channel file as libsndfile reads it.
double frequency_of(const std::string& path) {
  auto file = testing::read_sound_file(path);
  if (!file || file->channels != 1 || file->frames < kRate / 2) return 0.0;
  return testing::dominant_frequency(file->samples, file->sample_rate);
}

std::optional<std::vector<int>> sndfile_channel_map(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  std::vector<int> map(static_cast<std::size_t>(info.channels));
  const bool known = sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
  sf_close(file);
  if (!known) return std::vector<int>{};
  return map;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

class SurroundFile : public ::testing::TestWithParam<SurroundCase> {};

TEST_P(SurroundFile, ReadersPutEveryChannelWhereItWasPlayed) {
  const SurroundCase& c = GetParam();
  const auto channels = static_cast<std::uint16_t>(c.frequencies.size());
  LoadedSink sink(c.sink, "format=float32le rate=" + std::to_string(kRate) + " channels=" +
                              std::to_string(channels) + " channel_map=" + c.channel_map);
  ASSERT_TRUE(sink.loaded());
  TempDir dir;

  // The listing names the channels in the order the file will hold them, in the text and in
  // JSON alike.
  {
    const std::string stem = dir.file("list");
    ChildProcess list({VELARION_PROGRAM, "list", "--json"}, dir.path().string(), {}, stem + ".out",
                      stem + ".err");
    ASSERT_EQ(list.wait(60s), 0) << testing::read_text_file(stem + ".err");
    const auto document = nlohmann::json::parse(testing::read_text_file(stem + ".out"));
    std::vector<std::string> names;
    for (const auto& device : document["devices"]) {
      if (device["id"] == sink.monitor_id()) names = device["channel_names"];
    }
    ASSERT_EQ(names.size(), c.listed.size()) << document.dump();
    for (std::size_t ch = 0; ch < names.size(); ++ch) {
      EXPECT_NE(std::find(c.listed[ch].begin(), c.listed[ch].end(), names[ch]), c.listed[ch].end())
          << "file channel " << ch << " is listed as " << names[ch];
    }
    const std::string text_stem = dir.file("list-text");
    ChildProcess text_list({VELARION_PROGRAM, "list"}, dir.path().string(), {}, text_stem + ".out",
                           text_stem + ".err");
    ASSERT_EQ(text_list.wait(60s), 0);
    const std::string text = testing::read_text_file(text_stem + ".out");
    const std::size_t at = text.find(sink.monitor_id());
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("channels in file order: " + joined(names) + "\n", at), std::string::npos)
        << text;
  }

  const std::vector<float> played = tones(c, 12.0);
  {
    std::ofstream raw(dir.file("tones.raw"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(played.data()),
              static_cast<std::streamsize>(played.size() * sizeof(float)));
  }
  // Played with the sink's own map, so that nothing is remapped on the way in.
  ChildProcess player(
      {"/usr/bin/pacat", "--playback", "--device=" + sink.name(), "--format=float32le",
       "--rate=" + std::to_string(kRate), "--channels=" + std::to_string(channels),
       "--channel-map=" + c.channel_map, "--raw", dir.file("tones.raw")},
      dir.path().string(), {}, dir.file("pacat.out"), dir.file("pacat.err"));
  ASSERT_TRUE(player.started());
  std::this_thread::sleep_for(1500ms);
  const std::string path = dir.file("take.wav");
  {
    const std::string stem = dir.file("record");
    ChildProcess record({VELARION_PROGRAM, "record", "--source", sink.monitor_id(), "--duration",
                         "3", "--output", path, "--quiet"},
                        dir.path().string(), {}, stem + ".out", stem + ".err");
    ASSERT_EQ(record.wait(60s), 0) << testing::read_text_file(stem + ".err");
  }

  // The header: extensible, with the mask, the samples after its 104 bytes.
  const auto head = testing::read_file_bytes(path, 0, io::wav_header_bytes(channels));
  ASSERT_TRUE(head.has_value()) << head.error();
  ASSERT_EQ(head->size(), 104u);
  EXPECT_EQ(testing::le_u16(*head, 56), 0xFFFEu);
  EXPECT_EQ(testing::le_u32(*head, 76), c.mask);
  EXPECT_EQ(testing::le_u16(*head, 80), 3u);  // the float sub-format

  // libsndfile: the format, exactly three seconds, its channel map, and each channel's tone.
  const auto file = testing::read_sound_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  ASSERT_EQ(file->channels, channels);
  EXPECT_EQ(file->sample_rate, kRate);
  EXPECT_EQ(file->frames, 3 * kRate);
  EXPECT_EQ(sndfile_channel_map(path), c.sndfile_map);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const auto one = testing::channel_of(file->samples, channels, static_cast<int>(ch));
    EXPECT_NEAR(testing::dominant_frequency(one, kRate), c.frequencies[c.file_order[ch]], 2.0)
        << "file channel " << ch;
  }
  const auto info = command_output("sndfile-info '" + path + "'");
  ASSERT_TRUE(info.has_value());
  char mask_line[64];
  std::snprintf(mask_line, sizeof mask_line, "Channel Mask  : 0x%X", c.mask);
  EXPECT_NE(info->find(mask_line), std::string::npos) << *info;

  // sox: the channel count, and each channel taken out by number.
  EXPECT_EQ(command_output("sox --i -c '" + path + "'"), std::to_string(channels) + "\n");
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const std::string out = dir.file("sox" + std::to_string(ch) + ".wav");
    ASSERT_TRUE(command_output("sox '" + path + "' '" + out + "' remix " + std::to_string(ch + 1))
                    .has_value());
    EXPECT_NEAR(frequency_of(out), c.frequencies[c.file_order[ch]], 2.0) << "sox remix " << ch + 1;
  }

  // ffmpeg: the layout the header gives, and the speakers channelsplit finds in it.
  EXPECT_EQ(command_output("ffprobe -v error -select_streams a:0 -show_entries "
                           "stream=channels,channel_layout -of default=nw=1 '" +
                           path + "'"),
            "channels=" + std::to_string(channels) + "\nchannel_layout=" + c.ffmpeg_layout + "\n");
  if (!c.ffmpeg_split.empty()) {
    std::string pads;
    std::string outputs;
    std::string names;
    for (const Extracted& e : c.ffmpeg_split) {
      names += (names.empty() ? "" : "+") + std::string(e.what);
      pads += "[" + std::string(e.what) + "]";
      outputs += " -map '[" + std::string(e.what) + "]' -c:a pcm_f32le '" +
                 dir.file(std::string("ff-") + e.what + ".wav") + "'";
    }
    ASSERT_TRUE(command_output("ffmpeg -v error -y -i '" + path +
                               "' -filter_complex 'channelsplit=channel_layout=" + c.ffmpeg_layout +
                               ":channels=" + names + pads + "'" + outputs)
                    .has_value());
    for (const Extracted& e : c.ffmpeg_split) {
      EXPECT_NEAR(frequency_of(dir.file(std::string("ff-") + e.what + ".wav")),
                  c.frequencies[e.sink_channel], 2.0)
          << "ffmpeg's " << e.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, SurroundFile,
    ::testing::Values(SurroundCase{"FivePointOneInPulseAudiosOrder",
                                   "velarion_surround",
                                   "front-left,front-right,rear-left,rear-right,front-center,lfe",
                                   {400.0, 600.0, 800.0, 1000.0, 1200.0, 1400.0},
                                   0x3F,
                                   "5.1",
                                   {{"Front Left", "front-left"},
                                    {"Front Right", "front-right"},
                                    {"Front Center", "front-center"},
                                    {"LFE", "Subwoofer", "lfe"},
                                    {"Back Left", "Rear Left", "rear-left"},
                                    {"Back Right", "Rear Right", "rear-right"}},
                                   {0, 1, 4, 5, 2, 3},
                                   {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,
                                    SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                                    SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT},
                                   {{"FC", 4}, {"LFE", 5}, {"BL", 2}, {"BR", 3}}},
                      SurroundCase{"FourAuxiliaryChannels",
                                   "velarion_aux4",
                                   "aux0,aux1,aux2,aux3",
                                   {500.0, 900.0, 1300.0, 1700.0},
                                   0,
                                   "unknown",
                                   {{"Aux 0", "Auxiliary 0", "aux0"},
                                    {"Aux 1", "Auxiliary 1", "aux1"},
                                    {"Aux 2", "Auxiliary 2", "aux2"},
                                    {"Aux 3", "Auxiliary 3", "aux3"}},
                                   {0, 1, 2, 3},
                                   {},
                                   {}}),
    [](const ::testing::TestParamInfo<SurroundCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace velarion
