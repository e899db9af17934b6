/*
 * `FakeBackend` answers every `AudioBackend` call from a `FakeBackendScript` that it shares with
 * the test, always under the script's mutex. Enumeration returns the scripted devices or error.
 * Starting records the request and keeps the producer and stats only on success. Stopping counts
 * the call, runs `on_stop` and drops both. `push` lets the test thread act as the capture callback
 * on the kept producer. `fake_backend_factory` counts each backend it makes.
 */
#include "fake_backend.hpp"

#include <utility>

namespace velarion::testing {

std::size_t FakeBackendScript::push(const std::vector<float>& samples) {
  std::lock_guard lock(mutex);
  // With no running stream, every sample counts as refused.
  if (!producer) return samples.size();
  std::size_t refused = 0;
  for (float s : samples) {
    // Each sample is tried separately. For example, with 4 free slots and 6 samples, 2 are
    // refused.
    if (!producer->try_push(s)) ++refused;
  }
  producer->notify_consumer();  // as a capture callback does after each block
  return refused;
}

std::expected<std::vector<backend::AudioDeviceInfo>, std::string>
FakeBackend::enumerate_input_devices() {
  std::lock_guard lock(script_->mutex);
  if (script_->enumerate_error) return std::unexpected(*script_->enumerate_error);
  return script_->devices;
}

std::expected<void, std::string> FakeBackend::start_stream(backend::StreamSettings settings,
                                                           backend::SampleProducer producer,
                                                           backend::AudioStats stats) {
  std::lock_guard lock(script_->mutex);
  // The request is recorded even when start then fails.
  script_->started.push_back(settings);
  if (script_->start_error) return std::unexpected(*script_->start_error);
  script_->producer.emplace(std::move(producer));
  script_->stats.emplace(std::move(stats));
  return {};
}

std::expected<void, std::string> FakeBackend::stop_stream() {
  std::lock_guard lock(script_->mutex);
  ++script_->stop_calls;
  // `on_stop` runs with the mutex held, so it must not call `push` or any other method that locks
  // the script; `std::mutex` is not recursive.
  if (script_->on_stop && script_->producer) script_->on_stop(*script_->producer);
  // The producer and stats are dropped before the scripted stop error is returned, so even a
  // failed stop leaves no running stream.
  script_->producer.reset();
  script_->stats.reset();
  if (script_->stop_error) return std::unexpected(*script_->stop_error);
  return {};
}

std::function<std::unique_ptr<backend::AudioBackend>(backend::BackendChoice)> fake_backend_factory(
    std::shared_ptr<FakeBackendScript> script) {
  // The lambda holds its own reference to the script, which keeps it alive for as long as the
  // factory exists.
  return [script = std::move(script)](backend::BackendChoice choice) {
    {
      std::lock_guard lock(script->mutex);
      ++script->backends_created;
    }
    return std::make_unique<FakeBackend>(script, choice.display_name());
  };
}

bool FakeBackend::devices_changed() {
  std::lock_guard lock(script_->mutex);
  // A true value is answered once and then reset.
  return std::exchange(script_->devices_changed, false);
}

backend::AudioDeviceInfo fake_device(std::string id, std::string name,
                                     std::vector<std::uint32_t> rates,
                                     std::vector<std::uint16_t> channels, bool loopback,
                                     std::optional<std::uint32_t> default_rate,
                                     std::optional<std::uint16_t> default_channels) {
  // The only listed sample format is F32.
  return backend::AudioDeviceInfo{.id = std::move(id),
                                  .name = std::move(name),
                                  .sample_rates = std::move(rates),
                                  .channel_counts = std::move(channels),
                                  .sample_formats = {backend::AudioSampleFormat::F32},
                                  .is_loopback = loopback,
                                  .default_sample_rate = default_rate,
                                  .default_channels = default_channels};
}

}  // namespace velarion::testing
