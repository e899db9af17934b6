// Many captures created, started, stopped and destroyed while several threads keep delivering
// into them: once stop has returned, the caller's callbacks never run again, so the caller may
// free its user data. Meant to run under the thread and address sanitizers too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audiotap.h"
#include "callback_recorder.hpp"
#include "scripted_service.hpp"

namespace velarion::bridge {
namespace {

using testing::ScopedService;
using testing::ScriptedBuffer;
using testing::ScriptedService;
using testing::ScriptedStream;
using testing::wait_until;

constexpr std::uint64_t kAlive = 0xA11CE5A11CE5A11Cull;
constexpr std::uint64_t kFreed = 0xDEADDEADDEADDEADull;

// Counts shared by every round; they outlive all user data.
struct Totals {
  std::atomic<std::uint64_t> deliveries{0};  // attempts by the delivering threads
  std::atomic<int> dead_user_data{0};        // callbacks that found freed user data
};

struct UserData {
  std::atomic<std::uint64_t> magic{kAlive};
  std::atomic<std::uint64_t> audio_calls{0};
  std::atomic<std::uint64_t> error_calls{0};
  std::atomic<int> inside{0};
  Totals* totals = nullptr;

  static void on_audio(void* user_data, const float* samples, std::uint32_t frames,
                       std::uint32_t channels, std::uint32_t) {
    auto* self = static_cast<UserData*>(user_data);
    self->inside.fetch_add(1);
    if (self->magic.load() != kAlive) self->totals->dead_user_data.fetch_add(1);
    // Read the samples and linger a little, so stop often meets a callback under way.
    volatile float sum = 0;
    for (std::uint32_t i = 0; i < frames * channels; ++i) sum = sum + samples[i];
    std::this_thread::yield();
    self->audio_calls.fetch_add(1);
    self->inside.fetch_sub(1);
  }

  static void on_error(void* user_data, const char*) {
    auto* self = static_cast<UserData*>(user_data);
    self->inside.fetch_add(1);
    if (self->magic.load() != kAlive) self->totals->dead_user_data.fetch_add(1);
    self->error_calls.fetch_add(1);
    self->inside.fetch_sub(1);
  }
};

// The buffers the delivering threads cycle through: plain, non-interleaved, split, channel by
// channel, and a 16-bit one that makes the error callback run as well.
std::vector<ScriptedBuffer> delivery_mix() {
  std::vector<float> interleaved(2 * 256);
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = 0.001f * i;
  std::vector<float> left(256, 0.25f);
  std::vector<float> right(256, -0.25f);
  const std::vector<std::size_t> pieces = {10, 1000, 7};
  std::vector<ScriptedBuffer> mix;
  mix.push_back(ScriptedBuffer::float32(interleaved, 2, 48000.0));
  mix.push_back(ScriptedBuffer::float32_planar({left, right}, 48000.0));
  mix.push_back(ScriptedBuffer::float32(interleaved, 2, 48000.0).split(pieces));
  mix.push_back(ScriptedBuffer::float32_planar({left, right}, 44100.0).split(pieces));
  mix.push_back(ScriptedBuffer::float32_channel_planes(
      {left, std::vector<float>(right.begin(), right.end() - 7)}, 48000.0));
  mix.push_back(ScriptedBuffer::raw(
      std::vector<std::byte>(64),
      {.sample_rate = 48000, .format_flags = 0, .bits_per_channel = 16, .channels_per_frame = 2}));
  return mix;
}

TEST(BridgeStress, NoCallbackRunsAfterStopWhileDeliveriesOverlap) {
  auto service = std::make_shared<ScriptedService>();
  ShareableContent content;
  content.displays = {{.display_id = 1, .width = 800, .height = 600}};
  service->set_content(content);
  ScopedService installed(service);

  Totals totals;
  std::mutex current_mutex;
  std::shared_ptr<ScriptedStream> current;  // the stream the threads deliver into
  std::atomic<bool> done{false};

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<ScriptedBuffer> mix = delivery_mix();
      std::size_t next = static_cast<std::size_t>(t);
      while (!done.load()) {
        std::shared_ptr<ScriptedStream> stream;
        {
          std::lock_guard lock(current_mutex);
          stream = current;
        }
        if (stream) stream->deliver(mix[next++ % mix.size()]);
        totals.deliveries.fetch_add(1);
      }
    });
  }

  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto* user = new UserData;
    user->totals = &totals;
    CaptureContext* ctx = sckit_create_target_audio_capture(
        {0, 0, false, true}, SCKIT_KIND_DISPLAY, 1, &UserData::on_audio, &UserData::on_error, user);
    ASSERT_NE(ctx, nullptr);
    {
      std::lock_guard lock(current_mutex);
      current = service->last_stream();
    }
    ASSERT_TRUE(sckit_start_capture(ctx));
    ASSERT_TRUE(wait_until([&] { return user->audio_calls.load() >= 3; }));

    // Every third round the caller destroys without stopping; destroy gives the same guarantee.
    const bool stops = round % 3 != 2;
    if (stops) {
      sckit_stop_capture(ctx);
    } else {
      sckit_destroy_capture(ctx);
    }
    const std::uint64_t audio_at_stop = user->audio_calls.load();
    const std::uint64_t errors_at_stop = user->error_calls.load();
    EXPECT_EQ(user->inside.load(), 0);

    // Let the threads keep delivering into the stopped capture for a while.
    const std::uint64_t attempts = totals.deliveries.load();
    ASSERT_TRUE(wait_until([&] { return totals.deliveries.load() >= attempts + 4 * kThreads; }));
    EXPECT_EQ(user->audio_calls.load(), audio_at_stop);
    EXPECT_EQ(user->error_calls.load(), errors_at_stop);

    if (stops) sckit_destroy_capture(ctx);
    user->magic.store(kFreed);
    delete user;  // deliveries into the released stream go on until the next round starts
  }

  done.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(totals.dead_user_data.load(), 0);
}

}  // namespace
}  // namespace velarion::bridge
