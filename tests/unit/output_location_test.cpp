// Where a take goes: the working folder when the program may write there, else a "Velarion"
// folder in the user's music folder. The read-only working folder is real: the checks run in a
// child process that cannot write to it (as "nobody" when the tests run as root).
#include "take/output_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "temp_dir.hpp"
#include "wav_file.hpp"

namespace velarion::take {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process whose working folder is `folder`, as a user who may not write
// there, with HOME (and XDG_CONFIG_HOME) pointing into `home`. The body returns "" on success or
// what went wrong, which the parent reports.
std::string in_read_only_folder(const std::filesystem::path& folder,
                                const std::filesystem::path& home,
                                const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string result;
    if (geteuid() == 0 && (chown(home.c_str(), kNobody, kNobody) != 0 || setgid(kNobody) != 0 ||
                           setuid(kNobody) != 0)) {
      result = "cannot become nobody";
    } else if (chdir(folder.c_str()) != 0) {
      result = "cannot enter the folder";
    } else if (folder_writable(".")) {
      result = "the folder is writable after all";
    } else {
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      result = body();
    }
    (void)!write(pipe_fds[1], result.data(), result.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child died";
  return out;
}

class OutputLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable and enterable by everyone, writable by nobody but root.
    read_only = dir.path() / "read-only";
    std::filesystem::create_directories(read_only);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    chmod(read_only.c_str(), 0555);
    home = dir.path() / "home";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::permissions(home, std::filesystem::perms::all);
    std::filesystem::permissions(home / ".config", std::filesystem::perms::all);
  }
  void TearDown() override { chmod(read_only.c_str(), 0755); }

  TempDir dir;
  std::filesystem::path read_only;
  std::filesystem::path home;
};

TEST_F(OutputLocation, AWritableWorkingFolderKeepsTheRelativePath) {
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto resolved = resolve_output_path("takes/one.wav");
  std::filesystem::current_path(here);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, "takes/one.wav");
  EXPECT_FALSE(std::filesystem::exists(home / "Music"));
}

TEST_F(OutputLocation, AnAbsolutePathIsKeptEvenInAReadOnlyFolder) {
  const std::string target = (dir.path() / "abs.wav").string();
  const std::string problem = in_read_only_folder(read_only, home, [&]() -> std::string {
    const auto resolved = resolve_output_path(target);
    if (!resolved) return resolved.error();
    return *resolved == target ? "" : "resolved to " + *resolved;
  });
  EXPECT_EQ(problem, "");
}

TEST_F(OutputLocation, AReadOnlyFolderSendsTheTakeToMusicVelarion) {
  const std::string expected = (home / "Music" / "Velarion" / "sub" / "take.wav").string();
  const std::string problem = in_read_only_folder(read_only, home, [&]() -> std::string {
    const auto resolved = resolve_output_path("sub/take.wav");
    if (!resolved) return resolved.error();
    if (*resolved != expected) return "resolved to " + *resolved;
    if (!std::filesystem::is_directory(home / "Music" / "Velarion" / "sub")) {
      return "the folder was not created";
    }
    return "";
  });
  EXPECT_EQ(problem, "");
}

TEST_F(OutputLocation, TheXdgMusicFolderIsUsedWhereItIsSet) {
  {
    std::ofstream dirs(home / ".config" / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  }
  const std::string expected = (home / "Musik" / "Velarion" / "take.wav").string();
  const std::string problem = in_read_only_folder(read_only, home, [&]() -> std::string {
    const auto resolved = resolve_output_path("take.wav");
    if (!resolved) return resolved.error();
    return *resolved == expected ? "" : "resolved to " + *resolved;
  });
  EXPECT_EQ(problem, "");
}

TEST_F(OutputLocation, AFolderThatCannotBeMadeFailsTheStartWithTheReason) {
  // A file where the music folder should be.
  std::ofstream(home / "Music") << "not a folder";
  std::filesystem::permissions(home / "Music", std::filesystem::perms::all);
  const std::string problem = in_read_only_folder(read_only, home, [&]() -> std::string {
    const auto resolved = resolve_output_path("take.wav");
    if (resolved) return "resolved to " + *resolved;
    return resolved.error().starts_with("cannot create " + (home / "Music").string())
               ? ""
               : resolved.error();
  });
  EXPECT_EQ(problem, "");
}

// The whole way: Start in a read-only folder records into the recordings folder, which the
// first take creates, and the Output field shows where the take went.
TEST_F(OutputLocation, AReadOnlyFolderTakeIsRecordedInTheRecordingsFolder) {
#if defined(__SANITIZE_THREAD__)
  // The take's worker thread would start in a forked child, which ThreadSanitizer cannot follow.
  GTEST_SKIP() << "not under ThreadSanitizer: it does not support threads started after a fork";
#endif
  const std::filesystem::path take = home / "Music" / "Velarion" / "recorded_rf64_auto.wav";
  const std::string problem = in_read_only_folder(read_only, home, [&]() -> std::string {
    auto script = std::make_shared<FakeBackendScript>();
    script->devices = {fake_device("d0", "Mic", {48000}, {2})};
    app::RecorderApp app(testing::fake_backend_factory(script));
    if (std::filesystem::exists(home / "Music")) return "the folder was there before the take";
    app.start_recording();
    if (!app.is_recording) return "not recording: " + app.status;
    if (script->push(std::vector<float>(4800 * 2, 0.25F)) != 0) return "samples refused";
    std::this_thread::sleep_for(200ms);
    app.stop_recording();
    if (app.output_path != take.string()) return "the field shows " + app.output_path;
    return "";
  });
  ASSERT_EQ(problem, "");
  const auto info = testing::read_sound_info(take.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->frames, 4800);
  EXPECT_EQ(info->channels, 2);
}

}  // namespace
}  // namespace velarion::take
