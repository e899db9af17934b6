// Where no desktop service is wired in yet (macOS: the open panel and the notification centre
// are still to come): the folder is typed and no notification is shown.
#include "app/desktop_services.hpp"

namespace velarion::app {

namespace {

class NoFolderChooser final : public FolderChooser {
 public:
  bool open(const std::string&, const std::string&) override {
    pending_ = true;
    return true;
  }
  std::optional<FolderChoice> poll() override {
    if (!pending_) return std::nullopt;
    pending_ = false;
    return FolderChoice{FolderChoice::Kind::Failed, {}, "no folder chooser on this system"};
  }
  bool is_open() const override { return pending_; }

 private:
  bool pending_ = false;
};

class NoNotifier final : public Notifier {
 public:
  void notify(const std::string&, const std::string&) override {}
};

}  // namespace

std::unique_ptr<FolderChooser> make_folder_chooser() {
  return std::make_unique<NoFolderChooser>();
}
std::unique_ptr<Notifier> make_notifier() {
  return std::make_unique<NoNotifier>();
}

}  // namespace velarion::app
