// Helpers for the end-to-end tests of the capture library on Linux: listings, a recording
// capture, and tone-playing helper processes (optionally owning an X window).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audiotap.h"
#include "child_process.hpp"

namespace velarion::testing {

struct ListedTarget {
  std::uint64_t id = 0;
  std::uint32_t kind = 0;
  std::string name;
};

// One sckit_list_targets call: the records, or the reported error text.
std::expected<std::vector<ListedTarget>, std::string> list_capture_targets();

// Lists until a target of that kind and exact name shows up (nullopt when the time is up).
std::optional<ListedTarget> wait_for_capture_target(std::uint32_t kind, const std::string& name,
                                                    std::chrono::milliseconds timeout);

// A capture created through the C interface that keeps everything it is given.
class RecordedCapture {
 public:
  RecordedCapture() = default;
  ~RecordedCapture();
  RecordedCapture(const RecordedCapture&) = delete;
  RecordedCapture& operator=(const RecordedCapture&) = delete;

  // sckit_create_target_audio_capture; false when it returned null.
  bool create(std::uint32_t kind, std::uint64_t id, std::uint32_t sample_rate,
              std::uint32_t channels);
  bool start();
  void stop();
  void destroy();

  // Waits until at least `frames` frames arrived; false when the time is up.
  bool wait_for_frames(std::size_t frames, std::chrono::milliseconds timeout);
  bool wait_for_error(std::chrono::milliseconds timeout);

  std::vector<float> samples() const;  // everything delivered, interleaved
  std::size_t frames() const;
  std::vector<std::string> errors() const;
  // Channel counts and rates the callback was called with.
  std::set<std::uint32_t> channel_counts() const;
  std::set<std::uint32_t> sample_rates() const;
  std::set<std::thread::id> callback_threads() const;
  // Drops what has been delivered so far.
  void clear();

 private:
  static void on_audio(void* user_data, const float* samples, std::uint32_t frames,
                       std::uint32_t channels, std::uint32_t sample_rate);
  static void on_error(void* user_data, const char* message);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> samples_;
  std::size_t frames_ = 0;
  std::vector<std::string> errors_;
  std::set<std::uint32_t> channel_counts_;
  std::set<std::uint32_t> sample_rates_;
  std::set<std::thread::id> threads_;
  CaptureContext* context_ = nullptr;
};

// A process that plays sine tones through its own PulseAudio client (a stream per frequency, all
// at once), under an application name; optionally it first opens an X window with the given
// title that names it (_NET_WM_PID) as owner, and optionally it waits until a file exists before
// it opens its playback streams (it is a client of the server already while it waits).
struct ToneProcessOptions {
  std::string application_name;
  std::vector<double> frequencies;
  double seconds = 20.0;
  double amplitude = 0.3;
  std::optional<std::string> window_title;
  std::optional<std::string> start_file;
};

std::unique_ptr<ChildProcess> start_tone_process(const ToneProcessOptions& options,
                                                 const std::string& working_dir);

// Runs the tone process when this program was started as one (never returns then); to be called
// from a static initialiser of the test program that uses start_tone_process.
bool run_tone_process_if_requested();

// Sets an environment variable for its lifetime, then restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velarion::testing
