// What the program asks of the desktop: a folder chooser and notifications. On Linux both go
// through the session bus (the desktop portal's FileChooser, the freedesktop notification
// service); where neither exists the window still works, the user types the folder instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velarion::app {

struct FolderChoice {
  enum class Kind { Chosen, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string path;   // Chosen: the folder
  std::string error;  // Failed: why no chooser could be shown
};

// One folder chooser at a time, answered asynchronously so the window keeps drawing while the
// desktop's dialog is open. Called from the UI thread only.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // Opens the chooser at `current_folder` (may be empty). False while one is already open.
  virtual bool open(const std::string& title, const std::string& current_folder) = 0;
  // The answer once the user has chosen or cancelled, exactly once per open().
  virtual std::optional<FolderChoice> poll() = 0;
  virtual bool is_open() const = 0;
};

// Desktop notifications. notify() never blocks the caller: the message is handed to a
// thread of the notifier's own; one the desktop cannot show is dropped (the window says the
// same in its status).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& summary, const std::string& body) = 0;
};

std::unique_ptr<FolderChooser> make_folder_chooser();
std::unique_ptr<Notifier> make_notifier();

// The local path a file:// URI names (percent-decoding it), or nullopt for any other URI.
std::optional<std::string> path_from_file_uri(const std::string& uri);

}  // namespace velarion::app
