// The desktop services over the session bus (sd-bus): the portal's FileChooser for folders and
// org.freedesktop.Notifications. Each request runs on a thread of its own with its own bus
// connection, so a slow or missing service never stalls the window.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop_services.hpp"

namespace velarion::app {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// kCallTimeoutUsec is five seconds. kWaitUsec caps one sd_bus_wait at 100 ms, so a cancel is
// noticed within about that time.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr std::uint64_t kWaitUsec = 100'000;

std::string bus_error_text(const sd_bus_error& error, int r) {
  if (error.message != nullptr) return error.message;
  return std::strerror(-r);
}

// Flushes queued outgoing messages before closing and dropping the connection, so a BusPtr leaving
// scope still sends what it queued.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// A connection to the session bus named by DBUS_SESSION_BUS_ADDRESS (else the user's bus).
BusPtr open_session_bus(std::string& error) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    error = std::string("no session bus: ") + std::strerror(-r);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return BusPtr(bus);
}

// The portal's request object path for our connection's unique name and a token: the
// Response signal is subscribed to before the call, so it cannot be missed.
std::string request_path(const char* unique_name, const std::string& token) {
  // A unique name such as ":1.42" with the token "velarion1" gives .../request/1_42/velarion1: the
  // leading colon goes and each dot becomes an underscore.
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Appends {key: variant} entries of the OpenFile options.
int append_string_option(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

int append_folder_option(sd_bus_message* m, const std::string& folder) {
  // Each step runs only while the previous one succeeded, and the first negative code is returned.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
  // The portal takes the folder as a NUL-terminated byte string.
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads the first entry of "uris" from a Response's results.
int read_first_uri(sd_bus_message* m, std::string& uri) {
  // Every entry is read or skipped, so the message stays in step. Of the uris array only the first
  // string is kept, and the rest are read to reach the array's end. Each entry loop ends on zero
  // at its end or on an error code.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    if (std::strcmp(key, "uris") == 0) {
      r = sd_bus_message_enter_container(m, 'v', "as");
      if (r < 0) return r;
      r = sd_bus_message_enter_container(m, 'a', "s");
      if (r < 0) return r;
      const char* first = nullptr;
      while ((r = sd_bus_message_read(m, "s", &first)) > 0) {
        if (uri.empty()) uri = first;
      }
      if (r < 0) return r;
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
      if (r < 0) return r;
    }
    sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

class PortalFolderChooser final : public FolderChooser {
 public:
  ~PortalFolderChooser() override { join(); }

  bool open(const std::string& title, const std::string& current_folder) override {
    // Only one request runs at a time, and a new open is refused until poll has handed over the
    // previous answer. join sets cancel_ while waiting for the finished worker, so cancel_ is
    // reset next.
    if (open_) return false;
    join();
    open_ = true;
    cancel_ = false;
    {
      std::lock_guard lock(mutex_);
      answer_.reset();
    }
    // The strings are copied into the lambda because the worker outlives this call.
    thread_ = std::thread([this, title, current_folder] { run(title, current_folder); });
    return true;
  }

  std::optional<FolderChoice> poll() override {
    std::lock_guard lock(mutex_);
    if (!answer_) return std::nullopt;
    // open_ clears only when an answer is taken, so is_open stays true until the caller has the
    // result.
    open_ = false;
    return std::exchange(answer_, std::nullopt);
  }

  bool is_open() const override { return open_; }

 private:
  // With cancel_ set, a worker still waiting on the dialog leaves its loop and closes the dialog.
  // The join then keeps a worker from touching this object after it is destroyed.
  void join() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void answer(FolderChoice choice) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(choice);
  }

  void fail(std::string why) { answer({FolderChoice::Kind::Failed, {}, std::move(why)}); }

  // Runs on the worker inside sd_bus_process. Code 0 with a local file URI becomes Chosen and code
  // 1 becomes Cancelled; other codes and unreadable replies become Failed.
  static int on_response(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<PortalFolderChooser*>(userdata);
    std::uint32_t code = 2;
    std::string uri;
    int r = sd_bus_message_read(m, "u", &code);
    if (r >= 0 && code == 0) r = read_first_uri(m, uri);
    if (r < 0) {
      self->fail("the folder chooser sent an answer this program cannot read");
    } else if (code == 1) {
      self->answer({FolderChoice::Kind::Cancelled, {}, {}});
    } else if (code != 0) {
      self->fail("the folder chooser was closed without an answer");
    } else if (auto path = path_from_file_uri(uri)) {
      self->answer({FolderChoice::Kind::Chosen, *path, {}});
    } else {
      self->fail("the folder chooser answered with a location that is not a local folder");
    }
    // Set only after the answer is stored, so the worker's loop ends with the answer already in
    // place.
    self->responded_ = true;
    return 0;
  }

  void run(const std::string& title, const std::string& current_folder) {
    std::string error;
    BusPtr bus = open_session_bus(error);
    if (!bus) return fail("no folder chooser (" + error + ")");
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique) < 0) {
      return fail("no folder chooser (the session bus gave no name)");
    }
    // counter_ is touched only by workers, and open joins one worker before starting the next, so
    // each request of this chooser gets a different token.
    const std::string token = "velarion" + std::to_string(++counter_);
    std::string handle = request_path(unique, token);
    responded_ = false;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus.get(), &slot, kPortalService, handle.c_str(), kRequest,
                                "Response", &PortalFolderChooser::on_response, this);
    // From here the slot holds the subscription, and every return path below releases it.
    if (r < 0) return fail(std::string("no folder chooser: ") + std::strerror(-r));

    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &call, kPortalService, kPortalPath, kFileChooser,
                                       "OpenFile");
    // The arguments are an empty parent window and the title. The options are the token that fixes
    // the request path, a folder rather than a file, modal, and the starting folder when one is
    // given.
    if (r >= 0) r = sd_bus_message_append(call, "ss", "", title.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = append_string_option(call, "handle_token", token);
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "directory", "b", 1);
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "modal", "b", 1);
    if (r >= 0 && !current_folder.empty()) r = append_folder_option(call, current_folder);
    if (r >= 0) r = sd_bus_message_close_container(call);
    sd_bus_error call_error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The reply carries only the request's object path; the choice itself comes later as the
    // Response signal.
    if (r >= 0) r = sd_bus_call(bus.get(), call, kCallTimeoutUsec, &call_error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
      std::string why = "no folder chooser (" + bus_error_text(call_error, r) + ")";
      sd_bus_error_free(&call_error);
      sd_bus_slot_unref(slot);
      return fail(why);
    }
    const char* returned = nullptr;
    if (sd_bus_message_read(reply, "o", &returned) >= 0 && handle != returned) {
      // An older portal picks its own path: follow that one instead.
      handle = returned;
      sd_bus_slot_unref(slot);
      slot = nullptr;
      sd_bus_match_signal(bus.get(), &slot, kPortalService, handle.c_str(), kRequest, "Response",
                          &PortalFolderChooser::on_response, this);
    }
    sd_bus_message_unref(reply);

    // sd_bus_process handles one message per call and returns zero when none is waiting. Only then
    // does the worker wait, for at most kWaitUsec, before checking cancel_ again.
    while (!responded_ && !cancel_) {
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        fail(std::string("the folder chooser's connection failed: ") + std::strerror(-r));
        break;
      }
      if (r == 0) sd_bus_wait(bus.get(), kWaitUsec);
    }
    if (!responded_ && cancel_) {
      // The window goes away with the dialog still open: close it.
      sd_bus_call_method(bus.get(), kPortalService, handle.c_str(), kRequest, "Close", nullptr,
                         nullptr, "");
    }
    sd_bus_slot_unref(slot);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::optional<FolderChoice> answer_;
  // cancel_ is set on the caller's thread and read by the worker. responded_ is set in on_response
  // and read by the worker's loop. answer_ is guarded by mutex_.
  std::atomic<bool> open_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> responded_{false};
  unsigned counter_ = 0;
};

// A single worker sends notifications in the order they were queued. notify only queues and wakes
// it, so the caller never waits on the bus.
class BusNotifier final : public Notifier {
 public:
  // thread_ is declared last, so the mutex, queue and flag exist before the worker starts using
  // them.
  BusNotifier() : thread_([this] { run(); }) {}
  ~BusNotifier() override {
    {
      // stopping_ changes under the lock, so the worker cannot miss the wakeup between testing it
      // and waiting. The join returns once the queue is drained.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void notify(const std::string& summary, const std::string& body) override {
    {
      std::lock_guard lock(mutex_);
      // A desktop that does not answer must not make the queue grow without end.
      if (queue_.size() >= 16) queue_.pop_front();
      queue_.emplace_back(summary, body);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    BusPtr bus;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Messages still queued when the program ends are sent: the last one is often "the
      // take stopped", the one the user most needs to see.
      if (queue_.empty()) return;
      // The lock is released for the bus call, so notify never waits on a slow desktop.
      auto [summary, body] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // The bus opens on the first message and again after a broken one. If it cannot open, this
      // message is dropped and the next message tries again.
      if (!bus) {
        std::string error;
        bus = open_session_bus(error);
      }
      if (bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // A replaces-id of 0 asks for a new notification, and an expiry of -1 leaves the timeout
        // to the server. No actions or hints are sent.
        const int r = sd_bus_call_method(
            bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", &error, nullptr, "susssasa{sv}i", "Velarion",
            0U, "velarion", summary.c_str(), body.c_str(), 0, 0, -1);
        sd_bus_error_free(&error);
        // A broken connection is opened anew for the next message.
        if (r < 0 && !sd_bus_is_open(bus.get())) bus.reset();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderChooser> make_folder_chooser() {
  return std::make_unique<PortalFolderChooser>();
}

std::unique_ptr<Notifier> make_notifier() {
  return std::make_unique<BusNotifier>();
}

}  // namespace velarion::app
