// A capture service driven by tests: scripted content, failures and deliveries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_service.hpp"

namespace velarion::bridge::testing {

// What a filter built by the scripted service captures.
struct FilterRecord {
  enum class Kind { display, window, application };
  Kind kind = Kind::display;
  std::uint32_t display_id = 0;                    // display and application filters
  std::uint32_t window_id = 0;                     // window filter
  std::int32_t process_id = 0;                     // application filter
  std::vector<std::uint32_t> excluded_window_ids;  // display filter
  bool operator==(const FilterRecord&) const = default;
};

// One delivery, in any shape a service may hand over.
struct ScriptedBuffer {
  OutputType type = OutputType::audio;
  bool present = true;  // false: no buffer object at all
  bool valid = true;
  std::optional<StreamDescription> description;
  bool has_data_block = true;
  bool data_pointer_available = true;  // false: the block gives out no pointer
  std::vector<std::vector<std::byte>> pieces;
  // Handed over as the buffer's channel planes when not empty (at most kMaxChannelPlanes).
  std::vector<std::vector<std::byte>> channel_planes;
  static constexpr std::size_t kMaxChannelPlanes = 16;

  // Interleaved 32-bit float frames in one piece.
  static ScriptedBuffer float32(std::span<const float> samples, std::uint32_t channels,
                                double sample_rate);
  // Non-interleaved 32-bit float: one plane per channel, one after the other, in one piece.
  static ScriptedBuffer float32_planar(const std::vector<std::vector<float>>& planes,
                                       double sample_rate);
  // Non-interleaved 32-bit float as a service lays it out channel by channel: one plane per
  // channel, each with its own length; the data block holds them back to back.
  static ScriptedBuffer float32_channel_planes(const std::vector<std::vector<float>>& planes,
                                               double sample_rate);
  // Arbitrary bytes under an arbitrary description.
  static ScriptedBuffer raw(std::vector<std::byte> bytes, StreamDescription description);

  // The same bytes cut into pieces of the given sizes; the last piece takes what is left.
  ScriptedBuffer split(std::span<const std::size_t> piece_sizes) const;
  std::vector<std::byte> bytes() const;
};

struct ScriptState;

// A stream the service created, as the test sees it. It lives on after the library has released
// the stream, and can still deliver then, as a service's late deliveries would.
class ScriptedStream {
 public:
  ScriptedStream(FilterRecord filter, StreamConfig config, std::shared_ptr<StreamOutput> output)
      : filter_(std::move(filter)), config_(config), output_(std::move(output)) {}

  const FilterRecord& filter() const { return filter_; }
  const StreamConfig& config() const { return config_; }
  int start_count() const { return starts_.load(); }
  int stop_count() const { return stops_.load(); }
  bool released() const { return released_.load(); }

  // Hands the buffer to the stream's output on the calling thread; allocates nothing.
  void deliver(const ScriptedBuffer& buffer) const;
  // Tells the stream's output, on the calling thread, that the running stream failed on its own.
  void fail(const std::optional<std::string>& message) const;

 private:
  friend class ScriptedCaptureStream;
  const FilterRecord filter_;
  const StreamConfig config_;
  const std::shared_ptr<StreamOutput> output_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> released_{false};
};

class ScriptedService final : public CaptureService {
 public:
  ScriptedService();

  // What the next queries answer: the content alone, or any combination of content and error.
  void set_content(ShareableContent content);
  void set_query_result(ContentQueryResult result);
  void set_desktop_independent_window_filter(bool supported);
  void set_application_filter(bool supported);
  void set_unavailable_reason(std::optional<std::string> reason);
  // How stream creation ends: with or without a stream, with or without an error object.
  void set_stream_creation(bool makes_stream, std::optional<ServiceError> error);
  void set_start_error(std::optional<ServiceError> error);
  void set_stop_error(std::optional<ServiceError> error);

  int query_count() const;
  std::vector<FilterRecord> filters() const;                     // every filter built, in order
  std::vector<std::shared_ptr<ScriptedStream>> streams() const;  // every stream created
  std::shared_ptr<ScriptedStream> last_stream() const;

  std::optional<std::string> unavailable_reason() const override;
  ContentQueryResult query_content() override;
  bool supports_desktop_independent_window_filter() const override;
  bool supports_application_filter() const override;
  std::unique_ptr<ContentFilter> make_display_filter(
      const ShareableContent& content, std::size_t display_index,
      std::span<const std::size_t> excluded_window_indices) override;
  std::unique_ptr<ContentFilter> make_window_filter(const ShareableContent& content,
                                                    std::size_t window_index) override;
  std::unique_ptr<ContentFilter> make_application_filter(const ShareableContent& content,
                                                         std::size_t display_index,
                                                         std::size_t application_index) override;
  StreamCreation create_stream(const ContentFilter& filter, const StreamConfig& config,
                               std::shared_ptr<StreamOutput> output) override;

 private:
  std::unique_ptr<ContentFilter> record(FilterRecord filter);
  std::shared_ptr<ScriptState> state_;
};

// Installs a service into the library for the lifetime of the guard, then restores the default.
class ScopedService {
 public:
  explicit ScopedService(std::shared_ptr<CaptureService> service);
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  ~ScopedService();
};

}  // namespace velarion::bridge::testing
