// What each delivered buffer turns into: the checks in their order, the reported rate, channels
// and frames, and the rearrangement of non-interleaved and non-contiguous blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audiotap.h"
#include "callback_recorder.hpp"
#include "capture_service.hpp"
#include "scripted_service.hpp"

namespace velarion::bridge {
namespace {

using testing::AudioCall;
using testing::CallbackRecorder;
using testing::ScopedService;
using testing::ScriptedBuffer;
using testing::ScriptedService;
using testing::ScriptedStream;

// Integer formats get this message whatever their bit depth, as the 16- and 32-bit integer cases
// below expect; float formats with other than 32 bits get kNot32Bit instead.
constexpr char kNotFloat[] = "Audio format is not float PCM";
constexpr char kNot32Bit[] = "Audio format is not 32-bit float PCM";

// The single display has id 1, the target id that every capture in this file is created for; SetUp
// installs it before any capture exists.
ShareableContent one_display() {
  ShareableContent content;
  content.displays = {{.display_id = 1, .width = 800, .height = 600}};
  return content;
}

// Copies the floats' bytes as they are, so a buffer can carry float data while its description
// claims another format, such as 16-bit integer.
std::vector<std::byte> bytes_of(const std::vector<float>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Each test gets its own ScriptedService, installed for the fixture's lifetime; `service` is
// declared before `installed` so that it is already constructed when `installed` is initialised
// from it.
class BridgeDelivery : public ::testing::Test {
 protected:
  void SetUp() override { service->set_content(one_display()); }
  // Only the fixture's own `ctx` is torn down here; tests that destroy it themselves set it back
  // to nullptr first, and tests that make local captures destroy those themselves.
  void TearDown() override {
    sckit_stop_capture(ctx);
    sckit_destroy_capture(ctx);
  }

  // Creates and starts a capture; returns its stream.
  std::shared_ptr<ScriptedStream> start(SckitCaptureConfig config = {0, 0, false, true},
                                        SckitAudioCallback audio_cb = &CallbackRecorder::on_audio) {
    // The second config field is the configured channel count, which is used when a buffer's
    // description reports zero channels per frame; the default config leaves it at 0.
    ctx = sckit_create_target_audio_capture(config, SCKIT_KIND_DISPLAY, 1, audio_cb,
                                            &CallbackRecorder::on_error, &recorder);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_NE(ctx, nullptr);
    EXPECT_TRUE(sckit_start_capture(ctx));
    // Tests push buffers through this stream with `deliver`, and they read the recorder right
    // after each call, which relies on callbacks running synchronously inside `deliver`.
    return service->last_stream();
  }

  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  ScopedService installed{service};
  CallbackRecorder recorder;
  CaptureContext* ctx = nullptr;
};

// Six samples in two channels give 6 / 2 = 3 frames; being already interleaved 32-bit float, the
// block should reach the callback unchanged.
TEST_F(BridgeDelivery, InterleavedFloatIsHandedOverInPlace) {
  const auto stream = start();
  const std::vector<float> samples = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
  const ScriptedBuffer buffer = ScriptedBuffer::float32(samples, 2, 48000.0);
  stream->deliver(buffer);

  // Each recorded AudioCall keeps a copy of the samples together with the raw pointer the callback
  // received, so contents and identity can both be checked.
  const auto calls = recorder.audio();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, samples);
  EXPECT_EQ(calls[0].frames, 3u);
  EXPECT_EQ(calls[0].channels, 2u);
  EXPECT_EQ(calls[0].sample_rate, 48000u);
  // No copy on the usual path: the callback sees the block's own memory.
  EXPECT_EQ(static_cast<const void*>(calls[0].pointer),
            static_cast<const void*>(buffer.pieces[0].data()));
  EXPECT_TRUE(recorder.errors().empty());
}

// The nominal double rate becomes an unsigned integer: fractions are cut off (47999.999 gives
// 47999), values below 1, negatives and NaN give 0, and 1e12 saturates at the uint32 maximum.
TEST_F(BridgeDelivery, RateIsTruncatedTowardZero) {
  const auto stream = start();
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {44100.5, 44100},
      {48000.0, 48000},
      {47999.999, 47999},
      {0.75, 0},
      {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e12, std::numeric_limits<std::uint32_t>::max()},
  };
  const std::vector<float> samples = {0.5f, 0.5f};
  // Every case delivers the same one-frame stereo buffer, so call i belongs to case i because
  // calls are recorded in delivery order.
  for (const auto& [rate, _] : cases) stream->deliver(ScriptedBuffer::float32(samples, 2, rate));
  const auto calls = recorder.audio();
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].sample_rate, cases[i].second) << "nominal rate " << cases[i].first;
  }
}

// A description with zero channels per frame takes the configured count, and a configured 0 means
// 2; frames are 6 samples divided by channels, rounded down, so 4 channels gives 1 frame and
// leaves 2 samples out.
TEST_F(BridgeDelivery, ZeroChannelsPerFrameMeansTheConfiguredCount) {
  struct Case {
    std::uint32_t configured;
    std::uint32_t channels;
    std::uint32_t frames;
  };
  const std::vector<float> samples = {1, 2, 3, 4, 5, 6};
  for (const Case& c : std::vector<Case>{{0, 2, 3}, {1, 1, 6}, {3, 3, 2}, {4, 4, 1}}) {
    SCOPED_TRACE(c.configured);
    // Channel counts are fixed when a capture is created, so each case needs its own capture and
    // recorder; `last_stream` is then the stream of that case's capture.
    CallbackRecorder local;
    CaptureContext* capture = sckit_create_target_audio_capture(
        {48000, c.configured, false, true}, SCKIT_KIND_DISPLAY, 1, &CallbackRecorder::on_audio,
        &CallbackRecorder::on_error, &local);
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(sckit_start_capture(capture));
    // Passing 0 as the channel count leaves the description without channels, which forces the
    // configured count to be used.
    ScriptedBuffer buffer = ScriptedBuffer::float32(samples, 0, 48000.0);
    service->last_stream()->deliver(buffer);
    sckit_stop_capture(capture);
    sckit_destroy_capture(capture);
    const auto calls = local.audio();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channels, c.channels);
    EXPECT_EQ(calls[0].frames, c.frames);
  }
}

// Frames are computed from whole floats: 30 bytes give 7 floats, which is 3 stereo frames; 31
// bytes in 3 channels give 7 floats, so 2 frames; 23 bytes give 5 floats, so 2 frames; 4 bytes
// give 1 float, so 0 frames.
TEST_F(BridgeDelivery, OnlyWholeFramesAreReported) {
  const auto stream = start();
  struct Case {
    std::size_t bytes;
    std::uint32_t channels;
    std::uint32_t frames;
  };
  // 7 floats and 2 stray bytes in stereo: 3 frames; the half frame and the bytes are left out.
  for (const Case& c :
       std::vector<Case>{{30, 2, 3}, {31, 3, 2}, {24, 2, 3}, {23, 2, 2}, {4, 2, 0}}) {
    std::vector<std::byte> bytes(c.bytes);
    // The bytes are numbered only so that they differ from one another; their values are never
    // checked.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i);
    stream->deliver(ScriptedBuffer::raw(bytes, {.sample_rate = 48000,
                                                .format_flags = kFormatFlagIsFloat,
                                                .bits_per_channel = 32,
                                                .channels_per_frame = c.channels}));
    const auto calls = recorder.audio();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().frames, c.frames) << c.bytes << " bytes, " << c.channels << " channels";
    EXPECT_EQ(calls.back().channels, c.channels);
    EXPECT_EQ(calls.back().samples.size(), std::size_t{c.frames} * c.channels);
    // Even a zero-frame call must receive a non-null pointer.
    ASSERT_NE(calls.back().pointer, nullptr);
  }
  // One callback per buffer, including the one with zero frames, so short buffers are reported
  // rather than dropped.
  EXPECT_EQ(recorder.audio().size(), 5u);
}

// A non-interleaved 64-bit float buffer also gets kNot32Bit, so the bit-depth check comes before
// any handling of planes.
TEST_F(BridgeDelivery, FormatsOtherThan32BitFloatAreReportedForEveryBuffer) {
  const auto stream = start();
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint32_t bits;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"16-bit integer", 0x4 /* signed integer */, 16, kNotFloat},
      {"32-bit integer", 0x4, 32, kNotFloat},
      {"64-bit float", kFormatFlagIsFloat, 64, kNot32Bit},
      {"16-bit float", kFormatFlagIsFloat, 16, kNot32Bit},
      {"non-interleaved 64-bit float", kFormatFlagIsFloat | kFormatFlagIsNonInterleaved, 64,
       kNot32Bit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so that its recorder holds only this case's messages.
    CallbackRecorder local;
    CaptureContext* capture = sckit_create_target_audio_capture(
        {0, 0, false, true}, SCKIT_KIND_DISPLAY, 1, &CallbackRecorder::on_audio,
        &CallbackRecorder::on_error, &local);
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(sckit_start_capture(capture));
    const ScriptedBuffer buffer =
        ScriptedBuffer::raw(std::vector<std::byte>(64), {.sample_rate = 48000,
                                                         .format_flags = c.flags,
                                                         .bits_per_channel = c.bits,
                                                         .channels_per_frame = 2});
    // Three deliveries must give three identical messages, so a repeated format is reported every
    // time and never only once.
    for (int i = 0; i < 3; ++i) service->last_stream()->deliver(buffer);
    sckit_stop_capture(capture);
    sckit_destroy_capture(capture);
    EXPECT_TRUE(local.audio().empty());
    EXPECT_EQ(local.messages(), std::vector<std::string>(3, c.message));
  }
}

// Every case breaks one precondition on an otherwise 16-bit buffer: an output type other than
// audio, a missing or invalid buffer, no description, no data block, no data pointer, or no bytes.
// Since none of them may produce a format message, each of these checks has to run before the
// format check.
TEST_F(BridgeDelivery, EarlierChecksDropBuffersSilently) {
  const auto stream = start();
  // Each buffer is 16-bit, so it would be reported if the check that drops it came too late.
  ScriptedBuffer sixteen_bit = ScriptedBuffer::raw(
      std::vector<std::byte>(16),
      {.sample_rate = 48000, .format_flags = 0, .bits_per_channel = 16, .channels_per_frame = 2});
  struct Case {
    const char* what;
    ScriptedBuffer buffer;
  };
  std::vector<Case> cases;
  // Each case starts from a copy of `sixteen_bit` and changes exactly one property on
  // `cases.back()`.
  cases.push_back({"screen output", sixteen_bit});
  cases.back().buffer.type = OutputType::screen;
  cases.push_back({"other output", sixteen_bit});
  cases.back().buffer.type = OutputType::other;
  cases.push_back({"no buffer object", sixteen_bit});
  cases.back().buffer.present = false;
  cases.push_back({"invalid buffer", sixteen_bit});
  cases.back().buffer.valid = false;
  cases.push_back({"no stream description", sixteen_bit});
  cases.back().buffer.description.reset();
  cases.push_back({"no data block", sixteen_bit});
  cases.back().buffer.has_data_block = false;
  cases.push_back({"no data pointer", sixteen_bit});
  cases.back().buffer.data_pointer_available = false;
  cases.push_back({"empty data block", sixteen_bit});
  cases.back().buffer.pieces.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream->deliver(c.buffer);
    EXPECT_TRUE(recorder.errors().empty());
  }
  EXPECT_TRUE(recorder.audio().empty());
}

// Switching the same valid float buffer back to audio output makes it pass, which shows that the
// output type alone dropped it the five times before.
TEST_F(BridgeDelivery, ScreenFramesNeverReachTheCallback) {
  const auto stream = start();
  const std::vector<float> samples = {0.5f, 0.5f};
  ScriptedBuffer frame = ScriptedBuffer::float32(samples, 2, 48000.0);
  frame.type = OutputType::screen;
  for (int i = 0; i < 5; ++i) stream->deliver(frame);
  EXPECT_TRUE(recorder.audio().empty());
  frame.type = OutputType::audio;
  stream->deliver(frame);
  EXPECT_EQ(recorder.audio().size(), 1u);
}

// Even the 16-bit buffer produces no error, so format reports are tied to the audio callback being
// present.
TEST_F(BridgeDelivery, WithoutAudioCallbackNothingIsDeliveredOrReported) {
  const auto stream = start({0, 0, false, true}, nullptr);
  const std::vector<float> samples = {0.5f, 0.5f};
  stream->deliver(ScriptedBuffer::float32(samples, 2, 48000.0));
  stream->deliver(ScriptedBuffer::raw(
      std::vector<std::byte>(16),
      {.sample_rate = 48000, .format_flags = 0, .bits_per_channel = 16, .channels_per_frame = 2}));
  EXPECT_TRUE(recorder.errors().empty());
}

// Plane c's sample i ends up at index i * channels + c, so planes {1,2,3} and {10,20,30} become
// 1,10,2,20,3,30; a single plane passes through unchanged.
TEST_F(BridgeDelivery, NonInterleavedPlanesAreInterleaved) {
  const auto stream = start();
  struct Case {
    std::vector<std::vector<float>> planes;
    std::vector<float> frames;
  };
  const std::vector<Case> cases = {
      {{{1, 2, 3}, {10, 20, 30}}, {1, 10, 2, 20, 3, 30}},
      {{{1, 2}, {10, 20}, {100, 200}}, {1, 10, 100, 2, 20, 200}},
      {{{1, 2, 3, 4}}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    stream->deliver(ScriptedBuffer::float32_planar(c.planes, 48000.0));
    const auto calls = recorder.audio();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().samples, c.frames);
    EXPECT_EQ(calls.back().channels, c.planes.size());
    EXPECT_EQ(calls.back().frames, c.planes[0].size());
  }
}

// Non-interleaved audio as the service lays it out: one buffer per channel, each read for its own
// length, never as equal parts of one block.
TEST_F(BridgeDelivery, ChannelPlanesAreReadEachForItsOwnLength) {
  const auto stream = start();
  struct Case {
    const char* what;
    std::vector<std::vector<float>> planes;
    std::vector<float> frames;
  };
  // The frame count is the length of the shortest plane: lengths 3 and 5 give 3 frames, and 4 and
  // 2 give 2 frames; samples beyond it in longer planes are left out.
  const std::vector<Case> cases = {
      {"equal planes", {{1, 2, 3}, {10, 20, 30}}, {1, 10, 2, 20, 3, 30}},
      // Split in equal halves, the block would put 10 into the left channel.
      {"a longer second plane", {{1, 2, 3}, {10, 20, 30, 40, 50}}, {1, 10, 2, 20, 3, 30}},
      {"a shorter second plane", {{1, 2, 3, 4}, {10, 20}}, {1, 10, 2, 20}},
      {"three channels", {{1, 2}, {10, 20, 30}, {100, 200}}, {1, 10, 100, 2, 20, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream->deliver(ScriptedBuffer::float32_channel_planes(c.planes, 48000.0));
    const auto calls = recorder.audio();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().samples, c.frames);
    EXPECT_EQ(calls.back().channels, c.planes.size());
    EXPECT_EQ(calls.back().frames, c.frames.size() / c.planes.size());
  }
  EXPECT_EQ(recorder.audio().size(), cases.size());
  EXPECT_TRUE(recorder.errors().empty());
}

// A plane count that differs from the described channel count, or a plane without memory, is
// dropped without reporting an error.
TEST_F(BridgeDelivery, ChannelPlanesThatDoNotMatchTheChannelsAreDroppedSilently) {
  const auto stream = start();
  // Two planes for three channels: which plane is which channel cannot be told.
  ScriptedBuffer too_few = ScriptedBuffer::float32_channel_planes({{1, 2}, {10, 20}}, 48000.0);
  too_few.description->channels_per_frame = 3;
  stream->deliver(too_few);
  // A plane without memory.
  stream->deliver(ScriptedBuffer::float32_channel_planes({{1, 2}, {}}, 48000.0));
  EXPECT_TRUE(recorder.audio().empty());
  EXPECT_TRUE(recorder.errors().empty());
  // The format checks still come first.
  ScriptedBuffer sixteen_bit = ScriptedBuffer::float32_channel_planes({{1, 2}, {10, 20}}, 48000.0);
  sixteen_bit.description->bits_per_channel = 16;
  stream->deliver(sixteen_bit);
  // Exactly one message is expected, so the first two drops produced none, and a planar 16-bit
  // buffer still gets the format message.
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{kNot32Bit});
}

// Even a single size of 16 yields more than one piece, as the assertion below checks; the sizes 5,
// 7 and 3 cut through samples, so the bytes must be joined before they are read as floats.
TEST_F(BridgeDelivery, NonContiguousBlocksAreJoined) {
  const auto stream = start();
  const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"two halves", {16}},
      {"cut inside samples", {5, 7, 3}},
      {"one byte at a time", std::vector<std::size_t>(31, 1)},
      {"with empty pieces", {0, 8, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptedBuffer buffer = ScriptedBuffer::float32(samples, 2, 48000.0).split(c.pieces);
    ASSERT_GT(buffer.pieces.size(), 1u);
    stream->deliver(buffer);
    const auto calls = recorder.audio();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().samples, samples);
    EXPECT_EQ(calls.back().frames, 4u);
  }
}

TEST_F(BridgeDelivery, NonContiguousNonInterleavedBlocksAreJoinedThenInterleaved) {
  const auto stream = start();
  const std::vector<std::size_t> pieces = {6, 6, 6};
  // Two planes of 3 floats make 24 bytes; pieces of 6 bytes cut both samples and the boundary
  // between the planes, so the pieces must be joined first and the result interleaved afterwards.
  stream->deliver(ScriptedBuffer::float32_planar({{1, 2, 3}, {10, 20, 30}}, 48000.0).split(pieces));
  const auto calls = recorder.audio();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, (std::vector<float>{1, 10, 2, 20, 3, 30}));
}

// Growing to 4096 frames and then shrinking to 16 and 1 means leftover samples in the working
// memory would show up if more than the current buffer's frames were read. The right channel
// differs from the left by its sign and 0.5, so a swap of the channels would also be caught.
TEST_F(BridgeDelivery, ReusedWorkingMemoryNeverLeaksOldSamples) {
  const auto stream = start();
  // Growing and shrinking sizes through the same working memory.
  for (const std::size_t frames : {4u, 4096u, 16u, 1u, 1024u}) {
    std::vector<float> left(frames);
    std::vector<float> right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = static_cast<float>(i);
      right[i] = -static_cast<float>(i) - 0.5f;
    }
    stream->deliver(ScriptedBuffer::float32_planar({left, right}, 48000.0));
    const AudioCall call = recorder.audio().back();
    ASSERT_EQ(call.frames, frames);
    // ASSERT stops at the first mismatch instead of reporting thousands of failures.
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(call.samples[2 * i], left[i]);
      ASSERT_EQ(call.samples[2 * i + 1], right[i]);
    }
  }
}

TEST_F(BridgeDelivery, FormatReportsComeOnTheDeliveringThread) {
  const auto stream = start();
  std::thread::id delivering;
  std::thread thread([&] {
    delivering = std::this_thread::get_id();
    // Eight float bytes described as 16-bit integer trigger the kNotFloat report.
    stream->deliver(ScriptedBuffer::raw(bytes_of({1, 2}), {.sample_rate = 48000,
                                                           .format_flags = 0,
                                                           .bits_per_channel = 16,
                                                           .channels_per_frame = 2}));
    const std::vector<float> samples = {0.5f, 0.5f};
    stream->deliver(ScriptedBuffer::float32(samples, 2, 48000.0));
  });
  thread.join();
  const auto errors = recorder.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, kNotFloat);
  EXPECT_EQ(errors[0].thread, delivering);
  const auto calls = recorder.audio();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, delivering);
}

// Buffers are only delivered while the capture is started: not before start, not after stop, and
// again after a restart.
TEST_F(BridgeDelivery, DeliveryFlowsOnlyBetweenStartAndStop) {
  ctx = sckit_create_target_audio_capture({0, 0, false, true}, SCKIT_KIND_DISPLAY, 1,
                                          &CallbackRecorder::on_audio, &CallbackRecorder::on_error,
                                          &recorder);
  ASSERT_NE(ctx, nullptr);
  const auto stream = service->last_stream();
  const std::vector<float> samples = {0.5f, 0.5f};
  const ScriptedBuffer buffer = ScriptedBuffer::float32(samples, 2, 48000.0);

  stream->deliver(buffer);  // before start
  EXPECT_EQ(recorder.audio().size(), 0u);
  ASSERT_TRUE(sckit_start_capture(ctx));
  stream->deliver(buffer);
  EXPECT_EQ(recorder.audio().size(), 1u);
  sckit_stop_capture(ctx);
  stream->deliver(buffer);  // a late delivery after stop
  EXPECT_EQ(recorder.audio().size(), 1u);
  ASSERT_TRUE(sckit_start_capture(ctx));  // a stopped capture can run again
  stream->deliver(buffer);
  EXPECT_EQ(recorder.audio().size(), 2u);
  sckit_stop_capture(ctx);
  sckit_destroy_capture(ctx);
  ctx = nullptr;
  // Destroying the capture gave its stream back to the service, yet the service can still deliver
  // to it, and those deliveries must reach nothing.
  EXPECT_TRUE(stream->released());
  stream->deliver(buffer);  // the service still holds the output after destroy
  EXPECT_EQ(recorder.audio().size(), 2u);
}

// After stop and destroy, nothing may reach `user_data`, whether through the audio callback or
// through a format report; both kinds of buffer are sent after `delete` so that both paths are
// exercised.
TEST_F(BridgeDelivery, UserDataCanBeFreedAfterStopAndDestroy) {
  auto* user = new CallbackRecorder;
  CaptureContext* capture = sckit_create_target_audio_capture(
      {0, 0, false, true}, SCKIT_KIND_DISPLAY, 1, &CallbackRecorder::on_audio,
      &CallbackRecorder::on_error, user);
  ASSERT_NE(capture, nullptr);
  const auto stream = service->last_stream();
  ASSERT_TRUE(sckit_start_capture(capture));
  const std::vector<float> samples = {0.5f, 0.5f};
  stream->deliver(ScriptedBuffer::float32(samples, 2, 48000.0));
  EXPECT_EQ(user->audio().size(), 1u);
  sckit_stop_capture(capture);
  sckit_destroy_capture(capture);
  delete user;
  // Would touch freed memory (caught by the address sanitizer) if anything got through.
  stream->deliver(ScriptedBuffer::float32(samples, 2, 48000.0));
  stream->deliver(ScriptedBuffer::raw(
      bytes_of({1, 2}),
      {.sample_rate = 48000, .format_flags = 0, .bits_per_channel = 16, .channels_per_frame = 2}));
}

// Overlapping deliveries share the working memory: every callback must still see its own
// buffer's frames, correctly interleaved.
TEST_F(BridgeDelivery, OverlappingDeliveriesEachGetTheirOwnFrames) {
  // Counters are atomic because callbacks arrive concurrently from eight threads; no error
  // callback is given to this capture.
  struct Check {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
    static void on_audio(void* user_data, const float* samples, std::uint32_t frames,
                         std::uint32_t channels, std::uint32_t) {
      auto* self = static_cast<Check*>(user_data);
      // Each buffer carries its tag t in every sample: left t + i, right -(t + i).
      const float tag = samples[0];
      for (std::uint32_t i = 0; i < frames; ++i) {
        // The check stops at the first bad frame, so each wrong call is counted once.
        if (samples[i * channels] != tag + static_cast<float>(i) ||
            samples[i * channels + 1] != -(tag + static_cast<float>(i))) {
          self->wrong.fetch_add(1);
          break;
        }
      }
      self->calls.fetch_add(1);
    }
  } check;
  CaptureContext* capture = sckit_create_target_audio_capture(
      {0, 0, false, true}, SCKIT_KIND_DISPLAY, 1, &Check::on_audio, nullptr, &check);
  ASSERT_NE(capture, nullptr);
  const auto stream = service->last_stream();
  ASSERT_TRUE(sckit_start_capture(capture));

  constexpr int kThreads = 8;  // more than the pool's slots
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stream, t] {
      // Threads use different sizes, from 64 up to 288 frames, so overlapping calls need different
      // amounts of working memory; tags such as 1000 * 3 + 100 * 3 = 3300 for t = 2 and k = 3 set
      // each buffer apart.
      const std::size_t frames = 64 + 32 * static_cast<std::size_t>(t);
      std::vector<ScriptedBuffer> buffers;
      for (int k = 0; k < 4; ++k) {
        const float tag = static_cast<float>(1000 * (t + 1) + 100 * k);
        std::vector<float> left(frames);
        std::vector<float> right(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          left[i] = tag + static_cast<float>(i);
          right[i] = -left[i];
        }
        ScriptedBuffer buffer = ScriptedBuffer::float32_planar({left, right}, 48000.0);
        const std::vector<std::size_t> pieces = {13, 100};
        // Odd-numbered buffers are split, with 13 bytes cutting through a sample, so contiguous
        // and non-contiguous deliveries interleave.
        buffers.push_back(k % 2 == 0 ? buffer : buffer.split(pieces));
      }
      for (int i = 0; i < kPerThread; ++i) stream->deliver(buffers[i % buffers.size()]);
    });
  }
  for (auto& thread : threads) thread.join();
  sckit_stop_capture(capture);
  sckit_destroy_capture(capture);
  // 8 threads times 200 deliveries must give 1600 callbacks, one for each buffer.
  EXPECT_EQ(check.calls.load(), kThreads * kPerThread);
  EXPECT_EQ(check.wrong.load(), 0);
}

}  // namespace
}  // namespace velarion::bridge
