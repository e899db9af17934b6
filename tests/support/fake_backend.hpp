#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace velarion::testing {

// What a FakeBackend lists and how it answers; shared so a test can change it between
// the backends a RecorderApp creates and see what they were asked.
struct FakeBackendScript {
  std::mutex mutex;
  std::vector<backend::AudioDeviceInfo> devices;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  // Runs inside stop_stream while the stream's producer is still there, as a real stream's
  // last callbacks may run while it is being stopped.
  std::function<void(backend::SampleProducer&)> on_stop;
  // What the next devices_changed() answers (it then goes back to false).
  bool devices_changed = false;

  // Filled in by the fakes.
  std::vector<backend::StreamSettings> started;  // every start_stream request
  int stop_calls = 0;
  int backends_created = 0;
  std::optional<backend::SampleProducer> producer;  // of the running stream
  std::optional<backend::AudioStats> stats;         // of the running stream

  // Pushes samples into the running stream's ring as a capture callback would.
  // Returns how many were refused (ring full or no stream).
  std::size_t push(const std::vector<float>& samples);
};

class FakeBackend final : public backend::AudioBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendScript> script, std::string_view name)
      : script_(std::move(script)), name_(name) {}
  std::string_view backend_name() const override { return name_; }
  std::expected<std::vector<backend::AudioDeviceInfo>, std::string> enumerate_input_devices()
      override;
  std::expected<void, std::string> start_stream(backend::StreamSettings settings,
                                                backend::SampleProducer producer,
                                                backend::AudioStats stats) override;
  std::expected<void, std::string> stop_stream() override;
  bool devices_changed() override;

 private:
  std::shared_ptr<FakeBackendScript> script_;
  std::string_view name_;
};

// What RecorderApp is given to make its backends: FakeBackends over `script`, each counted in
// its backends_created.
std::function<std::unique_ptr<backend::AudioBackend>(backend::BackendChoice)> fake_backend_factory(
    std::shared_ptr<FakeBackendScript> script);

// A device as a backend would list it.
backend::AudioDeviceInfo fake_device(std::string id, std::string name,
                                     std::vector<std::uint32_t> rates = {44100, 48000},
                                     std::vector<std::uint16_t> channels = {1, 2},
                                     bool loopback = false,
                                     std::optional<std::uint32_t> default_rate = std::nullopt,
                                     std::optional<std::uint16_t> default_channels = std::nullopt);

}  // namespace velarion::testing
