// The service of a system without screen capture: an empty listing, and every capture refused.
#include "capture_service.hpp"

namespace velarion::bridge {
namespace {

// Answers as a system that cannot capture: a fixed reason, no targets, no filters and no streams.
class UnavailableService final : public CaptureService {
 public:
  std::optional<std::string> unavailable_reason() const override {
    return "Screen capture is not available on this system";
  }
  ContentQueryResult query_content() override {
    // Content is present but empty, with no error, so list_targets succeeds with zero targets
    // instead of reporting a failure.
    return {.content = ShareableContent{}, .error = std::nullopt};
  }
  // Both filter kinds are reported as unsupported.
  bool supports_desktop_independent_window_filter() const override { return false; }
  bool supports_application_filter() const override { return false; }
  // Every filter request yields null, whatever the indices passed.
  std::unique_ptr<ContentFilter> make_display_filter(const ShareableContent&, std::size_t,
                                                     std::span<const std::size_t>) override {
    return nullptr;
  }
  std::unique_ptr<ContentFilter> make_window_filter(const ShareableContent&, std::size_t) override {
    return nullptr;
  }
  std::unique_ptr<ContentFilter> make_application_filter(const ShareableContent&, std::size_t,
                                                         std::size_t) override {
    return nullptr;
  }
  // Returns no stream, with an error carrying the same text as unavailable_reason.
  StreamCreation create_stream(const ContentFilter&, const StreamConfig&,
                               std::shared_ptr<StreamOutput>) override {
    return {.stream = nullptr,
            .error = ServiceError{"Screen capture is not available on this system"}};
  }
};

}  // namespace

std::shared_ptr<CaptureService> make_unavailable_service() {
  return std::make_shared<UnavailableService>();
}

}  // namespace velarion::bridge
