/*
 * Decides where recordings go and turns a typed output path into one that can be written.
 * music_folder starts from HOME. Outside macOS it asks the xdg-user-dir tool, then reads
 * user-dirs.dirs, and otherwise falls back to ~/Music. recordings_folder adds a subfolder to that
 * folder. resolve_output_path keeps standard output, absolute paths and paths under a writable
 * working folder as typed. Any other path goes under the recordings folder, and its parent folders
 * are created.
 */
#include "take/output_location.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "io/rf64_writer.hpp"

// The process environment, passed unchanged to the spawned tool.
extern char** environ;

namespace velarion::take {

namespace {

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  // An unset or relative HOME counts as unknown, which turns off every folder derived from it.
  if (home == nullptr || home[0] != '/') return {};
  return home;
}

#if !defined(__APPLE__)
// The first line `xdg-user-dir MUSIC` prints; nothing when the tool cannot be run.
std::optional<std::string> ask_xdg_user_dir() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout goes into the pipe, both original pipe ends are closed, and stderr goes
  // to /dev/null, so only the answer is read.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-user-dir";
  char which[] = "MUSIC";
  char* argv[] = {program, which, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 512> buffer{};
  // End of file comes once the child exits, because the parent's write end was closed above; a
  // read interrupted by a signal is retried.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child and retries on EINTR; a failed or nonzero exit yields nothing, and only the
  // first line of the output counts.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (const auto end = out.find('\n'); end != std::string::npos) out.resize(end);
  return out;
}

// XDG_MUSIC_DIR from user-dirs.dirs, whose values are "$HOME/relative" or "/absolute".
std::optional<std::string> read_user_dirs(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path folder =
      config != nullptr && config[0] == '/' ? std::filesystem::path(config) : home / ".config";
  std::ifstream in(folder / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_MUSIC_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    // Strips the key and the closing quote, so XDG_MUSIC_DIR="$HOME/Music" gives $HOME/Music,
    // which becomes /h/Music when HOME is /h.
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) return (home.string() + value.substr(5));
    // Any other value, such as a relative one, is skipped and later lines are tried.
    if (value.starts_with('/')) return value;
  }
  return std::nullopt;
}
#endif

}  // namespace

std::filesystem::path music_folder() {
  const std::filesystem::path home = home_folder();
  if (home.empty()) return {};
#if !defined(__APPLE__)
  std::optional<std::string> music = ask_xdg_user_dir();
  // The file is read only when the tool could not run or failed; an empty answer from the tool is
  // rejected below instead.
  if (!music) music = read_user_dirs(home);
  // The home folder itself is how a user switches the music folder off.
  if (music && !music->empty() && (*music)[0] == '/' &&
      std::filesystem::path(*music).lexically_normal() != home.lexically_normal()) {
    return std::filesystem::path(*music);
  }
#endif
  return home / "Music";
}

std::filesystem::path recordings_folder() {
  const std::filesystem::path music = music_folder();
  return music.empty() ? music : music / "Velarion";
}

bool folder_writable(const std::filesystem::path& folder) {
  // Requires both write and search permission, checked as access checks them, with the process's
  // real user and group ids.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::expected<std::string, std::string> resolve_output_path(const std::string& typed) {
  const std::filesystem::path path(typed);
  // Standard output is nowhere in the file system.
  if (typed == io::kStandardOutputPath) return typed;
  // A relative path stays relative when the working folder is writable.
  if (path.is_absolute() || folder_writable(".")) return typed;
  const std::filesystem::path folder = recordings_folder();
  if (folder.empty()) {
    return std::unexpected(std::string(
        "the working folder is not writable and no home folder is known; give a full path"));
  }
  // The typed path may contain folders, so a/b.wav becomes a/b.wav under the recordings folder and
  // its parent a is created there.
  const std::filesystem::path full = folder / path;
  std::error_code error;
  std::filesystem::create_directories(full.parent_path(), error);
  // A folder that cannot be created fails with its path and the system's reason, so nothing is
  // written.
  if (error) {
    return std::unexpected("cannot create " + full.parent_path().string() + ": " + error.message());
  }
  return full.string();
}

}  // namespace velarion::take
