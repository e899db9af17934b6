// Which of the sound server's clients the Linux capture service offers as applications, from the
// property lists the servers hand out (recorded from PulseAudio 16.1 and PipeWire 0.3.65).
#include <gtest/gtest.h>

#if defined(__linux__)

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_clients.hpp"

namespace velarion::bridge {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// One client as the server lists it: its index, the name it gave, and its properties in the order
// they are set.
struct RecordedClient {
  std::uint32_t index;
  std::string client_name;  // empty: the client gave none
  Properties properties;
};

// Builds a fresh property list from the recorded pairs and hands it, with the index and name, to
// server_client. The unique_ptr frees the list with pa_proplist_free when this function returns or
// throws.
ServerClient read_client(const RecordedClient& recorded) {
  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> list(pa_proplist_new(),
                                                                 &pa_proplist_free);
  // pa_proplist_sets overwrites an existing key, so if a recorded list repeats a key, the last
  // value wins.
  for (const auto& [key, value] : recorded.properties) {
    pa_proplist_sets(list.get(), key.c_str(), value.c_str());
  }
  // An empty recorded name is passed as nullptr, so the "no name given" case reaches server_client
  // as a missing name rather than as an empty string.
  return server_client(recorded.index,
                       recorded.client_name.empty() ? nullptr : recorded.client_name.c_str(),
                       list.get());
}

// A pulse client as PipeWire's pulse server (pid 17506) records it.
RecordedClient pulse_client_of_pipewire(std::uint32_t index, const std::string& pid,
                                        const std::string& name, const std::string& binary) {
  // The pipewire.sec.pid is the pulse server's pid (17506), not the application's. Together with
  // client.api "pipewire-pulse", this is what ReadsWhatTheServerTellsOfAClient expects to come
  // back as socket_process_id and via_pulse_server.
  return {index,
          name,
          {{"pipewire.protocol", "protocol-native"},
           {"pipewire.sec.pid", "17506"},
           {"client.api", "pipewire-pulse"},
           {"pulse.server.type", "unix"},
           {"application.process.id", pid},
           {"application.process.binary", binary},
           {"application.name", name},
           {"config.name", "pipewire-pulse.conf"}}};
}

// A client of PulseAudio's native protocol.
RecordedClient pulse_client(std::uint32_t index, const std::string& pid, const std::string& name,
                            const std::string& binary) {
  // Carries no pipewire.* keys and no client.api. Such clients can only be told apart by their pid
  // and binary.
  return {index,
          name,
          {{"application.name", name},
           {"native-protocol.peer", "UNIX socket client"},
           {"application.process.id", pid},
           {"application.process.binary", binary}}};
}

// PipeWire's own clients as its pulse server lists them: the pulse server's two connections
// (its binary is pipewire: pipewire-pulse is a link to it) and WirePlumber's two.
std::vector<RecordedClient> pipewire_own_clients() {
  // The pulse server's application.process.id equals its pipewire.sec.pid. Both are the socket pid
  // every pulse_client_of_pipewire reports, which is how its two connections (31, 43) share one
  // process.
  const Properties pulse_server = {
      {"pipewire.protocol", "protocol-native"},   {"pipewire.sec.pid", "17506"},
      {"config.name", "pipewire-pulse.conf"},     {"application.name", "pipewire"},
      {"application.process.binary", "pipewire"}, {"application.process.id", "17506"},
      {"core.name", "pipewire-root-17506"}};
  // The wireplumber.daemon flag is what read_client turns into session_manager, as the last check
  // of ReadsWhatTheServerTellsOfAClient shows.
  const Properties session_manager = {
      {"pipewire.protocol", "protocol-native"},      {"pipewire.sec.pid", "17505"},
      {"application.name", "WirePlumber"},           {"wireplumber.daemon", "true"},
      {"application.process.binary", "wireplumber"}, {"application.process.id", "17505"}};
  Properties export_core = session_manager;
  // Index 2 is the application.name pair, so this depends on the order of session_manager's
  // initializer: export_core differs only in its display name and keeps pid 17505.
  export_core[2].second = "WirePlumber [export]";
  // Connection 43 repeats the pulse server's properties, so two listed clients share pid 17506 and
  // must both be left out.
  return {{31, "", pulse_server},
          {33, "", session_manager},
          {34, "", export_core},
          {43, "", pulse_server}};
}

// The pid and optional name of one offered application. The defaulted == lets EXPECT_EQ compare
// whole vectors of them.
struct Listed {
  pid_t process_id;
  std::optional<std::string> name;
  bool operator==(const Listed&) const = default;
};

// gtest uses this to print Listed values in a failure message; a missing name shows as "(none)".
void PrintTo(const Listed& listed, std::ostream* os) {
  *os << "{" << listed.process_id << ", " << listed.name.value_or("(none)") << "}";
}

// Reads every recorded client, runs offered_applications with the asking connection's index and
// this process's pid, and keeps only the pid and name of each result, in the order returned.
std::vector<Listed> offered(const std::vector<RecordedClient>& recorded, std::uint32_t self,
                            pid_t own_pid) {
  std::vector<ServerClient> clients;
  for (const auto& client : recorded) clients.push_back(read_client(client));
  std::vector<Listed> result;
  for (const auto& application : offered_applications(clients, self, own_pid)) {
    result.push_back({application.process_id, application.name});
  }
  return result;
}

// The pid the "velarion" clients in the cases report, so they stand for this process.
constexpr pid_t kOwnPid = 4242;

struct Case {
  const char* label;
  std::vector<RecordedClient> clients;
  // Index of the connection doing the asking. A value such as 99, matching no client, means no
  // listed connection is this one.
  std::uint32_t self;
  std::vector<Listed> expected;
};

std::vector<Case> cases() {
  // Appends the extra clients after PipeWire's four own clients, so every PipeWire case also
  // checks that pids 17506 and 17505 stay out.
  auto with_own = [](std::vector<RecordedClient> extra) {
    auto clients = pipewire_own_clients();
    for (auto& client : extra) clients.push_back(std::move(client));
    return clients;
  };
  // Only the asking connection's socket pid marks the pulse server. Case 3's client 54 carries
  // pipewire.sec.pid 500, so pid 500 is left out. Case 4's client 54 is a native client without
  // one, so 500 is offered even though client 50 names it. The last case skips client 1 (no pid)
  // and client 5 (unparsable pid), merges clients 2 and 3 under 2000 named "first", and gives 2001
  // no name.
  return {
      {"PipeWire: its pulse server and session manager are left out, the player stays",
       with_own({pulse_client_of_pipewire(50, "2000", "velarion-tone", "paplay"),
                 pulse_client_of_pipewire(54, "4242", "velarion", "velarion")}),
       54,
       {{2000, "velarion-tone"}}},
      {"PipeWire: a native client (its socket's process is itself) is offered",
       with_own({{60,
                  "",
                  {{"pipewire.sec.pid", "3000"},
                   {"application.name", "pw-play"},
                   {"application.process.binary", "pw-play"},
                   {"application.process.id", "3000"}}},
                 pulse_client_of_pipewire(54, "4242", "velarion", "velarion")}),
       54,
       {{3000, "pw-play"}}},
      {"PipeWire: a pulse server under another program name is known by its socket's pid",
       {{31,
         "",
         {{"pipewire.sec.pid", "500"},
          {"application.name", "sound-daemon"},
          {"application.process.binary", "sound-daemon"},
          {"application.process.id", "500"}}},
        {50,
         "",
         {{"pipewire.sec.pid", "500"},
          {"client.api", "pipewire-pulse"},
          {"application.name", "player"},
          {"application.process.binary", "player"},
          {"application.process.id", "2000"}}},
        {54,
         "",
         {{"pipewire.sec.pid", "500"},
          {"client.api", "pipewire-pulse"},
          {"application.process.binary", "velarion"},
          {"application.process.id", "4242"}}}},
       54,
       {{2000, "player"}}},
      {"only the asking connection tells the pulse server's pid",
       {{31,
         "",
         {{"application.name", "sound-daemon"},
          {"application.process.binary", "sound-daemon"},
          {"application.process.id", "500"}}},
        {50,
         "",
         {{"pipewire.sec.pid", "500"},
          {"client.api", "pipewire-pulse"},
          {"application.name", "player"},
          {"application.process.binary", "player"},
          {"application.process.id", "2000"}}},
        pulse_client(54, "4242", "velarion", "velarion")},
       54,
       {{500, "sound-daemon"}, {2000, "player"}}},
      {"PulseAudio: a client of the server's own program is left out, by its binary",
       {pulse_client(1, "900", "PulseAudio Volume Control", "pavucontrol"),
        pulse_client(2, "100", "pulse helper", "pulseaudio"),
        pulse_client(3, "110", "session", "pipewire-media-session"),
        pulse_client(4, "120", "bridge", "pipewire-pulse"),
        pulse_client(5, "4242", "velarion", "velarion")},
       5,
       {{900, "PulseAudio Volume Control"}}},
      {"a session manager under another binary is known by its flag",
       {{7,
         "",
         {{"wireplumber.daemon", "true"},
          {"application.name", "Session"},
          {"application.process.binary", "wp-session"},
          {"application.process.id", "800"}}}},
       99,
       {}},
      {"a display name alone leaves nothing out",
       {pulse_client(1, "2100", "WirePlumber", "my-player"),
        pulse_client(2, "2200", "pipewire", "other-player"),
        pulse_client(3, "2300", "PulseAudio", "third-player")},
       99,
       {{2100, "WirePlumber"}, {2200, "pipewire"}, {2300, "PulseAudio"}}},
      {"every connection of this process is left out, not only the asking one",
       {pulse_client(1, "4242", "velarion", "velarion"),
        pulse_client(2, "4242", "velarion", "velarion"),
        pulse_client(3, "2000", "player", "paplay")},
       2,
       {{2000, "player"}}},
      {"a process with one server client is left out with all its clients",
       {pulse_client(1, "700", "helper", "helper"), pulse_client(2, "700", "x", "wireplumber"),
        pulse_client(3, "2000", "player", "paplay")},
       99,
       {{2000, "player"}}},
      {"one entry per process, named after its first client; clients without a process skipped",
       {{1, "no-pid-client", {{"application.name", "ghost"}}},
        {2, "first", {{"application.process.id", "2000"}}},
        pulse_client(3, "2000", "second", "paplay"),
        {4, "", {{"application.process.id", "2001"}}},
        {5, "", {{"application.process.id", "not-a-pid"}, {"application.name", "bad"}}}},
       99,
       {{2000, "first"}, {2001, std::nullopt}}},
  };
}

TEST(LinuxOfferedApplications, LeavesOutTheSoundServersOwnProcessesAndThisOne) {
  for (const auto& c : cases()) {
    // Each case runs in the same test, so the trace puts the case's label on any failure.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(offered(c.clients, c.self, kOwnPid), c.expected);
  }
}

TEST(LinuxOfferedApplications, ReadsWhatTheServerTellsOfAClient) {
  const ServerClient client = read_client(pulse_client_of_pipewire(54, "2000", "tone", "paplay"));
  EXPECT_EQ(client.index, 54U);
  EXPECT_EQ(client.process_id, 2000);
  EXPECT_EQ(client.name, "tone");
  EXPECT_EQ(client.binary, "paplay");
  EXPECT_EQ(client.socket_process_id, 17506);
  EXPECT_TRUE(client.via_pulse_server);
  EXPECT_FALSE(client.session_manager);

  // A negative pipewire.sec.pid ("-3") is not taken as a socket pid. Without application.name, the
  // name comes from the client name the server passed.
  const ServerClient bare = read_client({7, "by-name", {{"pipewire.sec.pid", "-3"}}});
  EXPECT_EQ(bare.name, "by-name");
  EXPECT_FALSE(bare.process_id);
  EXPECT_FALSE(bare.binary);
  EXPECT_FALSE(bare.socket_process_id);
  EXPECT_FALSE(bare.via_pulse_server);

  // Entry 1 of pipewire_own_clients is the session manager (index 33).
  const ServerClient manager = read_client(pipewire_own_clients()[1]);
  EXPECT_TRUE(manager.session_manager);
  EXPECT_EQ(manager.socket_process_id, 17505);
}

}  // namespace
}  // namespace velarion::bridge

#endif  // defined(__linux__)
