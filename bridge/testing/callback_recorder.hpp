// Callbacks for tests of the C interface: they record what the library hands over.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiotap.h"

namespace velarion::bridge::testing {

struct AudioCall {
  std::vector<float> samples;  // frames x channels, copied during the call
  const float* pointer = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::thread::id thread;
};

struct ErrorReport {
  std::string message;
  std::thread::id thread;
};

// Pass a pointer to it as user data together with on_audio and on_error.
class CallbackRecorder {
 public:
  static void on_audio(void* user_data, const float* samples, std::uint32_t frames,
                       std::uint32_t channels, std::uint32_t sample_rate) {
    auto* self = static_cast<CallbackRecorder*>(user_data);
    AudioCall call{{samples, samples + static_cast<std::size_t>(frames) * channels},
                   samples,
                   frames,
                   channels,
                   sample_rate,
                   std::this_thread::get_id()};
    std::lock_guard lock(self->mutex_);
    self->audio_.push_back(std::move(call));
  }

  static void on_error(void* user_data, const char* message) {
    auto* self = static_cast<CallbackRecorder*>(user_data);
    std::lock_guard lock(self->mutex_);
    self->errors_.push_back({message, std::this_thread::get_id()});
  }

  std::vector<AudioCall> audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
  }
  std::vector<ErrorReport> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& report : errors_) texts.push_back(report.message);
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AudioCall> audio_;
  std::vector<ErrorReport> errors_;
};

// Polls `condition` until it holds or `limit` passes; returns whether it held. For waiting on
// other threads' progress, never for measuring speed.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace velarion::bridge::testing
