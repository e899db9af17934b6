// Audio capture through the PulseAudio server: the system mix (the default output's monitor) or
// the playback streams of one process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "capture_service.hpp"

namespace velarion::bridge {

struct PulseCaptureTarget {
  enum class Kind { system_mix, process };
  Kind kind = Kind::system_mix;
  pid_t process_id = 0;  // Kind::process
  // Kind::process: the streams of the process's descendants too (children, their children...),
  // as the process tree stands when each stream appears.
  bool with_descendants = false;
};

// What a filter of the Linux service captures; `target` is missing when nothing can be captured
// for the chosen content, and `missing_reason` says why.
class PulseContentFilter final : public ContentFilter {
 public:
  explicit PulseContentFilter(PulseCaptureTarget target) : target(target) {}
  explicit PulseContentFilter(std::string reason) : missing_reason(std::move(reason)) {}
  std::optional<PulseCaptureTarget> target;
  std::string missing_reason;
};

// Null `error` text when the format is one the server can record.
std::optional<std::string> pulse_format_problem(const StreamConfig& config);

// A stream that connects to the server when started and lets go of it when stopped.
std::unique_ptr<CaptureStream> make_pulse_capture_stream(PulseCaptureTarget target,
                                                         const StreamConfig& config,
                                                         std::shared_ptr<StreamOutput> output);

}  // namespace velarion::bridge
