// The seam between the portable core of libaudiotap and the platform's screen-capture service.
//
// The core owns every rule of the C interface (names, records, messages, buffer checks, frame
// counts); a service only answers questions about the system and moves objects around. A service
// never throws: failures come back as ServiceError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velarion::bridge {

// Set through sckit_set_hide_own_program; read by the services as they list.
void set_hide_own_program(bool hide);
bool hide_own_program();

// An error object handed back by the service. Its description can be missing, just as a platform
// error may carry no localized text.
struct ServiceError {
  std::optional<std::string> description;
};

struct DisplayInfo {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ApplicationInfo {
  std::int32_t process_id = 0;
  std::optional<std::string> name;
};

struct WindowOwner {
  std::optional<std::string> name;
};

struct WindowInfo {
  std::uint32_t window_id = 0;
  std::optional<std::string> title;
  std::optional<WindowOwner> owner;  // absent: the window has no owning application
};

// What the service offers for capture, each list in the service's own order. `native` holds the
// service's objects behind the lists (same order), so that filters can be built from indices.
struct ShareableContent {
  std::vector<DisplayInfo> displays;
  std::vector<ApplicationInfo> applications;
  std::vector<WindowInfo> windows;
  std::shared_ptr<const void> native;
};

// Content, an error, both, or neither: the core decides what each combination means.
struct ContentQueryResult {
  std::optional<ShareableContent> content;
  std::optional<ServiceError> error;
};

// A service-specific description of what a stream captures.
class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
};

struct StreamConfig {
  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  std::uint32_t sample_rate = 0;    // already the effective rate (never 0)
  std::uint32_t channel_count = 0;  // already the effective count (never 0)
};

enum class OutputType { screen, audio, other };

// Bits of StreamDescription::format_flags the core looks at.
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct StreamDescription {
  double sample_rate = 0.0;
  std::uint32_t format_flags = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t channels_per_frame = 0;
};

// The bytes of one delivered buffer. They may lie in several runs; a non-interleaved block holds
// one channel plane after the other.
class DataBlock {
 public:
  virtual ~DataBlock() = default;
  virtual std::size_t total_length() const noexcept = 0;
  // The contiguous run of bytes that starts at `offset` (to the end of its piece), or nullopt
  // when the block cannot hand it out.
  virtual std::optional<std::span<const std::byte>> run_at(std::size_t offset) const noexcept = 0;
};

// One delivered sample buffer, as views valid only during the delivery call.
struct AudioBuffer {
  bool valid = false;
  const StreamDescription* description = nullptr;  // null: no stream description
  const DataBlock* data = nullptr;                 // null: no data block
  // A non-interleaved buffer as the service lays it out: one run of samples per channel, each with
  // its own length, in channel order. Empty when the service has only the data block, whose planes
  // are then taken to lie one after the other in equal parts.
  std::span<const std::span<const std::byte>> channel_planes;
};

// Receives a stream's deliveries; implemented by the core. Calls may come on any thread and may
// overlap. `buffer` is null when the service delivered no buffer object at all.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void on_output(OutputType type, const AudioBuffer* buffer) noexcept = 0;
  // A running stream failed on its own (its server went away, say); deliveries have ended.
  // Same threads as on_output. Services that never fail this way need not call it.
  virtual void on_error(const std::optional<std::string>& message) noexcept { (void)message; }
};

// A created stream. Destroying it releases the service's objects; the service may still call the
// output afterwards for deliveries already under way, which is why it holds the output shared.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Both block until the service has answered; nullopt means success.
  virtual std::optional<ServiceError> start() = 0;
  virtual std::optional<ServiceError> stop() = 0;
};

// Success when `stream` is set and `error` is not.
struct StreamCreation {
  std::unique_ptr<CaptureStream> stream;
  std::optional<ServiceError> error;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // Set when this system cannot capture at all: the core refuses every capture with this text.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }

  // A fresh, blocking query of what can be captured.
  virtual ContentQueryResult query_content() = 0;

  // Whether a filter for one window on its own can be built (else the core falls back to a
  // display filter that excludes every other window).
  virtual bool supports_desktop_independent_window_filter() const = 0;
  // Whether a filter for one application on a display can be built.
  virtual bool supports_application_filter() const = 0;

  // Indices refer to the lists of `content`, which came from this service's query_content().
  virtual std::unique_ptr<ContentFilter> make_display_filter(
      const ShareableContent& content, std::size_t display_index,
      std::span<const std::size_t> excluded_window_indices) = 0;
  virtual std::unique_ptr<ContentFilter> make_window_filter(const ShareableContent& content,
                                                            std::size_t window_index) = 0;
  virtual std::unique_ptr<ContentFilter> make_application_filter(const ShareableContent& content,
                                                                 std::size_t display_index,
                                                                 std::size_t application_index) = 0;

  // Creates a stream, configured and with its audio output attached to `output`, not running.
  virtual StreamCreation create_stream(const ContentFilter& filter, const StreamConfig& config,
                                       std::shared_ptr<StreamOutput> output) = 0;
};

// The service of this platform (see default_service.cpp).
std::shared_ptr<CaptureService> make_default_service();

// The service the exported functions use: the one installed by install_service, else the
// platform default.
std::shared_ptr<CaptureService> active_service();

// Replaces the service the exported functions use (null restores the platform default) and
// returns the previous replacement. Not exported from the shared library: tests link the core's
// objects directly.
std::shared_ptr<CaptureService> install_service(std::shared_ptr<CaptureService> service);

// A service for systems without screen capture: it offers no content and refuses captures.
std::shared_ptr<CaptureService> make_unavailable_service();

}  // namespace velarion::bridge
