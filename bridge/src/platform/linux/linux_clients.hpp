// The server's clients as the application list sees them, and which of them the list offers.
#pragma once

#include <pulse/proplist.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velarion::bridge {

// What the server tells about one of its clients.
struct ServerClient {
  std::uint32_t index = 0;
  std::optional<pid_t> process_id;    // application.process.id
  std::optional<std::string> name;    // application.name, else the client's name
  std::optional<std::string> binary;  // application.process.binary
  // PipeWire only: the process on the other end of PipeWire's socket (pipewire.sec.pid, which
  // the client cannot choose). For a client of the pulse server it is the pulse server itself.
  std::optional<pid_t> socket_process_id;
  bool via_pulse_server = false;  // client.api is "pipewire-pulse"
  bool session_manager = false;   // wireplumber.daemon is "true"
};

// Reads a client's record; `client_name` is the name it connected under (may be null).
ServerClient server_client(std::uint32_t index, const char* client_name,
                           const pa_proplist* properties);

struct ListedApplication {
  pid_t process_id = 0;
  std::optional<std::string> name;
};

// The applications offered for capture, in the server's order, one per process, named after its
// first client. `self` is the connection asking (its record tells the pulse server's process
// under PipeWire); `own_process_id` is the calling process.
std::vector<ListedApplication> offered_applications(std::span<const ServerClient> clients,
                                                    std::uint32_t self, pid_t own_process_id);

}  // namespace velarion::bridge
