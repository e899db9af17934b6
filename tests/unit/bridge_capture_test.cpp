// Creating, starting, stopping and destroying captures through the C interface, over the
// scripted service: effective configuration, filter choice and every failure message.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiotap.h"
#include "callback_recorder.hpp"
#include "capture_service.hpp"
#include "scripted_service.hpp"

namespace velarion::bridge {
namespace {

using testing::CallbackRecorder;
using testing::FilterRecord;
using testing::ScopedService;
using testing::ScriptedBuffer;
using testing::ScriptedService;
using testing::wait_until;

// Zero sample rate and zero channel count: the first test shows these reach the service as 48000
// Hz and two channels.
constexpr SckitCaptureConfig kDefaultConfig{0, 0, false, true};

// Two displays, three applications (one without a name), four windows (one without an owner).
ShareableContent sample_content() {
  // Each display, application and window below is picked by at least one case. In
  // ChoosesTheFilterByKindOrReportsWhyNot, the application and window-through-display cases all
  // expect display 1, which is listed first, and none expect display 0.
  ShareableContent content;
  content.displays = {{.display_id = 1, .width = 800, .height = 600},
                      {.display_id = 0, .width = 1920, .height = 1080}};
  // Pid 202 has no name and still gets an application filter. Pid -1 is reached only through the
  // 64-bit id 0xFFFFFFFFFFFFFFFF, which is -1 sign-extended; 0xFFFFFFFF does not find it.
  content.applications = {{.process_id = 101, .name = "Editor"},
                          {.process_id = 202, .name = std::nullopt},
                          {.process_id = -1, .name = "Negative"}};
  // Window 12 has no title and window 13 has an empty title with a nameless owner; neither blocks
  // capture. Window 14 has no owner at all, which works on its own but fails when it has to go
  // through a display.
  content.windows = {
      {.window_id = 11, .title = "Notes", .owner = WindowOwner{"Editor"}},
      {.window_id = 12, .title = std::nullopt, .owner = WindowOwner{"Editor"}},
      {.window_id = 13, .title = "", .owner = WindowOwner{std::nullopt}},
      {.window_id = 14, .title = "Orphan", .owner = std::nullopt},
  };
  return content;
}

// Builds the filter a display capture is expected to hand the service. The excluded ids stay empty
// unless the case is a window reached through its display, where every other window is listed.
FilterRecord display_filter(std::uint32_t display, std::vector<std::uint32_t> excluded = {}) {
  FilterRecord record;
  record.kind = FilterRecord::Kind::display;
  record.display_id = display;
  record.excluded_window_ids = std::move(excluded);
  return record;
}

// Expected filter for a window captured on its own, without a display.
FilterRecord window_filter(std::uint32_t window) {
  FilterRecord record;
  record.kind = FilterRecord::Kind::window;
  record.window_id = window;
  return record;
}

// Expected filter for an application, which the service gets together with the display it is shown
// on.
FilterRecord application_filter(std::uint32_t display, std::int32_t pid) {
  FilterRecord record;
  record.kind = FilterRecord::Kind::application;
  record.display_id = display;
  record.process_id = pid;
  return record;
}

// Each test gets a fresh service holding sample_content(), installed for the test's lifetime.
// `service` must stay declared before `installed`, because members are initialised in declaration
// order and `installed` is built from it.
class BridgeCapture : public ::testing::Test {
 protected:
  void SetUp() override { service->set_content(sample_content()); }

  // Creates a capture whose callbacks all land in the fixture's `recorder`, passed as user data to
  // the static callbacks.
  CaptureContext* create(std::uint32_t kind, std::uint64_t id,
                         SckitCaptureConfig config = kDefaultConfig) {
    return sckit_create_target_audio_capture(config, kind, id, &CallbackRecorder::on_audio,
                                             &CallbackRecorder::on_error, &recorder);
  }

  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  ScopedService installed{service};
  CallbackRecorder recorder;
};

TEST_F(BridgeCapture, AsksTheServiceForTheEffectiveConfiguration) {
  struct Case {
    SckitCaptureConfig config;
    StreamConfig expected;
  };
  // Zero rate or zero channel count falls back to 48000 Hz or two channels, while nonzero values
  // such as 44100 Hz and one channel pass through unchanged. The two flags reach StreamConfig in
  // the other brace order: {44100, 1, true, false} becomes {false, true, 44100, 1}.
  const std::vector<Case> cases = {
      {{0, 0, false, false}, {false, false, 48000, 2}},
      {{0, 0, true, true}, {true, true, 48000, 2}},
      {{44100, 1, true, false}, {false, true, 44100, 1}},
      {{96000, 0, false, true}, {true, false, 96000, 2}},
      {{0, 6, false, true}, {true, false, 48000, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.config.sample_rate << " Hz, " << c.config.channel_count << " channels");
    CaptureContext* ctx = create(SCKIT_KIND_DISPLAY, 1, c.config);
    ASSERT_NE(ctx, nullptr);
    // Read before the destroy below, while this case's stream is still the service's latest.
    const StreamConfig& asked = service->last_stream()->config();
    EXPECT_EQ(asked.sample_rate, c.expected.sample_rate);
    EXPECT_EQ(asked.channel_count, c.expected.channel_count);
    EXPECT_EQ(asked.captures_audio, c.expected.captures_audio);
    EXPECT_EQ(asked.excludes_current_process_audio, c.expected.excludes_current_process_audio);
    // Destroyed in each pass, so the next case's creation is the one last_stream() reports.
    sckit_destroy_capture(ctx);
  }
  EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(BridgeCapture, ChoosesTheFilterByKindOrReportsWhyNot) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    std::uint64_t id;
    bool desktop_independent_window;
    bool application_filter;
    std::optional<FilterRecord> filter;  // absent: creation fails with `message`
    std::string message;
  };
  // The 32-bit ids are not truncated: 0x100000001 would be display 1 and 0x10000000B window 11 if
  // they were, yet both fail. The kind is checked exactly, so 3, 4 and 0xFFFFFFFF are all unknown.
  // With the desktop-independent window filter switched off, window 12 is captured as display 1
  // minus windows 11, 13 and 14.
  const std::vector<Case> cases = {
      {"display", SCKIT_KIND_DISPLAY, 1, true, true, display_filter(1), ""},
      {"display with id 0", SCKIT_KIND_DISPLAY, 0, true, true, display_filter(0), ""},
      {"missing display", SCKIT_KIND_DISPLAY, 7, true, true, std::nullopt,
       "Display target not found"},
      {"display id above 32 bits", SCKIT_KIND_DISPLAY, 0x100000001ull, true, true, std::nullopt,
       "Display target not found"},
      {"window on its own", SCKIT_KIND_WINDOW, 12, true, true, window_filter(12), ""},
      {"window without owner on its own", SCKIT_KIND_WINDOW, 14, true, true, window_filter(14), ""},
      {"window through its display", SCKIT_KIND_WINDOW, 12, false, true,
       display_filter(1, {11, 13, 14}), ""},
      {"window without owner through its display", SCKIT_KIND_WINDOW, 14, false, true, std::nullopt,
       "Window filter creation failed"},
      {"missing window", SCKIT_KIND_WINDOW, 99, true, true, std::nullopt,
       "Window target not found"},
      {"window id above 32 bits", SCKIT_KIND_WINDOW, 0x10000000Bull, true, true, std::nullopt,
       "Window target not found"},
      {"application", SCKIT_KIND_APPLICATION, 101, true, true, application_filter(1, 101), ""},
      {"application without name", SCKIT_KIND_APPLICATION, 202, true, true,
       application_filter(1, 202), ""},
      {"negative pid", SCKIT_KIND_APPLICATION, 0xFFFFFFFFFFFFFFFFull, true, true,
       application_filter(1, -1), ""},
      {"pid not sign-extended", SCKIT_KIND_APPLICATION, 0xFFFFFFFFull, true, true, std::nullopt,
       "Application target not found"},
      {"missing application", SCKIT_KIND_APPLICATION, 303, true, true, std::nullopt,
       "Application target not found"},
      {"application filter missing", SCKIT_KIND_APPLICATION, 101, true, false, std::nullopt,
       "Application filter creation API unavailable in this SDK"},
      {"kind 3", 3, 1, true, true, std::nullopt, "Unknown target kind"},
      {"kind 4", 4, 1, true, true, std::nullopt, "Unknown target kind"},
      {"largest kind", 0xFFFFFFFFu, 1, true, true, std::nullopt, "Unknown target kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A recorder per case, so the single expected message is not mixed with earlier cases' errors.
    CallbackRecorder local;
    service->set_desktop_independent_window_filter(c.desktop_independent_window);
    service->set_application_filter(c.application_filter);
    // Counted before creation, so a failed creation can be shown to leave no new filter behind.
    const std::size_t filters_before = service->filters().size();
    CaptureContext* ctx =
        sckit_create_target_audio_capture(kDefaultConfig, c.kind, c.id, &CallbackRecorder::on_audio,
                                          &CallbackRecorder::on_error, &local);
    if (c.filter) {
      ASSERT_NE(ctx, nullptr);
      EXPECT_TRUE(local.errors().empty());
      EXPECT_EQ(service->last_stream()->filter(), *c.filter);
    } else {
      EXPECT_EQ(ctx, nullptr);
      EXPECT_EQ(local.messages(), std::vector<std::string>{c.message});
      EXPECT_EQ(service->filters().size(), filters_before);
    }
    // Also runs for failed cases with a null context, which destroy ignores (see
    // NullContextIsIgnoredSilently).
    sckit_destroy_capture(ctx);
  }
}

TEST_F(BridgeCapture, WithoutDisplaysWindowAndApplicationFiltersFail) {
  ShareableContent content = sample_content();
  content.displays.clear();
  service->set_content(content);
  // Forces windows through a display, so that with no displays the window case fails at filter
  // creation rather than at lookup.
  service->set_desktop_independent_window_filter(false);
  struct Case {
    std::uint32_t kind;
    std::uint64_t id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {SCKIT_KIND_WINDOW, 11, "Window filter creation failed"},
      {SCKIT_KIND_APPLICATION, 101, "No shareable display found for application filter"},
      {SCKIT_KIND_DISPLAY, 1, "Display target not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CallbackRecorder local;
    EXPECT_EQ(
        sckit_create_target_audio_capture(kDefaultConfig, c.kind, c.id, &CallbackRecorder::on_audio,
                                          &CallbackRecorder::on_error, &local),
        nullptr);
    EXPECT_EQ(local.messages(), std::vector<std::string>{c.message});
  }
}

TEST_F(BridgeCapture, ATargetGoneSinceTheListingIsNotFound) {
  SckitTargetList list{};
  // A null error callback is allowed here; the listing itself must succeed.
  ASSERT_TRUE(sckit_list_targets(&list, nullptr, nullptr));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> listed;
  for (std::size_t i = 0; i < list.count; ++i)
    listed.emplace_back(list.items[i].kind, list.items[i].id);
  // Frees the list right after the kinds and ids are copied out, before the content changes.
  sckit_free_target_list(list.items, list.count);

  // Everything closes and quits: each listed target must be looked up again and fail.
  service->set_content({});
  for (const auto& [kind, id] : listed) {
    CallbackRecorder local;
    EXPECT_EQ(
        sckit_create_target_audio_capture(kDefaultConfig, kind, id, &CallbackRecorder::on_audio,
                                          &CallbackRecorder::on_error, &local),
        nullptr);
    const char* expected = kind == SCKIT_KIND_DISPLAY  ? "Display target not found"
                           : kind == SCKIT_KIND_WINDOW ? "Window target not found"
                                                       : "Application target not found";
    EXPECT_EQ(local.messages(), std::vector<std::string>{expected});
  }
  // Two displays, three applications and four windows make 9. Every item is listed, including the
  // nameless application and the ownerless window, and each one fails on its own kind's message.
  EXPECT_EQ(listed.size(), 9u);
}

TEST_F(BridgeCapture, QueryFailuresFailCreation) {
  struct Case {
    ContentQueryResult result;
    std::string message;
  };
  // An error with a message passes it on, and one without a message becomes the generic text. With
  // neither content nor error, creation reports a failed query. An error alongside content still
  // fails creation.
  const std::vector<Case> cases = {
      {{std::nullopt, ServiceError{"No permission"}}, "No permission"},
      {{std::nullopt, ServiceError{std::nullopt}}, "Unknown screen-capture error"},
      {{std::nullopt, std::nullopt}, "Failed to query shareable content"},
      {{sample_content(), ServiceError{"Stale content"}}, "Stale content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CallbackRecorder local;
    service->set_query_result(c.result);
    // The query comes before the kind is looked at.
    EXPECT_EQ(sckit_create_target_audio_capture(kDefaultConfig, 3, 1, &CallbackRecorder::on_audio,
                                                &CallbackRecorder::on_error, &local),
              nullptr);
    const auto errors = local.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.message);
    // Creation failures are reported synchronously, on the thread that called create.
    EXPECT_EQ(errors[0].thread, std::this_thread::get_id());
  }
  // No failed query ever got as far as making a stream.
  EXPECT_TRUE(service->streams().empty());
}

TEST_F(BridgeCapture, FailingToAttachTheAudioOutputFailsCreation) {
  struct Case {
    bool makes_stream;
    std::optional<ServiceError> error;
    std::string message;
  };
  // Mirrors the query failures: a message is passed on, a missing error gets a fixed text, and an
  // error without text becomes the generic one. In the last case a stream was made and an error
  // came too, so creation still fails and that stream must be released.
  const std::vector<Case> cases = {
      {false, ServiceError{"Output rejected"}, "Output rejected"},
      {false, std::nullopt, "Failed to add audio stream output"},
      {false, ServiceError{std::nullopt}, "Unknown screen-capture error"},
      {true, ServiceError{"Attached, but with an error"}, "Attached, but with an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CallbackRecorder local;
    service->set_stream_creation(c.makes_stream, c.error);
    EXPECT_EQ(sckit_create_target_audio_capture(kDefaultConfig, SCKIT_KIND_DISPLAY, 1,
                                                &CallbackRecorder::on_audio,
                                                &CallbackRecorder::on_error, &local),
              nullptr);
    EXPECT_EQ(local.messages(), std::vector<std::string>{c.message});
    // Whatever the service still holds of the failed capture never reaches the callbacks.
    const auto stream = service->last_stream();
    // Every case leaves a stream record in the service, so delivery can be tried on it.
    ASSERT_NE(stream, nullptr);
    if (c.makes_stream) {
      EXPECT_TRUE(stream->released());
    }
    const std::vector<float> frames = {0.5f, -0.5f};
    // Had the failed capture's callbacks stayed attached, this frame would show up in
    // local.audio().
    stream->deliver(ScriptedBuffer::float32(frames, 2, 48000));
    EXPECT_TRUE(local.audio().empty());
  }
}

// Both an unknown kind and a missing window fail as usual. They return null without reporting
// anything, since no error callback was given.
TEST_F(BridgeCapture, NullErrorCallbackSilencesCreationFailures) {
  EXPECT_EQ(sckit_create_target_audio_capture(kDefaultConfig, 3, 1, &CallbackRecorder::on_audio,
                                              nullptr, &recorder),
            nullptr);
  EXPECT_EQ(sckit_create_target_audio_capture(kDefaultConfig, SCKIT_KIND_WINDOW, 99,
                                              &CallbackRecorder::on_audio, nullptr, &recorder),
            nullptr);
  EXPECT_TRUE(recorder.errors().empty());
}

// Start and stop pass straight through to the stream. Stop alone does not release it; only destroy
// does.
TEST_F(BridgeCapture, StartStopDestroyDriveTheStream) {
  CaptureContext* ctx = create(SCKIT_KIND_APPLICATION, 101);
  ASSERT_NE(ctx, nullptr);
  const auto stream = service->last_stream();
  EXPECT_EQ(stream->start_count(), 0);
  EXPECT_TRUE(sckit_start_capture(ctx));
  EXPECT_EQ(stream->start_count(), 1);
  sckit_stop_capture(ctx);
  EXPECT_EQ(stream->stop_count(), 1);
  EXPECT_FALSE(stream->released());
  sckit_destroy_capture(ctx);
  EXPECT_TRUE(stream->released());
  EXPECT_TRUE(recorder.errors().empty());
}

// A failed start returns false and reports on the calling thread. The context stays valid and must
// still be destroyed.
TEST_F(BridgeCapture, StartFailureIsReportedAndTheContextCanBeDestroyed) {
  service->set_start_error(ServiceError{"The display is asleep"});
  CaptureContext* ctx = create(SCKIT_KIND_DISPLAY, 1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(sckit_start_capture(ctx));
  const auto errors = recorder.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "The display is asleep");
  EXPECT_EQ(errors[0].thread, std::this_thread::get_id());
  // Nothing gets through a capture that did not start.
  const std::vector<float> frames = {0.25f, 0.25f};
  service->last_stream()->deliver(ScriptedBuffer::float32(frames, 2, 48000));
  EXPECT_TRUE(recorder.audio().empty());
  sckit_destroy_capture(ctx);

  // A start error without a message is reported as the generic screen-capture error.
  service->set_start_error(ServiceError{std::nullopt});
  CallbackRecorder local;
  ctx = sckit_create_target_audio_capture(kDefaultConfig, SCKIT_KIND_DISPLAY, 1,
                                          &CallbackRecorder::on_audio, &CallbackRecorder::on_error,
                                          &local);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(sckit_start_capture(ctx));
  EXPECT_EQ(local.messages(), std::vector<std::string>{"Unknown screen-capture error"});
  sckit_destroy_capture(ctx);
}

// The stop error is reported, yet the capture stops delivering anyway.
TEST_F(BridgeCapture, StopFailureIsReported) {
  service->set_stop_error(ServiceError{"Stream already stopped"});
  CaptureContext* ctx = create(SCKIT_KIND_DISPLAY, 1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(sckit_start_capture(ctx));
  sckit_stop_capture(ctx);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Stream already stopped"});
  // Even a failed stop ends delivery.
  const std::vector<float> frames = {0.25f, 0.25f};
  service->last_stream()->deliver(ScriptedBuffer::float32(frames, 2, 48000));
  EXPECT_TRUE(recorder.audio().empty());
  sckit_destroy_capture(ctx);
}

// Audio counts trace the states. One delivery while running makes 1, and the refused second start
// leaves it running, so the next makes 2. After stop a delivery is dropped and the count stays 2.
// A restart brings start_count to 2, and the next delivery makes 3.
TEST_F(BridgeCapture, SecondStartIsRefusedAndTheRunningCaptureKeepsDelivering) {
  CaptureContext* ctx = create(SCKIT_KIND_DISPLAY, 1);
  ASSERT_NE(ctx, nullptr);
  const auto stream = service->last_stream();
  const std::vector<float> frames = {0.25f, -0.25f};
  const ScriptedBuffer buffer = ScriptedBuffer::float32(frames, 2, 48000);
  ASSERT_TRUE(sckit_start_capture(ctx));
  stream->deliver(buffer);

  EXPECT_FALSE(sckit_start_capture(ctx));
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"The capture is already running"});
  EXPECT_EQ(stream->start_count(), 1);  // the service never heard of it
  stream->deliver(buffer);
  EXPECT_EQ(recorder.audio().size(), 2u);

  // Stopped, it can start again.
  sckit_stop_capture(ctx);
  stream->deliver(buffer);
  EXPECT_EQ(recorder.audio().size(), 2u);
  EXPECT_TRUE(sckit_start_capture(ctx));
  EXPECT_EQ(stream->start_count(), 2);
  stream->deliver(buffer);
  EXPECT_EQ(recorder.audio().size(), 3u);
  sckit_stop_capture(ctx);
  sckit_destroy_capture(ctx);
  // The refused second start is the only message in the whole run.
  EXPECT_EQ(recorder.messages().size(), 1u);
}

// A failed start does not leave the capture marked running. The next start reaches the service
// again, so start_count is 2, and audio then flows.
TEST_F(BridgeCapture, StartAfterAFailedStartAsksTheServiceAgain) {
  service->set_start_error(ServiceError{"The display is asleep"});
  CaptureContext* ctx = create(SCKIT_KIND_DISPLAY, 1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(sckit_start_capture(ctx));
  service->set_start_error(std::nullopt);
  EXPECT_TRUE(sckit_start_capture(ctx));
  EXPECT_EQ(service->last_stream()->start_count(), 2);
  const std::vector<float> frames = {0.25f, -0.25f};
  service->last_stream()->deliver(ScriptedBuffer::float32(frames, 2, 48000));
  EXPECT_EQ(recorder.audio().size(), 1u);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"The display is asleep"});
  sckit_stop_capture(ctx);
  sckit_destroy_capture(ctx);
}

// A callback that stops or destroys its own capture. Stop and destroy wait until no callback of
// the capture runs, so from inside one they must refuse at once instead of waiting for ever.
struct SelfStopper {
  // What the callback tries on its own capture.
  enum class Action { stop, destroy };
  // Which callback acts: audio acts in on_audio; the other two act in on_error when the message
  // matches trigger_message.
  enum class Trigger { audio, format_error, stream_failure };

  // Set right after creation. It is only used by callbacks, which need a started capture.
  CaptureContext* ctx = nullptr;
  Action action = Action::stop;
  Trigger trigger = Trigger::audio;
  const char* trigger_message = nullptr;  // the error that makes the error callback act
  // Atomic, since it is bumped on the delivering thread and read on the test thread.
  std::atomic<int> audio_calls{0};
  // Guards `errors`, which the delivering thread appends to while the test thread later copies it.
  std::mutex mutex;
  std::vector<testing::ErrorReport> errors;

  // Called from inside a callback, where the bridge must refuse and report rather than wait.
  void act() {
    if (action == Action::stop) {
      sckit_stop_capture(ctx);
    } else {
      sckit_destroy_capture(ctx);
    }
  }
  static void on_audio(void* user_data, const float*, std::uint32_t, std::uint32_t, std::uint32_t) {
    // The user data is the SelfStopper passed at creation.
    auto* self = static_cast<SelfStopper*>(user_data);
    self->audio_calls.fetch_add(1);
    if (self->trigger == Trigger::audio) self->act();
  }
  static void on_error(void* user_data, const char* message) {
    auto* self = static_cast<SelfStopper*>(user_data);
    {
      std::lock_guard lock(self->mutex);
      self->errors.push_back({message, std::this_thread::get_id()});
    }
    // Only the triggering error acts: the refusal is reported through this callback too.
    if (self->trigger != Trigger::audio && std::string(message) == self->trigger_message) {
      self->act();
    }
  }
};

TEST_F(BridgeCapture, StopOrDestroyFromInsideItsOwnCallbackIsRefusedAtOnce) {
  using Action = SelfStopper::Action;
  using Trigger = SelfStopper::Trigger;
  struct Case {
    const char* what;
    Action action;
    Trigger trigger;
    const char* refusal;
  };
  // The two refusal texts each case expects as the last error.
  constexpr char kStopRefused[] = "A capture cannot be stopped from its own callbacks";
  constexpr char kDestroyRefused[] = "A capture cannot be destroyed from its own callbacks";
  const Case cases[] = {
      {"stop in the audio callback", Action::stop, Trigger::audio, kStopRefused},
      {"stop on a format error", Action::stop, Trigger::format_error, kStopRefused},
      {"stop on the stream's failure", Action::stop, Trigger::stream_failure, kStopRefused},
      {"destroy in the audio callback", Action::destroy, Trigger::audio, kDestroyRefused},
      {"destroy on a format error", Action::destroy, Trigger::format_error, kDestroyRefused},
      {"destroy on the stream's failure", Action::destroy, Trigger::stream_failure,
       kDestroyRefused},
  };
  const std::vector<float> frames = {0.25f, -0.25f};
  const ScriptedBuffer audio = ScriptedBuffer::float32(frames, 2, 48000);
  // Eight bytes at 16 bits and two channels make two frames. This is the buffer that provokes
  // "Audio format is not float PCM", the format_error trigger message.
  const ScriptedBuffer sixteen_bit = ScriptedBuffer::raw(
      std::vector<std::byte>(8),
      {.sample_rate = 48000, .format_flags = 0, .bits_per_channel = 16, .channels_per_frame = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SelfStopper user;
    user.action = c.action;
    user.trigger = c.trigger;
    // For the audio trigger this message is never compared, since on_error acts only for the other
    // triggers.
    user.trigger_message =
        c.trigger == Trigger::format_error ? "Audio format is not float PCM" : "Server went away";
    user.ctx =
        sckit_create_target_audio_capture(kDefaultConfig, SCKIT_KIND_DISPLAY, 1,
                                          &SelfStopper::on_audio, &SelfStopper::on_error, &user);
    ASSERT_NE(user.ctx, nullptr);
    const auto stream = service->last_stream();
    ASSERT_TRUE(sckit_start_capture(user.ctx));

    // Delivered on a thread of its own, as the service would; a wait for itself would hang it.
    std::atomic<bool> returned{false};
    // Kept so the refusal can be shown to arrive on the delivering thread, not the test's.
    std::thread::id delivering;
    std::thread thread([&] {
      delivering = std::this_thread::get_id();
      switch (c.trigger) {
        case Trigger::audio:
          stream->deliver(audio);
          break;
        case Trigger::format_error:
          stream->deliver(sixteen_bit);
          break;
        case Trigger::stream_failure:
          stream->fail("Server went away");
          break;
      }
      returned.store(true);
    });
    // Ten seconds is far longer than a refusal needs. Timing out means stop or destroy waited for
    // its own callback.
    if (!wait_until([&] { return returned.load(); }, std::chrono::seconds(10))) {
      thread.detach();  // stuck for good: nothing more can be checked
      FAIL() << "the callback never returned";
    }
    thread.join();

    std::vector<testing::ErrorReport> errors;
    {
      std::lock_guard lock(user.mutex);
      // Copied under the lock, although the delivering thread has already been joined.
      errors = user.errors;
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, c.refusal);
    // The refusal is reported synchronously inside the callback that caused it.
    EXPECT_EQ(errors.back().thread, delivering);
    // Refused: the capture was neither stopped nor released, and it still delivers.
    EXPECT_EQ(stream->stop_count(), 0);
    EXPECT_FALSE(stream->released());
    const int before = user.audio_calls.load();
    // Switched to a trigger whose message never arrives, so neither callback acts on the check
    // delivery below.
    user.trigger = Trigger::format_error;
    user.trigger_message = "";  // nothing acts any more
    stream->deliver(audio);
    // One more audio call proves the refused capture still delivers.
    EXPECT_EQ(user.audio_calls.load(), before + 1);

    // From the caller's thread both work as ever.
    sckit_stop_capture(user.ctx);
    EXPECT_EQ(stream->stop_count(), 1);
    sckit_destroy_capture(user.ctx);
    EXPECT_TRUE(stream->released());
  }
}

// Another capture's callback may stop this one: only a capture's own callbacks are refused.
TEST_F(BridgeCapture, OneCapturesCallbackCanStopAnother) {
  // Its audio callback stops a different capture, passed through user data.
  struct Stopper {
    CaptureContext* other = nullptr;
    static void on_audio(void* user_data, const float*, std::uint32_t, std::uint32_t,
                         std::uint32_t) {
      sckit_stop_capture(static_cast<Stopper*>(user_data)->other);
    }
  } stopper;
  CaptureContext* other = create(SCKIT_KIND_WINDOW, 11);
  ASSERT_NE(other, nullptr);
  const auto other_stream = service->last_stream();
  stopper.other = other;
  // No error callback: any refusal would go unseen here, so stop_count and the recorder are what
  // is checked.
  CaptureContext* ctx = sckit_create_target_audio_capture(kDefaultConfig, SCKIT_KIND_DISPLAY, 1,
                                                          &Stopper::on_audio, nullptr, &stopper);
  ASSERT_NE(ctx, nullptr);
  const auto stream = service->last_stream();
  ASSERT_TRUE(sckit_start_capture(other));
  ASSERT_TRUE(sckit_start_capture(ctx));
  const std::vector<float> frames = {0.25f, -0.25f};
  stream->deliver(ScriptedBuffer::float32(frames, 2, 48000));
  // The other capture really stopped, once, from inside this capture's callback.
  EXPECT_EQ(other_stream->stop_count(), 1);
  // The recorder serves `other`, and it got no refusal or other error.
  EXPECT_TRUE(recorder.errors().empty());
  sckit_stop_capture(ctx);
  sckit_destroy_capture(ctx);
  sckit_destroy_capture(other);
}

TEST_F(BridgeCapture, NullContextIsIgnoredSilently) {
  // Null is refused without calling the service: no query is made, and no error can be routed
  // anywhere.
  EXPECT_FALSE(sckit_start_capture(nullptr));
  sckit_stop_capture(nullptr);
  sckit_destroy_capture(nullptr);
  EXPECT_EQ(service->query_count(), 0);
}

TEST_F(BridgeCapture, UnavailableServiceRefusesBeforeQuerying) {
  // The reason string is reported as given, and creation stops before any content query.
  service->set_unavailable_reason("Screen capture is switched off");
  EXPECT_EQ(create(SCKIT_KIND_DISPLAY, 1), nullptr);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Screen capture is switched off"});
  EXPECT_EQ(service->query_count(), 0);
}

TEST_F(BridgeCapture, CapturesAreIndependent) {
  CallbackRecorder first_user;
  CallbackRecorder second_user;
  CaptureContext* first = sckit_create_target_audio_capture(
      kDefaultConfig, SCKIT_KIND_DISPLAY, 1, &CallbackRecorder::on_audio,
      &CallbackRecorder::on_error, &first_user);
  const auto first_stream = service->last_stream();
  CaptureContext* second = sckit_create_target_audio_capture(
      kDefaultConfig, SCKIT_KIND_WINDOW, 11, &CallbackRecorder::on_audio,
      &CallbackRecorder::on_error, &second_user);
  const auto second_stream = service->last_stream();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(sckit_start_capture(first));
  ASSERT_TRUE(sckit_start_capture(second));

  // Distinct sample values, so each recorder can be shown to hold only its own capture's frames.
  const std::vector<float> one = {1.0f, 1.0f};
  const std::vector<float> two = {2.0f, 2.0f};
  first_stream->deliver(ScriptedBuffer::float32(one, 2, 48000));
  // A different rate, so the second capture's frames can be told apart by rate too.
  second_stream->deliver(ScriptedBuffer::float32(two, 2, 44100));
  sckit_stop_capture(first);
  // Stopping the first capture leaves the second delivering.
  second_stream->deliver(ScriptedBuffer::float32(two, 2, 44100));

  ASSERT_EQ(first_user.audio().size(), 1u);
  EXPECT_EQ(first_user.audio()[0].samples, one);
  // The second capture got both of its deliveries, and each keeps its own 44100 Hz rate.
  ASSERT_EQ(second_user.audio().size(), 2u);
  EXPECT_EQ(second_user.audio()[1].sample_rate, 44100u);
  sckit_stop_capture(second);
  sckit_destroy_capture(first);
  sckit_destroy_capture(second);
}

TEST(BridgeServiceSelection, InstalledServiceReplacesTheDefaultUntilRemoved) {
  auto scripted = std::make_shared<ScriptedService>();
  {
    // ScopedService installs the service for its scope only.
    ScopedService installed(scripted);
    EXPECT_EQ(active_service(), scripted);
  }
  // Once the scope ends, active_service() returns a different non-null service.
  const auto fallback = active_service();
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(fallback, scripted);
}

// The stand-in for systems without screen capture.
TEST(BridgeUnavailableService, ListsNothingAndRefusesEveryCapture) {
  // Listing succeeds but is empty.
  ScopedService installed(make_unavailable_service());
  CallbackRecorder recorder;
  SckitTargetList list{};
  ASSERT_TRUE(sckit_list_targets(&list, &CallbackRecorder::on_error, &recorder));
  EXPECT_EQ(list.count, 0u);
  sckit_free_target_list(list.items, list.count);
  // Every known kind is refused the same way, whatever the id.
  for (const std::uint32_t kind : {SCKIT_KIND_DISPLAY, SCKIT_KIND_WINDOW, SCKIT_KIND_APPLICATION}) {
    EXPECT_EQ(
        sckit_create_target_audio_capture(kDefaultConfig, kind, 1, &CallbackRecorder::on_audio,
                                          &CallbackRecorder::on_error, &recorder),
        nullptr);
  }
  // One identical message per kind: three in all, and the listing added none.
  EXPECT_EQ(recorder.messages(),
            std::vector<std::string>(3, "Screen capture is not available on this system"));
}

}  // namespace
}  // namespace velarion::bridge
