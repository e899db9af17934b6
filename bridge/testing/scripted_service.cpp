/*
 * Implements a capture service whose every answer comes from a ScriptState that the service and
 * all its stream handles share under one mutex. The setters write that state, and the overrides
 * read it while counting queries and logging each filter and stream they build. Each filter is a
 * ScriptedFilter carrying a FilterRecord, which create_stream copies into a ScriptedStream that
 * the state keeps alive. The ScriptedCaptureStream handed to the library counts starts and stops,
 * and marks the stream released when destroyed. ScriptedBuffer builders lay samples out as byte
 * pieces, which deliver wraps in a PiecesBlock and an AudioBuffer view that is valid only during
 * the output call.
 */
#include "scripted_service.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velarion::bridge::testing {

// Shared by the service and every capture stream handle it creates, so start and stop errors
// scripted later also apply to streams already made.
struct ScriptState {
  mutable std::mutex mutex;
  // By default a query answers with empty content and no error, and both filter kinds are
  // supported.
  ContentQueryResult query{.content = ShareableContent{}, .error = std::nullopt};
  bool desktop_independent_window = true;
  bool application_filter = true;
  std::optional<std::string> unavailable;
  bool creation_makes_stream = true;
  std::optional<ServiceError> creation_error;
  std::optional<ServiceError> start_error;
  std::optional<ServiceError> stop_error;
  // Incremented on each query_content call and read by query_count.
  int queries = 0;
  std::vector<FilterRecord> filters;
  // Holds every stream created, so a test can still deliver through it after the library has
  // released its handle.
  std::vector<std::shared_ptr<ScriptedStream>> streams;
};

namespace {

// Carries the record, so create_stream can copy it into the stream it makes.
class ScriptedFilter final : public ContentFilter {
 public:
  explicit ScriptedFilter(FilterRecord record) : record(std::move(record)) {}
  FilterRecord record;
};

// The pieces of a scripted buffer seen as one data block.
class PiecesBlock final : public DataBlock {
 public:
  // Keeps a span over the buffer's pieces, not a copy, so the block must not outlive the
  // ScriptedBuffer it was built from.
  PiecesBlock(std::span<const std::vector<std::byte>> pieces, bool pointer_available)
      : pieces_(pieces), pointer_available_(pointer_available) {}

  std::size_t total_length() const noexcept override {
    std::size_t total = 0;
    for (const auto& piece : pieces_) total += piece.size();
    return total;
  }

  // Returns the contiguous run from offset to the end of the piece containing it. Example: with
  // pieces of 4 and 6 bytes, offset 5 falls in the second piece (start 4), giving its last 5
  // bytes. Empty pieces are skipped, and an offset at or past the total gives nullopt.
  std::optional<std::span<const std::byte>> run_at(std::size_t offset) const noexcept override {
    if (!pointer_available_) return std::nullopt;
    std::size_t start = 0;
    for (const auto& piece : pieces_) {
      if (offset < start + piece.size()) {
        return std::span<const std::byte>(piece).subspan(offset - start);
      }
      start += piece.size();
    }
    return std::nullopt;
  }

 private:
  std::span<const std::vector<std::byte>> pieces_;
  bool pointer_available_;
};

// Copies the floats' raw in-memory bytes, 4 per sample. The memcpy is skipped for an empty span,
// whose data pointer may be null.
std::vector<std::byte> to_bytes(std::span<const float> samples) {
  std::vector<std::byte> bytes(samples.size_bytes());
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

}  // namespace

// The library's handle on a scripted stream.
class ScriptedCaptureStream final : public CaptureStream {
 public:
  ScriptedCaptureStream(std::shared_ptr<ScriptState> state, std::shared_ptr<ScriptedStream> stream)
      : state_(std::move(state)), stream_(std::move(stream)) {}
  // Only the library's handle goes away here; the ScriptedStream lives on in the shared state and
  // is merely marked released.
  ~ScriptedCaptureStream() override { stream_->released_.store(true); }

  // Counts the call before locking, then returns whichever start error is scripted at the time of
  // the call.
  std::optional<ServiceError> start() override {
    stream_->starts_.fetch_add(1);
    std::lock_guard lock(state_->mutex);
    return state_->start_error;
  }
  std::optional<ServiceError> stop() override {
    stream_->stops_.fetch_add(1);
    std::lock_guard lock(state_->mutex);
    return state_->stop_error;
  }

 private:
  std::shared_ptr<ScriptState> state_;
  std::shared_ptr<ScriptedStream> stream_;
};

// One interleaved piece; the frame count is implied by the sample count divided by channels.
ScriptedBuffer ScriptedBuffer::float32(std::span<const float> samples, std::uint32_t channels,
                                       double sample_rate) {
  ScriptedBuffer buffer;
  buffer.description = StreamDescription{.sample_rate = sample_rate,
                                         .format_flags = kFormatFlagIsFloat,
                                         .bits_per_channel = 32,
                                         .channels_per_frame = channels};
  buffer.pieces.push_back(to_bytes(samples));
  return buffer;
}

// Example: planes {1,2} and {3,4} give the bytes of 1,2,3,4 as one piece, 2 channels, with the
// non-interleaved flag added to the float description.
ScriptedBuffer ScriptedBuffer::float32_planar(const std::vector<std::vector<float>>& planes,
                                              double sample_rate) {
  std::vector<float> joined;
  for (const auto& plane : planes) joined.insert(joined.end(), plane.begin(), plane.end());
  ScriptedBuffer buffer = float32(joined, static_cast<std::uint32_t>(planes.size()), sample_rate);
  buffer.description->format_flags |= kFormatFlagIsNonInterleaved;
  return buffer;
}

// Same data block as float32_planar, plus each plane's own bytes as a separate channel plane.
ScriptedBuffer ScriptedBuffer::float32_channel_planes(const std::vector<std::vector<float>>& planes,
                                                      double sample_rate) {
  ScriptedBuffer buffer = float32_planar(planes, sample_rate);
  for (const auto& plane : planes) buffer.channel_planes.push_back(to_bytes(plane));
  return buffer;
}

// No check that the byte count fits the description, so malformed deliveries can be scripted.
ScriptedBuffer ScriptedBuffer::raw(std::vector<std::byte> bytes, StreamDescription description) {
  ScriptedBuffer buffer;
  buffer.description = description;
  buffer.pieces.push_back(std::move(bytes));
  return buffer;
}

std::vector<std::byte> ScriptedBuffer::bytes() const {
  std::vector<std::byte> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// Example: 10 bytes with sizes {3,4} give pieces of 3, 4 and 3; sizes {8,8} give 8, 2 and an empty
// final piece. The copy keeps description, flags and channel planes.
ScriptedBuffer ScriptedBuffer::split(std::span<const std::size_t> piece_sizes) const {
  const std::vector<std::byte> all = bytes();
  ScriptedBuffer result = *this;
  result.pieces.clear();
  std::size_t offset = 0;
  for (const std::size_t size : piece_sizes) {
    // Clamped, so offset never passes the end and any piece after the data runs out is empty.
    const std::size_t length = std::min(size, all.size() - offset);
    result.pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(offset),
                               all.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  result.pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end());
  return result;
}

// The block, plane array and view all live on this stack frame, so the output must not keep any
// pointer from the view after on_output returns.
void ScriptedStream::deliver(const ScriptedBuffer& buffer) const {
  // A missing buffer object is delivered as a null pointer, with the type still passed.
  if (!buffer.present) {
    output_->on_output(buffer.type, nullptr);
    return;
  }
  const PiecesBlock block(buffer.pieces, buffer.data_pointer_available);
  std::array<std::span<const std::byte>, ScriptedBuffer::kMaxChannelPlanes> planes{};
  // Channel planes beyond kMaxChannelPlanes are dropped, since the array has a fixed size.
  const std::size_t plane_count =
      std::min(buffer.channel_planes.size(), ScriptedBuffer::kMaxChannelPlanes);
  for (std::size_t i = 0; i < plane_count; ++i) planes[i] = buffer.channel_planes[i];
  AudioBuffer view;
  view.valid = buffer.valid;
  // Null when no description was scripted; the data block is likewise null when has_data_block is
  // false.
  view.description = buffer.description ? &*buffer.description : nullptr;
  view.data = buffer.has_data_block ? &block : nullptr;
  view.channel_planes = std::span<const std::span<const std::byte>>(planes.data(), plane_count);
  output_->on_output(buffer.type, &view);
}

// The message may be nullopt, and is forwarded as it is.
void ScriptedStream::fail(const std::optional<std::string>& message) const {
  output_->on_error(message);
}

ScriptedService::ScriptedService() : state_(std::make_shared<ScriptState>()) {}

void ScriptedService::set_content(ShareableContent content) {
  set_query_result({.content = std::move(content), .error = std::nullopt});
}

void ScriptedService::set_query_result(ContentQueryResult result) {
  std::lock_guard lock(state_->mutex);
  state_->query = std::move(result);
}

void ScriptedService::set_desktop_independent_window_filter(bool supported) {
  std::lock_guard lock(state_->mutex);
  state_->desktop_independent_window = supported;
}

void ScriptedService::set_application_filter(bool supported) {
  std::lock_guard lock(state_->mutex);
  state_->application_filter = supported;
}

void ScriptedService::set_unavailable_reason(std::optional<std::string> reason) {
  std::lock_guard lock(state_->mutex);
  state_->unavailable = std::move(reason);
}

void ScriptedService::set_stream_creation(bool makes_stream, std::optional<ServiceError> error) {
  std::lock_guard lock(state_->mutex);
  state_->creation_makes_stream = makes_stream;
  state_->creation_error = std::move(error);
}

void ScriptedService::set_start_error(std::optional<ServiceError> error) {
  std::lock_guard lock(state_->mutex);
  state_->start_error = std::move(error);
}

void ScriptedService::set_stop_error(std::optional<ServiceError> error) {
  std::lock_guard lock(state_->mutex);
  state_->stop_error = std::move(error);
}

int ScriptedService::query_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

std::vector<FilterRecord> ScriptedService::filters() const {
  std::lock_guard lock(state_->mutex);
  return state_->filters;
}

std::vector<std::shared_ptr<ScriptedStream>> ScriptedService::streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

std::shared_ptr<ScriptedStream> ScriptedService::last_stream() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams.empty() ? nullptr : state_->streams.back();
}

std::optional<std::string> ScriptedService::unavailable_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->unavailable;
}

ContentQueryResult ScriptedService::query_content() {
  std::lock_guard lock(state_->mutex);
  ++state_->queries;
  return state_->query;
}

bool ScriptedService::supports_desktop_independent_window_filter() const {
  std::lock_guard lock(state_->mutex);
  return state_->desktop_independent_window;
}

bool ScriptedService::supports_application_filter() const {
  std::lock_guard lock(state_->mutex);
  return state_->application_filter;
}

// Logs a copy first, then moves the original into the filter the library receives.
std::unique_ptr<ContentFilter> ScriptedService::record(FilterRecord filter) {
  std::lock_guard lock(state_->mutex);
  state_->filters.push_back(filter);
  return std::make_unique<ScriptedFilter>(std::move(filter));
}

// Indices are turned into ids through at(), so an index out of range throws std::out_of_range;
// excluded windows keep the order they were given in.
std::unique_ptr<ContentFilter> ScriptedService::make_display_filter(
    const ShareableContent& content, std::size_t display_index,
    std::span<const std::size_t> excluded_window_indices) {
  FilterRecord filter;
  filter.kind = FilterRecord::Kind::display;
  filter.display_id = content.displays.at(display_index).display_id;
  for (const std::size_t index : excluded_window_indices) {
    filter.excluded_window_ids.push_back(content.windows.at(index).window_id);
  }
  return record(std::move(filter));
}

std::unique_ptr<ContentFilter> ScriptedService::make_window_filter(const ShareableContent& content,
                                                                   std::size_t window_index) {
  FilterRecord filter;
  filter.kind = FilterRecord::Kind::window;
  filter.window_id = content.windows.at(window_index).window_id;
  return record(std::move(filter));
}

std::unique_ptr<ContentFilter> ScriptedService::make_application_filter(
    const ShareableContent& content, std::size_t display_index, std::size_t application_index) {
  FilterRecord filter;
  filter.kind = FilterRecord::Kind::application;
  filter.display_id = content.displays.at(display_index).display_id;
  filter.process_id = content.applications.at(application_index).process_id;
  return record(std::move(filter));
}

// The reference dynamic_cast throws std::bad_cast for a filter not built by this service.
StreamCreation ScriptedService::create_stream(const ContentFilter& filter,
                                              const StreamConfig& config,
                                              std::shared_ptr<StreamOutput> output) {
  const auto& scripted = dynamic_cast<const ScriptedFilter&>(filter);
  auto stream = std::make_shared<ScriptedStream>(scripted.record, config, std::move(output));
  std::lock_guard lock(state_->mutex);
  // A stream attached before a failure still counts as created: its output may outlive it.
  state_->streams.push_back(stream);
  StreamCreation creation;
  // With creation_makes_stream false, no handle is returned; the error may still be present or
  // absent, giving all four combinations.
  if (state_->creation_makes_stream) {
    creation.stream = std::make_unique<ScriptedCaptureStream>(state_, stream);
  }
  creation.error = state_->creation_error;
  return creation;
}

// Discards the previously installed service that install_service returns; the destructor installs
// null, which sends active_service back to the default. Copying is deleted, so exactly one
// uninstall happens per install.
ScopedService::ScopedService(std::shared_ptr<CaptureService> service) {
  install_service(std::move(service));
}

ScopedService::~ScopedService() {
  install_service(nullptr);
}

}  // namespace velarion::bridge::testing
