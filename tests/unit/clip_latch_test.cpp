// The clip latch: full-scale samples counted by both capture callbacks in every sample format,
// and the peak bar that turns red with "Clipped" until the next Start or a click on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/recorder_app.hpp"
#include "backend/device_backend.hpp"
#include "backend/screen_capturekit_backend.hpp"
#include "fake_audio_library.hpp"
#include "scripted_widgets.hpp"
#include "temp_dir.hpp"

namespace velarion::backend {
namespace {

using testing::config;
using testing::FakeAudioLibrary;
using testing::FakeDevice;
using testing::range;
using F = LibrarySampleFormat;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Block =
    std::variant<std::vector<float>, std::vector<std::int16_t>, std::vector<std::uint16_t>>;

FakeDevice device_in(F format) {
  FakeDevice device;
  device.name = "Mic";
  device.ranges = std::vector{range(1, F::F32, 44100, 48000)};
  device.default_config = config(48000, 1, format);
  return device;
}

bool feed(testing::FakeStream& stream, const Block& block) {
  return std::visit([&](const auto& samples) { return stream.feed(std::span(samples)); }, block);
}

struct ClipCase {
  const char* label;
  F format;
  Block block;
  std::uint64_t clipped;  // samples at full scale in the block
};

void PrintTo(const ClipCase& c, std::ostream* out) {
  *out << c.label;
}

class ClipCount : public ::testing::TestWithParam<ClipCase> {};

// Through the device-input backend's own data callback, as the audio library calls it.
TEST_P(ClipCount, TheDeviceCallbackCountsFullScaleSamplesAsDelivered) {
  const ClipCase& c = GetParam();
  auto library = std::make_shared<FakeAudioLibrary>();
  library->devices = std::vector{device_in(c.format)};
  DeviceInputBackend backend(library);
  AudioStats stats;
  auto [producer, consumer] = make_sample_ring(64);
  ASSERT_TRUE(backend.start_stream({"dev:0", 48000, 1, false}, std::move(producer), stats));
  ASSERT_TRUE(feed(library->stream(0), c.block));
  EXPECT_EQ(stats.clipped_samples->load(), c.clipped);
  // Counted, never reset by the callback: a second block adds to it.
  ASSERT_TRUE(feed(library->stream(0), c.block));
  EXPECT_EQ(stats.clipped_samples->load(), 2 * c.clipped);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ClipCount,
    ::testing::Values(
        ClipCase{"F32Clean", F::F32, std::vector<float>{0.0F, 0.999F, -0.9999F, kNaN}, 0},
        ClipCase{"F32PlusOne", F::F32, std::vector<float>{0.2F, 1.0F, 0.3F}, 1},
        ClipCase{"F32MinusOne", F::F32, std::vector<float>{-1.0F, 0.3F}, 1},
        ClipCase{"F32Beyond", F::F32, std::vector<float>{1.5F, -2.0F, kInf, -kInf}, 4},
        ClipCase{"I16Clean", F::I16, std::vector<std::int16_t>{0, 32766, -32767, 100}, 0},
        ClipCase{"I16Highest", F::I16, std::vector<std::int16_t>{0, 32767, 5}, 1},
        ClipCase{"I16Lowest", F::I16, std::vector<std::int16_t>{-32768, 5}, 1},
        ClipCase{"U16Clean", F::U16, std::vector<std::uint16_t>{32768, 1, 65534}, 0},
        ClipCase{"U16Lowest", F::U16, std::vector<std::uint16_t>{32768, 0}, 1},
        // 65535 converts to 0.99997, short of 1.0, yet it is the format's extreme.
        ClipCase{"U16Highest", F::U16, std::vector<std::uint16_t>{65535, 65535, 32768}, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// The screen-capture callback judges the float samples as delivered, before non-finite ones
// become 0.0 and before a channel conversion (here stereo into a mono file).
TEST(ClipCountScreenCapture, FullScaleSamplesAsDeliveredAreCounted) {
  struct Case {
    const char* label;
    std::vector<float> samples;  // stereo frames
    std::uint32_t file_channels;
    std::uint64_t clipped;
  };
  const std::vector<Case> cases = {
      {"clean", {0.5F, -0.5F, 0.99F, kNaN}, 2, 0},
      {"full scale", {1.0F, -0.5F, 0.2F, -1.0F}, 2, 2},
      {"an infinity, zeroed on its way in", {kInf, 0.1F, 0.1F, 0.1F}, 2, 1},
      {"mixed down to mono", {1.2F, -1.2F, 0.1F, 0.1F}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ring = std::make_shared<RingState>(16);
    CallbackState state;
    AudioStats stats;
    state.peak_milli = stats.peak_milli;
    state.dropped_samples = stats.dropped_samples;
    state.running = stats.running;
    state.clipped_samples = stats.clipped_samples;
    state.producer = SampleProducer(ring);
    state.channels = c.file_channels;
    ScreenCaptureKitBackendShimUserData shim{&state, std::make_shared<LastErrorCell>()};
    sckit_audio_cb(&shim, c.samples.data(), 2, 2, 48000);
    EXPECT_EQ(stats.clipped_samples->load(), c.clipped);
    EXPECT_EQ(ring->samples.read_available(), 2U * c.file_channels);  // the samples still go in
  }
}

}  // namespace
}  // namespace velarion::backend

namespace velarion::app {
namespace {

using backend::LibrarySampleFormat;
using testing::FakeAudioLibrary;
using testing::ScriptedWidgets;

// The application on a device-input backend over a scripted library, so a block reaches the
// panel through the real data callback.
class ClipLatch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeDevice device;
    device.name = "Mic";
    device.ranges = std::vector{testing::range(1, LibrarySampleFormat::I16, 48000, 48000)};
    device.default_config = testing::config(48000, 1, LibrarySampleFormat::I16);
    library->devices = std::vector{device};
    app.refresh_backend_and_devices();
    app.output_path = dir.file("take.wav");
  }

  void start() {
    app.start_recording();
    ASSERT_EQ(app.status, "Recording...");
  }
  void feed(std::vector<std::int16_t> block) {
    ASSERT_TRUE(library->stream(library->streams().size() - 1).feed(std::span(block)));
  }
  // The peak bar of one frame, clicking it first when asked.
  testing::DrawnWidget bar(bool click = false) {
    ScriptedWidgets ui;
    if (click) ui.click_progress_bar();
    app.draw_controls(ui);
    for (const auto& w : ui.drawn) {
      if (w.kind == "progress") return w;
    }
    ADD_FAILURE() << "no peak bar";
    return {};
  }

  testing::TempDir dir;
  std::shared_ptr<FakeAudioLibrary> library = std::make_shared<FakeAudioLibrary>();
  RecorderApp app{[library = library](backend::BackendChoice) {
    return std::make_unique<backend::DeviceInputBackend>(library);
  }};
};

TEST_F(ClipLatch, AFullScaleSampleLightsTheBarUntilItIsClicked) {
  start();
  feed({100, -200, 300});
  EXPECT_FALSE(bar().alarm);
  EXPECT_EQ(bar().text, "Input Peak: 0.009 (-40.9 dBFS)");

  feed({100, 32767, 50});
  feed({10, 20, 30});  // the level falls; the latch stays
  testing::DrawnWidget lit = bar();
  EXPECT_TRUE(lit.alarm);
  EXPECT_EQ(lit.text, "Input Peak: 0.001 (-60.0 dBFS) - Clipped");

  // The click is taken in the frame it happens; the next frame is clear.
  EXPECT_TRUE(bar(/*click=*/true).alarm);
  EXPECT_FALSE(bar().alarm);
  EXPECT_EQ(bar().text, "Input Peak: 0.001 (-60.0 dBFS)");

  // A new full-scale sample lights it again.
  feed({-32768});
  EXPECT_TRUE(bar().alarm);
  app.stop_recording();
  EXPECT_TRUE(bar().alarm) << "stays lit after Stop";
}

TEST_F(ClipLatch, TheNextStartClearsIt) {
  start();
  feed({32767, 0});
  EXPECT_TRUE(bar().alarm);
  app.stop_recording();
  start();
  EXPECT_FALSE(bar().alarm);
  EXPECT_EQ(app.stats.clipped_samples->load(), 0U);
  feed({1000, 2000});
  EXPECT_FALSE(bar().alarm);
  feed({32767});
  EXPECT_TRUE(bar().alarm);
  app.stop_recording();
}

}  // namespace
}  // namespace velarion::app
