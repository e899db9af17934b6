// The remembered settings as the real program treats them, on a configuration folder of the
// test's own: a file it cannot read is left exactly as it was (run as the user nobody, since
// root reads any file), a linked file is updated through its link, and a remembered device that
// is absent stays in the file and is recorded from once it appears.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "panel_layout.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"
#include "x11_window.hpp"

namespace velarion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

// A folder tree anyone may enter: the program runs as nobody in some cases.
void open_to_all(const fs::path& folder) {
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

constexpr const char* kUsersChoices =
    "[analysis]\nfft_size = 16384\nwindow = kaiser\n[output]\npath = \"/home/u/takes.wav\"\n";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    open_to_all(dir.path());
    fs::create_directories(config / "velarion");
    open_to_all(config);
    open_to_all(config / "velarion");
  }

  // Starts the program on the test's configuration folder, as `user` when one is named: a copy
  // of it with its library, in a folder that user may read (the build folder may be private).
  void start(const std::string& user = "") {
    std::vector<std::string> argv;
    std::string program = VELARION_PROGRAM;
    if (!user.empty()) {
      const fs::path bin = dir.path() / "bin";
      fs::create_directories(bin);
      open_to_all(bin);
      for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name == "velarion" || name.starts_with("libaudiotap")) {
          fs::copy(entry.path(), bin / name, fs::copy_options::copy_symlinks);
        }
      }
      program = (bin / "velarion").string();
      argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
    }
    argv.push_back(program);
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    if (!user.empty()) {
      if (const passwd* account = ::getpwnam(user.c_str())) {
        ASSERT_EQ(::chown(runtime.c_str(), account->pw_uid, account->pw_gid), 0);
      }
    }
    std::map<std::string, std::optional<std::string>> env{
        {"XDG_CONFIG_HOME", config.string()}};
    if (!user.empty()) env["XDG_RUNTIME_DIR"] = runtime.string();
    process.emplace(argv, dir.path().string(), env, dir.file("stdout.txt"), dir.file("stderr.txt"));
    window = x.wait_for_window("Velarion", 30s);
    ASSERT_TRUE(window.has_value()) << read_text_file(dir.file("stderr.txt"));
  }

  void close() {
    ASSERT_TRUE(x.request_close(*window));
    const auto status = process->wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not exit";
    EXPECT_EQ(*status, 0) << err();
  }

  std::string err() const { return read_text_file(dir.file("stderr.txt")); }

  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path file = config / "velarion" / "settings.ini";
  XConnection x;
  std::optional<ChildProcess> process;
  std::optional<Window> window;
};

struct UnreadableCase {
  const char* name;
  std::string user;  // who runs the program
  std::function<void(const fs::path&)> make;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
  *out << c.name;
}

class UnreadableSettingsFile : public SettingsFile,
                               public ::testing::WithParamInterface<UnreadableCase> {};

// Left running past the moment it used to write its defaults over the file, and closed (when it
// writes what changed), the program leaves the file as the user had it and says once that the
// choices of this run are not saved.
TEST_P(UnreadableSettingsFile, IsLeftAsItWasAndTheProgramSaysSoOnce) {
  GetParam().make(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string content = read_all(file);

  start(GetParam().user);
  std::this_thread::sleep_for(2500ms);
  close();

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(read_all(file), content);
  EXPECT_EQ(lines_with(err(), "will not be saved"), 1U) << err();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config / "velarion")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettingsFile,
    ::testing::Values(UnreadableCase{"NoPermissionAsNobody", "nobody",
                                     [](const fs::path& p) {
                                       write_all(p, kUsersChoices);
                                       const passwd* nobody = ::getpwnam("nobody");
                                       ASSERT_NE(nobody, nullptr);
                                       ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid,
                                                         nobody->pw_gid),
                                                 0);
                                       fs::permissions(p, fs::perms::none);
                                     }},
                      UnreadableCase{"LargerThanOneMebibyte", "",
                                     [](const fs::path& p) {
                                       write_all(p, kUsersChoices + std::string(1 << 20, ';') +
                                                        "\n");
                                     }}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// settings.ini links into a dotfiles repository: the program's first save (the window's size)
// goes into the repository's file, and the link stays a link.
TEST_F(SettingsFile, ALinkedFileIsUpdatedThroughTheLink) {
  const fs::path dotfiles = dir.path() / "dotfiles";
  fs::create_directories(dotfiles);
  write_all(dotfiles / "velarion.ini", kUsersChoices);
  fs::create_symlink("../../dotfiles/velarion.ini", file);

  start();
  std::this_thread::sleep_for(2s);
  close();

  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "../../dotfiles/velarion.ini");
  const std::string saved = read_all(dotfiles / "velarion.ini");
  EXPECT_NE(saved.find("[window]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("fft_size = 16384"), std::string::npos) << saved;
  EXPECT_NE(saved.find("window = kaiser"), std::string::npos) << saved;
  EXPECT_EQ(lines_with(err(), "settings"), 0U) << err();
}

// Runs pactl against the fixture's server; true when it succeeded.
bool pactl(const std::string& arguments, std::string* out = nullptr) {
  const std::string command = "pactl " + arguments + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (out != nullptr) *out = text;
  return ::pclose(pipe) == 0;
}

// The USB microphone the user recorded from is unplugged when the program starts: the file keeps
// naming it while the default device stands in, and once it is plugged in (a sink of its own
// here, mono at 44.1 kHz) the program records from it on the remembered format.
TEST_F(SettingsFile, AnAbsentRememberedDeviceStaysInTheFileAndIsRecordedFromWhenItAppears) {
  write_all(file,
            "[input]\nbackend = device_input\ndevice_name = \"Monitor of Velarion_USB_Mic\"\n"
            "sample_rate = 44100\nchannels = 1\n");
  const auto remembers_the_microphone = [&] {
    const std::string saved = read_all(file);
    return saved.find("device_name = \"Monitor of Velarion_USB_Mic\"\n") != std::string::npos &&
           saved.find("sample_rate = 44100\n") != std::string::npos &&
           saved.find("channels = 1\n") != std::string::npos;
  };
  start();
  // Past the moment the program used to write the fallback device into the file.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(remembers_the_microphone()) << read_all(file);

  std::string module;
  ASSERT_TRUE(pactl("load-module module-null-sink sink_name=velarion_usb_mic "
                    "sink_properties=device.description=Velarion_USB_Mic rate=44100 channels=1",
                    &module));
  struct Unload {
    std::string module;
    ~Unload() { pactl("unload-module " + module); }
  } unload{module.substr(0, module.find('\n'))};
  // The window lists the sources again within a second of the change.
  std::this_thread::sleep_for(2500ms);

  auto image = x.capture(*window);
  ASSERT_TRUE(image.has_value());
  const PanelLayout layout(static_cast<float>(image->width), static_cast<float>(image->height),
                           {"Monitor of Velarion_Null_Sink", "Monitor of Velarion_USB_Mic"});
  const auto start_button = layout.widget("button:Start Recording");
  ASSERT_TRUE(start_button.has_value());
  const std::string take = dir.file("recorded_rf64_auto.wav");
  for (int attempt = 0; attempt < 3 && !fs::exists(take); ++attempt) {
    x.click(*window, start_button->x(), start_button->y());
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(fs::exists(take)) << "the recording did not start; " << err();
  std::this_thread::sleep_for(1s);
  close();

  const auto info = read_sound_info(take);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->sample_rate, 44100) << "recorded from the fallback, not the returned device";
  EXPECT_EQ(info->channels, 1);
  EXPECT_TRUE(remembers_the_microphone()) << read_all(file);
}

}  // namespace
}  // namespace velarion::testing
