// The folder chooser and the notifier against stand-ins of the desktop portal and of the
// notification service, on a private session bus of the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_services.hpp"
#include "temp_dir.hpp"

namespace velarion::app {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon on a socket in a temporary folder, named in DBUS_SESSION_BUS_ADDRESS while
// it runs.
class PrivateSessionBus {
 public:
  // Forks a dbus-daemon child that listens on a socket file inside the temporary folder. The
  // constructor waits for that file and only then points DBUS_SESSION_BUS_ADDRESS at it, so any
  // connection the test makes afterwards reaches this bus.
  PrivateSessionBus() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    pid_ = fork();
    if (pid_ == 0) {
      // execlp looks up dbus-daemon on PATH. --nofork keeps the daemon in this very child, so the
      // destructor's kill and waitpid reach it.
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit runs none of the exit handlers and flushes none of
      // the buffered output the child inherited from the test process.
      _exit(127);
    }
    // Polls up to 200 times at 25 ms, about 5 seconds, for the daemon to create its socket. If the
    // socket never appears the loop just ends, and running() reports false.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() / "bus"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    // The earlier value is saved before it is overwritten. The destructor then puts it back, or
    // removes the variable if there was none.
    old_ = std::getenv("DBUS_SESSION_BUS_ADDRESS")
               ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
               : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // The environment is restored before the daemon is stopped. waitpid reaps the child so it does
  // not linger after the test.
  ~PrivateSessionBus() {
    if (old_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True while the socket file exists; the tests use it to check that the daemon came up.
  bool running() const { return std::filesystem::exists(dir_.path() / "bus"); }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  std::string address_;
  // Stays -1 until fork sets it, and the destructor signals only a positive pid.
  pid_t pid_ = -1;
  std::optional<std::string> old_;
};

// A service on the bus: owns `name`, serves `vtable` at `path`, runs its loop on a thread.
class StubService {
 public:
  // Opens its own client connection to the given address, registers the vtable and claims the
  // name. ok_ is true only if all three steps succeed, and the && chain stops at the first
  // failure. userdata goes to every method callback, so it must outlive this object.
  StubService(const std::string& address, const char* name, const char* path, const char* interface,
              const sd_bus_vtable* vtable, void* userdata) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes sd_bus_start perform the bus handshake, so the connection has a unique name before it
    // requests the well-known one.
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, userdata) >= 0 &&
          sd_bus_request_name(bus_, name, 0) >= 0;
    // The loop runs even if setup failed. sd_bus_process returns 0 when nothing was pending, and
    // only then does the loop block in sd_bus_wait for at most 20,000 microseconds. A set stop_ is
    // therefore seen within about 20 ms.
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  // stop_ is set before the join so the loop can exit. The connection is closed only after the
  // thread that processes it has ended.
  ~StubService() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  sd_bus* bus() { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The portal's FileChooser: answers OpenFile with the request handle, then sends the Response
// the test set up (0 with a URI, or 1 for a cancel), as the real portal does once the user
// has chosen.
struct PortalStub {
  // The code carried by the Response signal; the tests use 0 for a choice and 1 for a cancel.
  std::uint32_t response = 0;
  std::string uri;
  // What the program asked for.
  std::string title;
  std::string current_folder;
  bool directory = false;
  std::string handle_token;
  // Atomic because the service thread increments it while the test thread reads it.
  std::atomic<int> calls{0};

  // Reads the parent and title strings, then walks the options dictionary one entry at a time. It
  // records handle_token, directory and current_folder and skips the variant of any other key.
  static int open_file(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<PortalStub*>(userdata);
    const char* parent = nullptr;
    const char* title = nullptr;
    sd_bus_message_read(m, "ss", &parent, &title);
    self->title = title;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const std::string k = key;
      if (k == "handle_token") {
        const char* v = nullptr;
        sd_bus_message_read(m, "v", "s", &v);
        self->handle_token = v;
      } else if (k == "directory") {
        int v = 0;
        sd_bus_message_read(m, "v", "b", &v);
        self->directory = v != 0;
      } else if (k == "current_folder") {
        // current_folder arrives as a byte array inside its variant. The array carries one byte
        // past the path, so the last byte is dropped; an empty array leaves the field unchanged.
        sd_bus_message_enter_container(m, 'v', "ay");
        const void* bytes = nullptr;
        std::size_t size = 0;
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        if (size > 0) self->current_folder.assign(static_cast<const char*>(bytes), size - 1);
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    // The request path is built from the caller's unique name without its first character, with
    // each dot turned into an underscore, followed by the token the caller chose.
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + sender + "/" + self->handle_token;
    ++self->calls;
    // The reply carrying the handle is sent before the Response signal on the same connection, so
    // the caller receives the two in that order.
    const int r = sd_bus_reply_method_return(m, "o", handle.c_str());
    sd_bus_message* signal = nullptr;
    sd_bus* bus = sd_bus_message_get_bus(m);
    sd_bus_message_new_signal(bus, &signal, handle.c_str(), "org.freedesktop.portal.Request",
                              "Response");
    sd_bus_message_append(signal, "u", self->response);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    // With no URI set, as in the cancel test, the results dictionary goes out empty.
    if (!self->uri.empty()) {
      sd_bus_message_append(signal, "{sv}", "uris", "as", 1, self->uri.c_str());
    }
    sd_bus_message_close_container(signal);
    sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
  }
};

// One method on one interface; SD_BUS_VTABLE_UNPRIVILEGED lets any peer on the bus call it.
const sd_bus_vtable kPortalVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", &PortalStub::open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

struct NotificationStub {
  // Guards received: the service thread appends to it while the test thread calls count.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;

  // Reads only the first five arguments and leaves the actions, hints and timeout unread. Every
  // call gets the id 7 back.
  static int notify(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<NotificationStub*>(userdata);
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    {
      std::lock_guard lock(self->mutex);
      self->received.emplace_back(summary, body);
    }
    return sd_bus_reply_method_return(m, "u", 7U);
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

const sd_bus_vtable kNotificationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationStub::notify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Polls up to 400 times at 25 ms, about 10 seconds. Returns nullopt if no answer came in that
// time.
std::optional<FolderChoice> wait_for_answer(FolderChooser& chooser) {
  for (int i = 0; i < 400; ++i) {
    if (auto answer = chooser.poll()) return answer;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

// The first three cases cover a plain path, percent-escapes turned into raw bytes, and the
// localhost host. The remaining five must all be refused: a foreign host, a non-file scheme, a
// truncated escape, a non-hex escape and an escape of a zero byte.
TEST(FileUri, LocalPathsAreDecodedAndOthersRefused) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/ann/Music", "/home/ann/Music"},
      {"file:///home/ann/My%20Shows/%C3%A9t%C3%A9", "/home/ann/My Shows/\xC3\xA9t\xC3\xA9"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file://otherhost/tmp/x", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"file:///tmp/%2", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const auto& c : cases) {
    // The URI is streamed into the failure message so a failing case names itself.
    EXPECT_EQ(path_from_file_uri(c.uri), c.path) << c.uri;
  }
}

// The stub owns the portal's name before the chooser opens, so OpenFile reaches it.
TEST(FolderChooser, ThePortalsAnswerIsTheChosenFolder) {
  PrivateSessionBus session;
  ASSERT_TRUE(session.running());
  PortalStub portal;
  portal.uri = "file:///srv/shows/Season%202";
  StubService service(session.address(), "org.freedesktop.portal.Desktop",
                      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                      kPortalVtable, &portal);
  ASSERT_TRUE(service.ok());

  auto chooser = make_folder_chooser();
  ASSERT_TRUE(chooser->open("Where takes go", "/home/ann/Music"));
  EXPECT_TRUE(chooser->is_open());
  // A second open while the first is unanswered is refused.
  EXPECT_FALSE(chooser->open("again", "")) << "one chooser at a time";
  const auto answer = wait_for_answer(*chooser);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FolderChoice::Kind::Chosen) << answer->error;
  EXPECT_EQ(answer->path, "/srv/shows/Season 2");
  EXPECT_FALSE(chooser->is_open());
  // One call only, so the refused second open sent nothing.
  EXPECT_EQ(portal.calls.load(), 1);
  EXPECT_TRUE(portal.directory) << "the chooser must ask for a folder, not a file";
  EXPECT_EQ(portal.title, "Where takes go");
  EXPECT_EQ(portal.current_folder, "/home/ann/Music");
  EXPECT_FALSE(chooser->poll()) << "one answer per open";
}

TEST(FolderChooser, ACancelIsReportedAsSuch) {
  PrivateSessionBus session;
  PortalStub portal;
  // A cancel: no URI is set, so the results dictionary is empty.
  portal.response = 1;
  StubService service(session.address(), "org.freedesktop.portal.Desktop",
                      "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                      kPortalVtable, &portal);
  ASSERT_TRUE(service.ok());
  auto chooser = make_folder_chooser();
  ASSERT_TRUE(chooser->open("t", ""));
  const auto answer = wait_for_answer(*chooser);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FolderChoice::Kind::Cancelled);
  // It can be opened again after an answer.
  EXPECT_TRUE(chooser->open("t", ""));
  EXPECT_TRUE(wait_for_answer(*chooser));
}

// Nothing owns the portal name on this bus, so the request fails and the answer is Failed with a
// readable reason.
TEST(FolderChooser, NoPortalOnTheBusIsAFailureWithAReason) {
  PrivateSessionBus session;
  auto chooser = make_folder_chooser();
  ASSERT_TRUE(chooser->open("t", ""));
  const auto answer = wait_for_answer(*chooser);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, FolderChoice::Kind::Failed);
  EXPECT_NE(answer->error.find("no folder chooser"), std::string::npos) << answer->error;
}

TEST(Notifier, TheNotificationServiceReceivesSummaryAndBody) {
  PrivateSessionBus session;
  NotificationStub stub;
  {
    StubService service(session.address(), "org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                        kNotificationVtable, &stub);
    ASSERT_TRUE(service.ok());
    {
      auto notifier = make_notifier();
      notifier->notify("Recording stopped", "USB Mic: saved 1:02:03.");
      notifier->notify("Second", "body");
      // Destroying the notifier sends what is still queued.
    }
    // Counted through the locked accessor while the service thread still runs.
    EXPECT_EQ(stub.count(), 2U);
  }
  // The service's thread was joined when the service left scope, so received is read without the
  // lock.
  ASSERT_EQ(stub.received.size(), 2U);
  EXPECT_EQ(stub.received[0].first, "Recording stopped");
  EXPECT_EQ(stub.received[0].second, "USB Mic: saved 1:02:03.");
  EXPECT_EQ(stub.received[1].first, "Second");
}

}  // namespace
}  // namespace velarion::app
