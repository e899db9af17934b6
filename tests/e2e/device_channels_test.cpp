// Multichannel sources through the device backend and RecorderApp on a real PulseAudio server:
// every channel of the source lands in its own place in the file, unchanged (the device's place,
// or the speaker mask's where every channel names its speaker), and the selection
// follows its device (the server's default first, then by id) while other devices come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "audio_tools.hpp"
#include "child_process.hpp"
#include "tagged_frames.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"
#include "wav_file.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Standard output of a shell command, trailing newline removed; nothing when it failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A null sink loaded on the test server for the test's lifetime.
class LoadedSink {
 public:
  LoadedSink(std::string name, const std::string& arguments) : name_(std::move(name)) {
    module_ = command_output("pactl load-module module-null-sink sink_name=" + name_ + " " +
                             arguments + " 2>&1");
  }
  ~LoadedSink() { unload(); }
  LoadedSink(const LoadedSink&) = delete;
  LoadedSink& operator=(const LoadedSink&) = delete;

  bool loaded() const { return module_.has_value(); }
  void unload() {
    if (module_) (void)command_output("pactl unload-module " + *module_);
    module_.reset();
  }
  const std::string& name() const { return name_; }
  std::string monitor_id() const { return "dev:" + name_ + ".monitor"; }

 private:
  std::string name_;
  std::optional<std::string> module_;
};

// Puts the server's default source back as it was.
class DefaultSourceGuard {
 public:
  DefaultSourceGuard() : previous_(command_output("pactl get-default-source")) {}
  ~DefaultSourceGuard() {
    if (previous_) (void)command_output("pactl set-default-source " + *previous_);
  }
  DefaultSourceGuard(const DefaultSourceGuard&) = delete;
  DefaultSourceGuard& operator=(const DefaultSourceGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

struct ChannelCase {
  const char* label;
  const char* sink;
  int rate;
  // The sink's map as the server takes it; empty: the server's default map for the count.
  std::string channel_map;
  std::vector<double> frequencies;  // one tone per channel, in the sink's order
  std::vector<std::string> names;   // the library's names of the channels; empty: not checked
  // The sink channel each file channel holds; empty: the sink's order.
  std::vector<std::size_t> file_order = {};
  // Each sample says which frame and channel it belongs to instead (the frequencies only give
  // the channel count).
  bool tagged = false;
};

// Exact in float: the tag below 2^24, scaled by a power of two.
constexpr double kTagScale = 16777216.0;

// The sink's names for `count` numbered auxiliary channels.
std::vector<std::string> auxiliary_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("Auxiliary " + std::to_string(i));
  return names;
}

std::string auxiliary_map(int count) {
  std::string map;
  for (int i = 0; i < count; ++i) map += (i == 0 ? "aux" : ",aux") + std::to_string(i);
  return map;
}

// The played frames as the file should hold them.
std::vector<float> in_file_order(const ChannelCase& c, const std::vector<float>& played) {
  if (c.file_order.empty()) return played;
  const std::size_t channels = c.file_order.size();
  std::vector<float> out(played.size());
  for (std::size_t i = 0; i < played.size(); ++i) {
    out[i] = played[i - i % channels + c.file_order[i % channels]];
  }
  return out;
}

// Interleaved float frames: channel c carries a sine of frequencies[c], or its tags.
std::vector<float> tagged_tones(const ChannelCase& c, double seconds) {
  const std::size_t channels = c.frequencies.size();
  const auto frames = static_cast<std::size_t>(seconds * c.rate);
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      if (c.tagged) {
        out[f * channels + ch] =
            static_cast<float>(testing::tagged_sample(f, static_cast<std::uint32_t>(ch),
                                                      static_cast<std::uint32_t>(channels)) /
                               kTagScale);
        continue;
      }
      out[f * channels + ch] =
          static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * c.frequencies[ch] *
                                             static_cast<double>(f) / static_cast<double>(c.rate)));
    }
  }
  return out;
}

std::string sink_channel_map(const std::string& sink) {
  return command_output("pactl list sinks | awk '/Name: " + sink +
                        "$/{found=1} found && /Channel Map:/{print $3; exit}'")
      .value_or("");
}

// Test names print the case's label, not its bytes.
void PrintTo(const ChannelCase& c, std::ostream* out) {
  *out << c.label;
}

class DeviceChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DeviceChannels, EveryChannelOfTheSourceIsInItsPlaceInTheFileBitForBit) {
  const ChannelCase& c = GetParam();
  // PipeWire's graph runs at 48 kHz and resamples a sink of another rate on its way in and out,
  // so only its 48 kHz sinks can hand over the frames as they were played.
  if (testing::sound_server() == "pipewire" && c.rate != 48000) {
    GTEST_SKIP() << "PipeWire resamples a " << c.rate << " Hz sink";
  }
  const auto channels = static_cast<std::uint16_t>(c.frequencies.size());
  std::string arguments =
      "format=float32le rate=" + std::to_string(c.rate) + " channels=" + std::to_string(channels);
  if (!c.channel_map.empty()) arguments += " channel_map=" + c.channel_map;
  LoadedSink sink(c.sink, arguments);
  ASSERT_TRUE(sink.loaded());
  const std::string map = sink_channel_map(c.sink);
  ASSERT_FALSE(map.empty());
  if (!c.channel_map.empty()) {
    EXPECT_EQ(map, c.channel_map);
  }

  RecorderApp app;
  app.refresh_backend_and_devices();
  ASSERT_TRUE(app.select_device(sink.monitor_id(), "")) << sink.monitor_id();
  const backend::AudioDeviceInfo device = app.devices[app.selected_device];
  // Its own count, and the down-mixes to mono and stereo; never more than it has.
  std::vector<std::uint16_t> offered{1, 2, channels};
  EXPECT_EQ(device.channel_counts, offered);
  ASSERT_LT(app.selected_channels, device.channel_counts.size());
  EXPECT_EQ(device.channel_counts[app.selected_channels], channels);
  ASSERT_LT(app.selected_sample_rate, device.sample_rates.size());
  EXPECT_EQ(device.sample_rates[app.selected_sample_rate], static_cast<std::uint32_t>(c.rate));
  ASSERT_EQ(device.channel_names.size(), channels);
  if (!c.names.empty()) {
    EXPECT_EQ(device.channel_names, c.names);
  }

  TempDir dir;
  const std::vector<float> played = tagged_tones(c, 3.0);
  {
    std::ofstream raw(dir.file("tones.raw"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(played.data()),
              static_cast<std::streamsize>(played.size() * sizeof(float)));
  }
  app.output_path = dir.file("take.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  // Played with the sink's own map, so that nothing is remapped on the way in either.
  ChildProcess player(
      {"/usr/bin/pacat", "--playback", "--device=" + sink.name(), "--format=float32le",
       "--rate=" + std::to_string(c.rate), "--channels=" + std::to_string(channels),
       "--channel-map=" + map, "--latency-msec=20", "--raw", dir.file("tones.raw")},
      dir.path().string(), {}, dir.file("pacat.out"), dir.file("pacat.err"));
  ASSERT_TRUE(player.started());
  EXPECT_EQ(player.wait(20s), 0) << testing::read_text_file(dir.file("pacat.err"));
  std::this_thread::sleep_for(500ms);
  app.stop_recording();
  ASSERT_EQ(app.status, "Stopped. Saved WAV file.");
  EXPECT_EQ(app.stats.dropped_samples->load(), 0U);

  const auto file = testing::read_sound_file(dir.file("take.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->channels, channels);
  ASSERT_EQ(file->sample_rate, c.rate);

  // Each channel carries its own tone, or only its own tags.
  for (std::size_t ch = 0; ch < channels && c.tagged; ++ch) {
    const std::size_t from = c.file_order.empty() ? ch : c.file_order[ch];
    std::size_t foreign_samples = 0;
    for (std::size_t f = 0; f < static_cast<std::size_t>(file->frames); ++f) {
      const double tag = static_cast<double>(file->samples[f * channels + ch]) * kTagScale;
      if (tag != 0.0 && static_cast<std::uint64_t>(tag) % channels != from) ++foreign_samples;
    }
    EXPECT_EQ(foreign_samples, 0U)
        << "file channel " << ch << " (" << device.channel_names[from] << ")";
  }
  for (std::size_t ch = 0; ch < channels && !c.tagged; ++ch) {
    const std::size_t from = c.file_order.empty() ? ch : c.file_order[ch];
    std::vector<float> one(static_cast<std::size_t>(file->frames));
    for (std::size_t f = 0; f < one.size(); ++f) one[f] = file->samples[f * channels + ch];
    EXPECT_NEAR(testing::dominant_frequency(one, c.rate), c.frequencies[from], 2.0)
        << "file channel " << ch << " (" << device.channel_names[from] << ")";
  }
  const std::vector<float> expected = in_file_order(c, played);

  // And the sounding frames are the played frames themselves, exactly and in order. A loaded
  // machine may lose a block before it reaches us (or the server fill a hole with silence):
  // the walk then picks up again at the next played frame, but never accepts a frame that was
  // not played.
  const std::size_t recorded_frames = static_cast<std::size_t>(file->frames);
  const std::size_t played_frames = expected.size() / channels;
  const auto recorded_frame = [&](std::size_t f) { return file->samples.begin() + f * channels; };
  const auto played_frame = [&](std::size_t f) { return expected.begin() + f * channels; };
  const auto silent = [&](std::size_t f) {
    return std::all_of(recorded_frame(f), recorded_frame(f) + channels,
                       [](float x) { return x == 0.0F; });
  };
  std::size_t next = 0;  // the played frame the next recorded one should be
  std::size_t matched = 0;
  std::size_t resumed = 0;
  std::size_t foreign = 0;
  std::size_t run = 0;  // frames matched one after the other
  std::size_t longest_run = 0;
  std::ostringstream first_foreign;
  for (std::size_t f = 0; f < recorded_frames && next < played_frames; ++f) {
    if (std::equal(recorded_frame(f), recorded_frame(f) + channels, played_frame(next))) {
      ++matched;
      ++next;
      longest_run = std::max(longest_run, ++run);
      continue;
    }
    run = 0;
    if (silent(f)) continue;
    std::size_t p = next + 1;
    while (p < played_frames &&
           !std::equal(recorded_frame(f), recorded_frame(f) + channels, played_frame(p))) {
      ++p;
    }
    if (p == played_frames) {
      if (foreign++ == 0) {
        first_foreign << "first at recorded frame " << f << " (after " << matched << " matched):";
        for (std::size_t ch = 0; ch < std::min<std::size_t>(channels, 4); ++ch) {
          first_foreign << " " << recorded_frame(f)[static_cast<std::ptrdiff_t>(ch)];
        }
      }
      continue;
    }
    if (matched > 0) ++resumed;
    ++matched;
    run = 1;
    next = p + 1;
  }
  EXPECT_EQ(foreign, 0U) << "recorded frames that were never played; " << first_foreign.str();
  EXPECT_GT(matched, static_cast<std::size_t>(c.rate) * 2)
      << "frames of the three seconds played; the walk resumed after " << resumed << " losses";
  EXPECT_GT(longest_run, static_cast<std::size_t>(c.rate) / 4) << "frames in one unbroken stretch";
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, DeviceChannels,
    ::testing::Values(ChannelCase{"SixChannelsWithAMapOfItsOwn",
                                  "velarion_six",
                                  48000,
                                  "front-left,front-right,rear-left,rear-right,front-center,lfe",
                                  {400.0, 600.0, 800.0, 1000.0, 1200.0, 1400.0},
                                  {"Front Left", "Front Right", "Rear Left", "Rear Right",
                                   "Front Center", "Subwoofer"},
                                  {0, 1, 4, 5, 2, 3}},
                      // PulseAudio's default 8-channel map ends in aux0, aux1: no speaker for
                      // those two, so the file keeps the device's order.
                      ChannelCase{"EightChannelsAt192kHzWithTheServersDefaultMap",
                                  "velarion_eight",
                                  192000,
                                  "",
                                  {1000.0, 3000.0, 500.0, 700.0, 900.0, 1100.0, 1300.0, 1500.0},
                                  {}},
                      ChannelCase{"AuxiliaryChannels",
                                  "velarion_aux",
                                  44100,
                                  "aux0,aux1,aux2,aux3",
                                  {500.0, 900.0, 1300.0, 1700.0},
                                  auxiliary_names(4)},
                      // Wider than the 24 positions a channel layout of the macOS device layer
                      // holds: the server's limit, numbered and in the server's default map.
                      ChannelCase{"ThirtyTwoAuxiliaryChannelsTagged",
                                  "velarion_aux32",
                                  48000,
                                  auxiliary_map(32),
                                  std::vector<double>(32, 0.0),
                                  auxiliary_names(32),
                                  {},
                                  true},
                      ChannelCase{"ThirtyTwoChannelsWithTheServersDefaultMapTagged",
                                  "velarion_default32",
                                  48000,
                                  "",
                                  std::vector<double>(32, 0.0),
                                  {},
                                  {},
                                  true}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) {
      return std::string(info.param.label);
    });

TEST(DeviceSelection, StartsOnTheServersDefaultSource) {
  DefaultSourceGuard restore;
  LoadedSink sink("velarion_default_pick", "rate=48000 channels=2");
  ASSERT_TRUE(sink.loaded());
  ASSERT_TRUE(command_output("pactl set-default-source " + sink.name() + ".monitor").has_value());

  RecorderApp app;
  ASSERT_LT(app.selected_device, app.devices.size());
  EXPECT_EQ(app.devices[app.selected_device].id, sink.monitor_id());
  EXPECT_TRUE(app.devices[app.selected_device].is_default);
  EXPECT_EQ(std::count_if(app.devices.begin(), app.devices.end(),
                          [](const auto& d) { return d.is_default; }),
            1);
}

TEST(DeviceSelection, FollowsItsDeviceWhenASinkListedBeforeItIsUnloaded) {
  LoadedSink early("velarion_early", "rate=48000 channels=2");
  LoadedSink late("velarion_late", "rate=48000 channels=2");
  ASSERT_TRUE(early.loaded());
  ASSERT_TRUE(late.loaded());
  TempDir dir;
  ASSERT_TRUE(testing::make_tone_wav(dir.file("tone.wav"), 1500.0, 8.0, 0.5));

  RecorderApp app;
  app.refresh_backend_and_devices();
  ASSERT_TRUE(app.select_device(late.monitor_id(), ""));
  const std::string chosen_name = app.devices[app.selected_device].name;
  early.unload();

  // Without a refresh: the id still names the same source.
  auto player = testing::play_to_sink(dir.file("tone.wav"), dir.path().string(), "velarion-late",
                                      late.name());
  std::this_thread::sleep_for(2s);
  app.output_path = dir.file("late.wav");
  app.start_recording();
  ASSERT_EQ(app.status, "Recording...");
  std::this_thread::sleep_for(2s);
  app.stop_recording();
  ASSERT_EQ(app.status, "Stopped. Saved WAV file.");
  const auto file = testing::read_sound_file(dir.file("late.wav"));
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_GT(file->frames, 48000);
  EXPECT_NEAR(testing::dominant_frequency(testing::mono_mix(file->samples, file->channels),
                                          file->sample_rate),
              1500.0, 2.0);

  // And after a refresh the selection is still that source, wherever it is listed now.
  app.refresh_backend_and_devices();
  ASSERT_LT(app.selected_device, app.devices.size());
  EXPECT_EQ(app.devices[app.selected_device].id, late.monitor_id());
  EXPECT_EQ(app.devices[app.selected_device].name, chosen_name);
}

}  // namespace
}  // namespace velarion::app
