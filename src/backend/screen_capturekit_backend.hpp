#pragma once

#include <audiotap.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/backend.hpp"

namespace velarion::backend {

enum class ScreenCaptureTargetKind : std::uint8_t { Display, Window, App };

// One capture target as the latest listing gave it.
struct ScreenCaptureTarget {
  std::string name;
  std::uint64_t id = 0;
  ScreenCaptureTargetKind kind = ScreenCaptureTargetKind::Display;
};

// The bridge's kind code for a kind (0 display, 1 window, 2 application).
std::uint32_t kind_code(ScreenCaptureTargetKind kind);
// Kind codes other than 0, 1 and 2 give none.
std::optional<ScreenCaptureTargetKind> parse_kind(std::uint32_t code);
// "sckit:<display|window|app>:<id>".
std::string target_to_device_id(const ScreenCaptureTarget& target);
// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The listing's records as capture sources, remembering each target under its device id.
// Records of an unknown kind are left out.
std::vector<AudioDeviceInfo> targets_to_devices(
    std::span<const SckitTarget> records, std::map<std::string, ScreenCaptureTarget>& targets);

// The newest message the bridge reported, shared with the callbacks.
struct LastErrorCell {
  std::mutex mutex;
  std::optional<std::string> message;
};

// Everything the audio callback touches while a stream runs.
struct CallbackState {
  std::shared_ptr<std::atomic<std::uint32_t>> peak_milli;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_samples;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint64_t>> clipped_samples;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_frames;
  std::shared_ptr<std::atomic<std::uint64_t>> gaps;
  // The cause, once the capture ended on its own.
  std::shared_ptr<ReportCell> stream_fault;
  // Other messages while the capture runs (a format the program cannot take, say): the first is
  // what the next stop_stream returns.
  ReportCell warning;
  // Deliveries may overlap on several threads; the ring has one producer.
  std::mutex producer_mutex;
  SampleProducer producer;
  // A display's audio comes without a break, so missing time is a gap; an application or a
  // window delivers only while it plays. Under the producer lock.
  bool detect_gaps = false;
  GapDetector gap_detector;
  // Channel count of the file; blocks of another count are converted to it.
  std::uint32_t channels = 2;
};

// The record whose address the bridge hands back to both callbacks.
struct ScreenCaptureKitBackendShimUserData {
  CallbackState* callback_state = nullptr;
  std::shared_ptr<LastErrorCell> last_error;
  // The capture, and whether it runs: from then on messages come on delivery threads and are
  // only recorded (no allocation, no lock there).
  std::atomic<CaptureContext*> capture{nullptr};
  std::atomic<bool> streaming{false};
};

// C callbacks given to the bridge; neither lets a failure into the library.
extern "C" void sckit_audio_cb(void* user_data, const float* samples, std::uint32_t frames,
                               std::uint32_t channels, std::uint32_t sample_rate);
extern "C" void sckit_error_cb(void* user_data, const char* message);

// Records the audio of a display, window or application through libaudiotap.
class ScreenCaptureKitBackend final : public AudioBackend {
 public:
  ScreenCaptureKitBackend();
  ~ScreenCaptureKitBackend() override;
  ScreenCaptureKitBackend(const ScreenCaptureKitBackend&) = delete;
  ScreenCaptureKitBackend& operator=(const ScreenCaptureKitBackend&) = delete;

  std::string_view backend_name() const override { return kScreenCaptureLabel; }
  std::expected<std::vector<AudioDeviceInfo>, std::string> enumerate_input_devices() override;
  std::expected<void, std::string> start_stream(StreamSettings settings, SampleProducer producer,
                                                AudioStats stats) override;
  std::expected<void, std::string> stop_stream() override;

  std::optional<std::string> take_last_error();
  void clear_last_error();
  bool is_running() const { return running_; }

 private:
  CaptureContext* capture_ = nullptr;
  std::shared_ptr<LastErrorCell> last_error_;
  std::unique_ptr<CallbackState> callback_state_;
  std::unique_ptr<ScreenCaptureKitBackendShimUserData> shim_user_data_;
  std::map<std::string, ScreenCaptureTarget> targets_by_device_id_;
  bool running_ = false;
};

}  // namespace velarion::backend
