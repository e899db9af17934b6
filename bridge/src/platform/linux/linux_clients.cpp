#include "linux_clients.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "linux_pulse.hpp"

namespace velarion::bridge {
namespace {

std::optional<std::string> text_property(const pa_proplist* properties, const char* key) {
  if (properties == nullptr) return std::nullopt;
  const char* text = pa_proplist_gets(properties, key);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<pid_t> pid_property(const pa_proplist* properties, const char* key) {
  const auto text = text_property(properties, key);
  if (!text) return std::nullopt;
  pid_t pid = 0;
  const char* end = text->data() + text->size();
  const auto [rest, error] = std::from_chars(text->data(), end, pid);
  if (error != std::errc() || rest != end || pid <= 0) return std::nullopt;
  return pid;
}

// The programs that make up a sound server: the servers, PipeWire's pulse server (a link to
// pipewire, but named so where it is a program of its own) and PipeWire's session managers.
constexpr std::array<std::string_view, 5> kServerPrograms = {
    "pulseaudio", "pipewire", "pipewire-pulse", "wireplumber", "pipewire-media-session"};

bool is_server_program(const std::optional<std::string>& binary) {
  return binary && std::find(kServerPrograms.begin(), kServerPrograms.end(), *binary) !=
                       kServerPrograms.end();
}

}  // namespace

ServerClient server_client(std::uint32_t index, const char* client_name,
                           const pa_proplist* properties) {
  ServerClient client;
  client.index = index;
  client.process_id = pulse_process_id(properties);
  client.name = text_property(properties, PA_PROP_APPLICATION_NAME);
  if (!client.name && client_name != nullptr) client.name = std::string(client_name);
  client.binary = text_property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  client.socket_process_id = pid_property(properties, "pipewire.sec.pid");
  client.via_pulse_server = text_property(properties, "client.api") == "pipewire-pulse";
  client.session_manager = text_property(properties, "wireplumber.daemon") == "true";
  return client;
}

// The list offers the programs whose sound a user would record. Left out, judged by what the
// server tells of each client rather than by the names it shows:
// - the sound server's own processes: any process with a client that runs one of the server's
//   programs (application.process.binary) or says it is the session manager, and, under
//   PipeWire, the pulse server process itself (the pipewire.sec.pid of the asking connection,
//   which the pulse server opened on its behalf);
// - this process, whatever its connections (the asking one, device input, running captures);
// - clients that name no process, since capture follows a process's streams.
std::vector<ListedApplication> offered_applications(std::span<const ServerClient> clients,
                                                    std::uint32_t self, pid_t own_process_id) {
  std::unordered_set<pid_t> left_out{own_process_id};
  for (const ServerClient& client : clients) {
    if (client.index == self && client.via_pulse_server && client.socket_process_id) {
      left_out.insert(*client.socket_process_id);
    }
    if (client.process_id && (client.session_manager || is_server_program(client.binary))) {
      left_out.insert(*client.process_id);
    }
  }
  std::vector<ListedApplication> applications;
  std::unordered_set<pid_t> listed;
  for (const ServerClient& client : clients) {
    if (!client.process_id || left_out.contains(*client.process_id)) continue;
    if (listed.insert(*client.process_id).second) {
      applications.push_back({*client.process_id, client.name});
    }
  }
  return applications;
}

}  // namespace velarion::bridge
