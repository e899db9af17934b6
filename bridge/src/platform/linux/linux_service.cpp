// The Linux capture service: displays and windows from the X display, applications and their
// audio from the PulseAudio server (PipeWire's pulse server serves the same).
#include "capture_service.hpp"

#include <unistd.h>

#include <expected>
#include <fstream>

#include "linux_capture.hpp"
#include "linux_clients.hpp"
#include "linux_process.hpp"
#include "linux_pulse.hpp"
#include "linux_x11.hpp"

namespace velarion::bridge {
namespace {

// Every client of the server, in the server's order, and which of them is this query's own
// connection.
struct ClientListing {
  std::uint32_t self = PA_INVALID_INDEX;
  std::vector<ServerClient> clients;
};

std::expected<ClientListing, std::string> list_pulse_clients() {
  const auto deadline = PulseClock::now() + kPulseTimeout;
  auto connection = PulseConnection::open(pulse_client_name(), deadline);
  if (!connection) return std::unexpected(std::move(connection.error()));
  PulseConnection& pulse = **connection;

  struct Listing {
    ClientListing result;
    bool failed = false;
  } listing;
  const PulseConnection::Lock lock(pulse);
  listing.result.self = pa_context_get_index(pulse.context());
  pa_operation* operation = pa_context_get_client_info_list(
      pulse.context(),
      [](pa_context*, const pa_client_info* info, int eol, void* data) {
        auto* listing = static_cast<Listing*>(data);
        if (eol < 0) listing->failed = true;
        if (eol != 0 || info == nullptr) return;
        listing->result.clients.push_back(server_client(info->index, info->name, info->proplist));
      },
      &listing);
  const auto end = pulse.wait_operation(operation, deadline);
  if (end != PulseConnection::WaitEnd::done) return std::unexpected(pulse.failure_message(end));
  if (listing.failed) {
    return std::unexpected(pulse_lost_message(pa_context_errno(pulse.context())));
  }
  return std::move(listing.result);
}

// The program name the kernel keeps for a process, for window owners without an audio client.
std::optional<std::string> process_command_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(file, name) || name.empty()) return std::nullopt;
  return name;
}

// The service's objects behind a content listing: what the filters need beyond the lists.
struct LinuxContent {
  std::vector<std::optional<pid_t>> window_owners;  // per window, its _NET_WM_PID
};

class LinuxCaptureService final : public CaptureService {
 public:
  ContentQueryResult query_content() override {
    auto clients = list_pulse_clients();
    if (!clients) return {.content = std::nullopt, .error = ServiceError{clients.error()}};
    const X11Snapshot x11 = query_x11_display();

    ShareableContent content;
    for (const auto& monitor : x11.monitors) {
      content.displays.push_back({monitor.id, monitor.width, monitor.height});
    }
    // The rule for what is offered lives with offered_applications().
    for (auto& application : offered_applications(clients->clients, clients->self, getpid())) {
      if (hide_own_program() && process_is_this_program(application.process_id)) continue;
      content.applications.push_back({application.process_id, std::move(application.name)});
    }
    auto native = std::make_shared<LinuxContent>();
    for (const auto& window : x11.windows) {
      if (hide_own_program() && window.process_id && process_is_this_program(*window.process_id)) {
        continue;
      }
      std::optional<WindowOwner> owner;
      if (window.process_id) {
        owner = WindowOwner{owner_name(*clients, *window.process_id)};
      }
      content.windows.push_back({window.id, window.title, owner});
      native->window_owners.push_back(window.process_id);
    }
    content.native = native;
    return {.content = std::move(content), .error = std::nullopt};
  }

  // A window's audio is its owner's, so one window on its own can always be chosen.
  bool supports_desktop_independent_window_filter() const override { return true; }
  bool supports_application_filter() const override { return true; }

  std::unique_ptr<ContentFilter> make_display_filter(const ShareableContent&, std::size_t,
                                                     std::span<const std::size_t>) override {
    // A display's audio is the system mix; windows cannot be taken out of it.
    return std::make_unique<PulseContentFilter>(
        PulseCaptureTarget{PulseCaptureTarget::Kind::system_mix, 0});
  }

  std::unique_ptr<ContentFilter> make_window_filter(const ShareableContent& content,
                                                    std::size_t window_index) override {
    const auto* native = static_cast<const LinuxContent*>(content.native.get());
    if (native == nullptr || window_index >= native->window_owners.size()) return nullptr;
    const auto& owner = native->window_owners[window_index];
    if (!owner) {
      return std::make_unique<PulseContentFilter>(std::string(
          "The window names no owning process (_NET_WM_PID), so its audio cannot be captured"));
    }
    // A window's audio is what its process plays and what every process it started plays:
    // browsers and many players play from a child process, not from the one owning the window.
    return std::make_unique<PulseContentFilter>(PulseCaptureTarget{
        .kind = PulseCaptureTarget::Kind::process, .process_id = *owner, .with_descendants = true});
  }

  std::unique_ptr<ContentFilter> make_application_filter(const ShareableContent& content,
                                                         std::size_t,
                                                         std::size_t application_index) override {
    if (application_index >= content.applications.size()) return nullptr;
    return std::make_unique<PulseContentFilter>(PulseCaptureTarget{
        PulseCaptureTarget::Kind::process, content.applications[application_index].process_id});
  }

  StreamCreation create_stream(const ContentFilter& filter, const StreamConfig& config,
                               std::shared_ptr<StreamOutput> output) override {
    const auto* pulse_filter = dynamic_cast<const PulseContentFilter*>(&filter);
    if (pulse_filter == nullptr) {
      return {.stream = nullptr, .error = ServiceError{"Unknown content filter"}};
    }
    if (!pulse_filter->target) {
      return {.stream = nullptr, .error = ServiceError{pulse_filter->missing_reason}};
    }
    if (auto problem = pulse_format_problem(config)) {
      return {.stream = nullptr, .error = ServiceError{std::move(problem)}};
    }
    return {.stream = make_pulse_capture_stream(*pulse_filter->target, config, std::move(output)),
            .error = std::nullopt};
  }

 private:
  // Named after its first client (not this query's own connection, which is named after the
  // program file), else after the process.
  static std::optional<std::string> owner_name(const ClientListing& listing, pid_t pid) {
    for (const auto& client : listing.clients) {
      if (client.index != listing.self && client.process_id == pid && client.name) {
        return client.name;
      }
    }
    return process_command_name(pid);
  }
};

}  // namespace

std::shared_ptr<CaptureService> make_default_service() {
  return std::make_shared<LinuxCaptureService>();
}

}  // namespace velarion::bridge
