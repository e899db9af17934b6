// Remembered settings: the file written and read back, damaged and partial files, the atomic
// replacement, the write cadence, and how remembered choices and window geometry are applied.
#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder_app.hpp"
#include "fake_backend.hpp"
#include "scripted_widgets.hpp"
#include "temp_dir.hpp"

namespace velarion::app {
namespace {

using testing::fake_device;
using testing::FakeBackend;
using testing::FakeBackendScript;
using testing::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

// Failures show settings as the file would hold them.
void PrintTo(const Settings& settings, std::ostream* out) {
  *out << "\n" << format_settings(settings);
}

namespace {

Settings full_settings() {
  Settings s;
  s.backend = backend::BackendChoice::ScreenCaptureKit;
  s.device_id = "display:1";
  s.device_name = "  Monitor of \"Built-in\" ; Audio #2 \\ \t tab\nline  ";
  s.sample_rate = 96000;
  s.channels = 8;
  s.fft_size = 16384;
  s.fft_overlap_percent = 87;
  s.window_kind = dsp::WindowKind::BlackmanHarris;
  s.spectrogram = false;
  s.peak_hold = true;
  s.spectrum_traces = dsp::TraceMode::MidSide;
  s.averaging = dsp::Averaging::Exponential;
  s.time_constant_s = 0.3F;
  s.smoothing = 24;
  s.bands = 3;
  s.band_weighting = dsp::FrequencyWeighting::A;
  // Longer than a line of the INI reader, with characters it would take for comments.
  s.output_path = "/home/user/Música/" + std::string(300, 'x') + " ;take #1\x01.wav";
  s.split = io::SplitEvery{io::SplitEvery::Kind::Bytes, std::uint64_t{2} << 30};
  s.window = WindowGeometry{1200, 700, -40, 15};
  return s;
}

// The path sits in a "velarion" folder that does not exist yet, so the save must also create it.
// Every field of full_settings must compare equal after the read, with no warning.
TEST(SettingsFile, EverySettingSurvivesAWriteAndARead) {
  TempDir dir;
  const auto path = dir.path() / "velarion" / "settings.ini";
  const Settings written = full_settings();
  ASSERT_TRUE(save_settings(path, written));
  const LoadedSettings read = load_settings(path);
  EXPECT_EQ(read.warning, "");
  EXPECT_EQ(read.settings, written);
  // No line is longer than the reader takes.
  std::istringstream lines(read_file(path));
  // Each line must stay under 200 characters, even though the output path alone is over 300
  // characters long.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 200U) << line;
}

// A missing file, even in a missing folder, gives exactly the default Settings and an empty
// warning.
TEST(SettingsFile, AMissingFileIsAFirstRunWithoutAWarning) {
  TempDir dir;
  const LoadedSettings read = load_settings(dir.path() / "none" / "settings.ini");
  EXPECT_EQ(read.settings, Settings{});
  EXPECT_EQ(read.warning, "");
}

TEST(SettingsFile, APartialFileSetsOnlyWhatItHolds) {
  const LoadedSettings read = parse_settings(
      "[analysis]\nfft_size = 8192\n[window]\nwidth = 900\n"
      "height = 600\n");
  EXPECT_EQ(read.warning, "");
  Settings expected;
  expected.fft_size = 8192;
  // Only the size was in the file, so the remembered position stays unset.
  expected.window = WindowGeometry{900, 600, std::nullopt, std::nullopt};
  EXPECT_EQ(read.settings, expected);
}

// A file written before the spectrum's choices were remembered loads as it did, and those
// choices keep their defaults.
TEST(SettingsFile, AnOlderFileWithoutTheSpectrumChoicesLoadsWithoutAWarning) {
  const LoadedSettings read = parse_settings(
      "[input]\nbackend = device_input\n\n[analysis]\nfft_size = 4096\noverlap_percent = 75\n"
      "window = hann\nspectrogram = true\npeak_hold = false\n");
  EXPECT_EQ(read.warning, "");
  EXPECT_FALSE(read.settings.spectrum_traces.has_value());
  EXPECT_FALSE(read.settings.averaging.has_value());
  EXPECT_FALSE(read.settings.smoothing.has_value());
  EXPECT_EQ(read.settings.fft_size, 4096U);
}

// A file that ends partway through must still give back every entry that came before the break.
TEST(SettingsFile, AFileCutShortKeepsTheEntriesBeforeTheCut) {
  const std::string text = format_settings(full_settings());
  // Cut inside the window section's "height = 700" line.
  const std::string cut = text.substr(0, text.find("height = 7") + 8);
  const LoadedSettings read = parse_settings(cut);
  // The window section loses its height, so the window geometry is dropped as a whole while
  // earlier sections still load. The output path and FFT size are both written before that
  // section.
  EXPECT_NE(read.warning, "");
  EXPECT_EQ(read.settings.output_path, full_settings().output_path);
  EXPECT_EQ(read.settings.fft_size, 16384U);
  EXPECT_FALSE(read.settings.window.has_value());
}

// One row of the bad-entry table: a gtest name, the text spliced into an otherwise good file, and
// a piece the warning must contain.
struct BadEntry {
  const char* name;
  std::string text;
  std::string warning_part;
};

void PrintTo(const BadEntry& entry, std::ostream* out) {
  *out << entry.name;
}

class SettingsBadEntry : public ::testing::TestWithParam<BadEntry> {};

// Each bad entry falls back on its own and is named in the one warning line; the good entries
// around it still count.
TEST_P(SettingsBadEntry, IsIgnoredAndNamedInTheWarning) {
  const BadEntry& bad = GetParam();
  // The bad text opens its own section between two good entries, so both sides of it are checked.
  const std::string text =
      "[input]\ndevice_id = \"x\"\n" + bad.text + "\n[analysis]\npeak_hold = true\n";
  const LoadedSettings read = parse_settings(text);
  EXPECT_NE(read.warning.find(bad.warning_part), std::string::npos) << read.warning;
  // Problems from the whole file are joined into a single line of warning.
  EXPECT_EQ(read.warning.find('\n'), std::string::npos);
  Settings expected;
  expected.device_id = "x";
  expected.peak_hold = true;
  EXPECT_EQ(read.settings, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsBadEntry,
    ::testing::Values(
        BadEntry{"FftSizeNotOffered", "[analysis]\nfft_size = 1000", "analysis.fft_size = 1000"},
        BadEntry{"OverlapNotOffered", "[analysis]\noverlap_percent = 33", "overlap_percent = 33"},
        BadEntry{"UnknownWindow", "[analysis]\nwindow = triangle", "window = triangle"},
        BadEntry{"UnknownBackend", "[input]\nbackend = jack", "backend = jack"},
        BadEntry{"RateNotANumber", "[input]\nsample_rate = fast", "sample_rate = fast"},
        BadEntry{"RateWithJunk", "[input]\nsample_rate = 48000Hz", "sample_rate = 48000Hz"},
        BadEntry{"RateTooHigh", "[input]\nsample_rate = 99999999", "sample_rate = 99999999"},
        BadEntry{"NoChannels", "[input]\nchannels = 0", "channels = 0"},
        BadEntry{"NotABoolean", "[analysis]\nspectrogram = yes", "spectrogram = yes"},
        BadEntry{"UnknownTraces", "[analysis]\ntraces = left", "traces = left"},
        BadEntry{"UnknownAveraging", "[analysis]\naveraging = peak", "averaging = peak"},
        BadEntry{"TimeConstantNotOffered", "[analysis]\ntime_constant_s = 2",
                 "time_constant_s = 2"},
        BadEntry{"SmoothingNotOffered", "[analysis]\nsmoothing = 5", "smoothing = 5"},
        BadEntry{"UnknownBands", "[analysis]\nbands = sixth", "bands = sixth"},
        BadEntry{"WindowTooSmall", "[window]\nwidth = 10\nheight = 500", "window.width = 10"},
        BadEntry{"HalfAWindowSize", "[window]\nheight = 500", "window size incomplete"},
        BadEntry{"UnknownKey", "[input]\nvolume = 11", "unknown key input.volume"},
        BadEntry{"UnknownSection", "[colours]\ntheme = dark", "unknown key colours.theme"},
        BadEntry{"UnquotedText", "[output]\npath = take.wav", "output.path is not"},
        BadEntry{"UnterminatedText", "[output]\npath = \"take.wav", "output.path is not"},
        BadEntry{"UnknownEscape", "[input]\ndevice_name = \"a\\qb\"", "input.device_name is not"},
        BadEntry{"EmptyPath", "[output]\npath = \"\"", "output.path is empty"},
        BadEntry{"SplitNotOffered", "[output]\nsplit = 7min", "output.split = 7min"},
        BadEntry{"NotAnEntry", "[window]\nthis is not an entry", "is not an entry"}),
    [](const ::testing::TestParamInfo<BadEntry>& info) { return info.param.name; });

TEST(SettingsFile, ABinaryFileGivesDefaultsAndAWarning) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  // The text starts with binary bytes, including NULs, before a section that would otherwise
  // parse. The std::string literal keeps the embedded NULs, which a plain C string would cut off.
  write_file(path,
             "\x7f"
             "ELF\0\0\x01[input]\nchannels = 2\n"s);
  const LoadedSettings read = load_settings(path);
  // Nothing from the file is used, not even the valid-looking channels entry.
  EXPECT_EQ(read.settings, Settings{});
  EXPECT_NE(read.warning, "");
}

TEST(SettingsFile, AFolderInItsPlaceGivesDefaultsAndAWarning) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  // A directory stands at the path where the settings file should be.
  std::filesystem::create_directories(path);
  const LoadedSettings read = load_settings(path);
  EXPECT_EQ(read.settings, Settings{});
  EXPECT_NE(read.warning.find("not a regular file"), std::string::npos) << read.warning;
}

// ---- a file that could not be read is the user's: it is never written ------------------------

// Runs `body` where file permissions hold: as the user nobody in a child process when this one
// is root (root reads any file), else here. True when it returned true.
bool where_permissions_hold(const std::function<bool()>& body) {
  // A non-root process is already bound by file modes, so the body runs in place.
  if (::geteuid() != 0) return body();
  const passwd* nobody = ::getpwnam("nobody");
  // With no "nobody" account there is no unprivileged user to run as, and the check counts as
  // failed.
  if (nobody == nullptr) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first, because once the user id is no longer root, setgid would be
    // refused. Exit status 2 marks a failed drop, 1 a body that returned false.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait or any exit other than a clean status 0 all count as false.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One way the file can be unreadable: make builds the obstacle at the given path, and warning_part
// must appear in the warning.
struct UnreadableCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  std::string warning_part;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
  *out << c.name;
}

class UnreadableSettings : public ::testing::TestWithParam<UnreadableCase> {};

// The user's FFT size, window and output path are in the file; the program cannot see them, so
// it must not replace them with its defaults, neither while it runs nor at exit.
TEST_P(UnreadableSettings, GivesDefaultsOneWarningAndIsNeverWritten) {
  TempDir dir;
  // The user nobody may look into the folder (but the file keeps its own permissions).
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const auto path = dir.path() / "settings.ini";
  GetParam().make(path);
  // lstat records the path's own inode, mode and size, without following it, so that any
  // replacement or chmod afterwards can be detected.
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  // Only a regular file is read for comparison; opening a FIFO to read it would block with no
  // writer.
  const std::string content = std::filesystem::is_regular_file(path) ? read_file(path) : "";

  // The load runs where permissions bind, so the NoPermission case is tested for real even when
  // the suite runs as root. The result must be flagged unreadable, be all defaults and give a
  // one-line warning naming the cause and saying it will not be saved.
  const bool checked = where_permissions_hold([&] {
    const LoadedSettings read = load_settings(path);
    return read.unreadable && read.settings == Settings{} &&
           read.warning.find(GetParam().warning_part) != std::string::npos &&
           read.warning.find("will not be saved") != std::string::npos &&
           read.warning.find('\n') == std::string::npos;
  });
  ASSERT_TRUE(checked) << "load_settings as a user whom permissions bind";
  const LoadedSettings read = load_settings(path);
  // Root can read a file with no permissions, so in this process that one case loads normally and
  // is not asserted as unreadable.
  if (::geteuid() != 0 || std::string(GetParam().name) != "NoPermission") {
    ASSERT_TRUE(read.unreadable) << read.warning;
  }

  // This process could write the file (root ignores its mode); the keeper is told not to.
  SettingsKeeper keeper(path, Settings{}, default_file_replace_steps(), false);
  // Two changed updates five seconds apart and then a flush would each write, if writing were
  // allowed.
  const auto t0 = SettingsKeeper::Clock::time_point{} + 100s;
  keeper.update(full_settings(), t0);
  keeper.update(full_settings(), t0 + 5s);
  keeper.flush(full_settings());

  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode shows the file was not replaced by a rename. The same mode and size show it was
  // not rewritten in place either.
  EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  if (S_ISREG(after.st_mode)) {
    EXPECT_EQ(read_file(path), content);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.ini"});
}

// Holds the user's own choices, which the tests below make unreadable.
std::string users_settings() {
  return "[analysis]\nfft_size = 16384\nwindow = kaiser\n[output]\npath = \"/home/u/takes.wav\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    ::testing::Values(
        UnreadableCase{"NoPermission",
                       [](const std::filesystem::path& p) {
                         write_file(p, users_settings());
                         std::filesystem::permissions(p, std::filesystem::perms::none);
                       },
                       "Permission denied"},
        UnreadableCase{"LargerThanOneMebibyte",
                       [](const std::filesystem::path& p) {
                         // More than 1 MiB of filler follows otherwise good settings, so only the
                         // size makes this file unreadable.
                         write_file(p, users_settings() + std::string(1 << 20, ';') + "\n");
                       },
                       "1 MiB"},
        UnreadableCase{"AFolder",
                       [](const std::filesystem::path& p) {
                         std::filesystem::create_directories(p);
                       },
                       "not a regular file"},
        UnreadableCase{"AFifo",
                       [](const std::filesystem::path& p) {
                         ::mkfifo(p.c_str(), 0600);
                         // Open to anyone, so what is refused is its kind, not its mode.
                         ::chmod(p.c_str(), 0666);
                       },
                       "not a regular file"},
        UnreadableCase{"Binary",
                       [](const std::filesystem::path& p) {
                         // Three binary bytes, including a NUL, follow otherwise good settings.
                         write_file(p, users_settings() + "\0\x01\x02"s);
                       },
                       "not a text file"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// ---- a linked settings file stays a link ----------------------------------------------------

struct LinkCase {
  const char* name;
  // Makes config/settings.ini lead to dotfiles/velarion.ini (which may not exist yet).
  std::function<void(const std::filesystem::path& config, const std::filesystem::path& dotfiles)>
      make;
  bool target_exists;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name;
}

class LinkedSettings : public ::testing::TestWithParam<LinkCase> {};

// A settings.ini linked into a dotfiles repository: the save replaces the file the link leads
// to, atomically, with a file made in that file's own folder; the link stays as it was.
TEST_P(LinkedSettings, IsUpdatedThroughTheLinkInTheTargetsFolder) {
  TempDir dir;
  const auto config = dir.path() / "config" / "velarion";
  const auto dotfiles = dir.path() / "dotfiles";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(dotfiles);
  const auto link = config / "settings.ini";
  // The link sits two folders deep under config, while its target is dotfiles/velarion.ini.
  const auto target = dotfiles / "velarion.ini";
  Settings old;
  old.fft_size = 1024;
  if (GetParam().target_exists) {
    ASSERT_TRUE(save_settings(target, old));
  }
  GetParam().make(config, dotfiles);
  const std::vector<std::string> config_before = folder_entries(config);
  // The link's own text is recorded, so the test can show the save left it untouched rather than
  // rewriting it with an equivalent path.
  const std::filesystem::path link_text = std::filesystem::read_symlink(link);
  if (GetParam().target_exists) {
    EXPECT_EQ(load_settings(link).settings, old);
  }

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
  // This wraps the real rename and records each source and destination, so the test can see where
  // the temporary file was made.
  FileReplaceSteps steps{[&](const char* from, const char* to) {
    renames.emplace_back(from, to);
    return ::rename(from, to);
  }};
  Settings now;
  now.fft_size = 8192;
  now.window_kind = dsp::WindowKind::Blackman;
  ASSERT_TRUE(save_settings(link, now, steps));

  ASSERT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(std::filesystem::read_symlink(link), link_text);
  EXPECT_EQ(load_settings(target).settings, now);
  EXPECT_EQ(load_settings(link).settings, now);
  // Exactly one rename: its source sits in the target's folder, and its destination is the target
  // itself, not the link.
  ASSERT_EQ(renames.size(), 1U);
  EXPECT_TRUE(std::filesystem::equivalent(renames[0].first.parent_path(), dotfiles))
      << renames[0].first;
  EXPECT_TRUE(std::filesystem::equivalent(renames[0].second, target)) << renames[0].second;
  // Nothing was added to or removed from the link's folder, and no temporary file remains in the
  // target's folder.
  EXPECT_EQ(folder_entries(config), config_before);
  EXPECT_EQ(folder_entries(dotfiles), std::vector<std::string>{"velarion.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedSettings,
    ::testing::Values(
        LinkCase{"Relative",
                 [](const std::filesystem::path& config, const std::filesystem::path&) {
                   // Relative to config/velarion, going up two folders reaches the temporary root,
                   // so this leads to dotfiles/velarion.ini.
                   std::filesystem::create_symlink("../../dotfiles/velarion.ini",
                                                   config / "settings.ini");
                 },
                 true},
        LinkCase{"Absolute",
                 [](const std::filesystem::path& config, const std::filesystem::path& dotfiles) {
                   std::filesystem::create_symlink(dotfiles / "velarion.ini",
                                                   config / "settings.ini");
                 },
                 true},
        LinkCase{"AChainOfTwo",
                 [](const std::filesystem::path& config, const std::filesystem::path& dotfiles) {
                   std::filesystem::create_symlink(dotfiles / "velarion.ini", config / "hop.ini");
                   // "hop.ini" is resolved against the link's own folder, so settings.ini leads to
                   // hop.ini and from there to the dotfiles target.
                   std::filesystem::create_symlink("hop.ini", config / "settings.ini");
                 },
                 true},
        LinkCase{"ToAFileNotMadeYet",
                 [](const std::filesystem::path& config, const std::filesystem::path& dotfiles) {
                   std::filesystem::create_symlink(dotfiles / "velarion.ini",
                                                   config / "settings.ini");
                 },
                 false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(SettingsFile, SavingReplacesTheFileAndLeavesNothingElse) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  Settings first;
  first.fft_size = 1024;
  Settings second;
  second.fft_size = 2048;
  ASSERT_TRUE(save_settings(path, first));
  ASSERT_TRUE(save_settings(path, second));
  EXPECT_EQ(load_settings(path).settings, second);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.ini"});
}

// A process that dies after writing the new file but before renaming it leaves the old file
// whole: the new text only ever went into a temporary file beside it.
TEST(SettingsFile, ACrashBeforeTheRenameLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  const Settings old_settings = full_settings();
  ASSERT_TRUE(save_settings(path, old_settings));
  const std::string old_text = read_file(path);

  // The save runs in a forked child, so it can truly die partway through without ending the test
  // process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Settings next;
    next.fft_size = 1024;
    // In place of the rename, this hook checks the temporary file and ends the process. Exit 42
    // means the temporary file holds the new text beside the target; 43 means it does not.
    FileReplaceSteps crash{[](const char* from, const char* to) -> int {
      // The new text is complete on disk beside the old file when the process dies.
      const bool complete =
          read_file(from).find("fft_size = 1024") != std::string::npos &&
          std::filesystem::path(from).parent_path() == std::filesystem::path(to).parent_path();
      _exit(complete ? 42 : 43);
    }};
    (void)save_settings(path, next, crash);
    // Exit 44 means save_settings returned without ever reaching the rename step.
    _exit(44);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(load_settings(path).settings, old_settings);
  // The dead process's temporary file is left beside it, and does not disturb the next save.
  EXPECT_EQ(folder_entries(dir.path()).size(), 2U);
  Settings later;
  later.peak_hold = false;
  // The next save succeeds even with the dead process's temporary file still in the folder.
  ASSERT_TRUE(save_settings(path, later));
  EXPECT_EQ(load_settings(path).settings, later);
}

TEST(SettingsFile, AFailedRenameReportsAnErrorAndKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  Settings old_settings;
  old_settings.channels = 1;
  ASSERT_TRUE(save_settings(path, old_settings));
  FileReplaceSteps refuse{[](const char*, const char*) {
    // This fails the way a rename across filesystems does, with errno set to EXDEV.
    errno = EXDEV;
    return -1;
  }};
  Settings next;
  next.channels = 2;
  const auto saved = save_settings(path, next, refuse);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("cannot replace"), std::string::npos) << saved.error();
  EXPECT_EQ(load_settings(path).settings, old_settings);
  // After the failure, the temporary file has been removed again.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.ini"});
}

TEST(SettingsFile, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A regular file named "velarion" takes the place the settings folder needs, so creating the
  // folder fails.
  write_file(dir.path() / "velarion", "a file where the folder should be");
  const auto saved = save_settings(dir.path() / "velarion" / "settings.ini", Settings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("cannot create"), std::string::npos) << saved.error();
}

// Sets or, given nullptr, removes an environment variable for one scope, then puts back the
// earlier value or absence when the scope ends.
class ScopedEnv {
 public:
  // name_ keeps only the pointer, so name must outlive the object; the string literals used here
  // do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the pointer getenv returns may no longer be valid after
    // setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The config folder is taken from XDG_CONFIG_HOME only when it holds an absolute path. A relative
// or unset value falls back to HOME/.config.
TEST(SettingsFile, LivesInTheXdgConfigFolderElseInDotConfig) {
  const ScopedEnv home("HOME", "/home/someone");
  {
    const ScopedEnv config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(settings_path(), "/tmp/cfg/velarion/settings.ini");
  }
  {
    const ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(settings_path(), "/home/someone/.config/velarion/settings.ini");
  }
  {
    const ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(settings_path(), "/home/someone/.config/velarion/settings.ini");
  }
}

// The keeper is given each update's time rather than reading the clock, so the one-second cadence
// can be checked exactly.
TEST(SettingsKeeper, WritesAChangeAtMostOnceASecondAndTheLastOneAtExit) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  int renames = 0;
  FileReplaceSteps counting{[&](const char* from, const char* to) {
    ++renames;
    return ::rename(from, to);
  }};
  SettingsKeeper keeper(path, Settings{}, counting);
  const auto t0 = SettingsKeeper::Clock::time_point{} + 100s;
  Settings s;
  // The settings equal the ones the keeper started with, so there is nothing to write.
  keeper.update(s, t0);
  EXPECT_EQ(renames, 0) << "nothing changed";
  s.fft_size = 2048;
  // The first change is written at once, at the same moment as the unchanged update.
  keeper.update(s, t0);
  EXPECT_EQ(renames, 1);
  s.fft_size = 8192;
  // These changes at 300 ms and 900 ms fall within a second of the last write, so they are held
  // back and the file keeps 2048.
  keeper.update(s, t0 + 300ms);
  keeper.update(s, t0 + 900ms);
  EXPECT_EQ(renames, 1) << "within the second";
  EXPECT_EQ(load_settings(path).settings.fft_size, 2048U);
  // At exactly one second after the last write, the held change is written.
  keeper.update(s, t0 + 1000ms);
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(load_settings(path).settings.fft_size, 8192U);
  s.fft_overlap_percent = 50;
  // 100 ms after a write, this change waits again.
  keeper.update(s, t0 + 1100ms);
  EXPECT_EQ(renames, 2);
  // flush writes the held change regardless of the cadence.
  keeper.flush(s);
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(load_settings(path).settings, s);
  // A flush with nothing new since the last write does not write again.
  keeper.flush(s);
  EXPECT_EQ(renames, 3) << "nothing left to write";
}

// While the hook refuses, writes fail with EIO; once it allows them, the next update writes the
// file.
TEST(SettingsKeeper, AFailedWriteIsTriedAgain) {
  TempDir dir;
  const auto path = dir.path() / "settings.ini";
  bool refuse = true;
  FileReplaceSteps steps{[&](const char* from, const char* to) {
    if (refuse) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  }};
  SettingsKeeper keeper(path, Settings{}, steps);
  Settings s;
  s.channels = 2;
  const auto t0 = SettingsKeeper::Clock::time_point{} + 100s;
  ::testing::internal::CaptureStderr();
  keeper.update(s, t0);
  // Two failed attempts must produce only one line on stderr, so a repeated failure is not
  // reported again.
  keeper.update(s, t0 + 1s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(std::filesystem::exists(path));
  refuse = false;
  // The settings have not changed since the failed writes, yet the keeper still writes them,
  // because they never reached the disk.
  keeper.update(s, t0 + 2s);
  EXPECT_EQ(load_settings(path).settings, s);
}

// script is shared between each test and the fake backend, so a test can change the device list
// after the app is made. It locks script->mutex when the app may be polling.
class SettingsApply : public ::testing::Test {
 protected:
  RecorderApp make_app() { return RecorderApp(testing::fake_backend_factory(script)); }
  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
};

TEST_F(SettingsApply, ChoicesComeBackAsTheyWereCaptured) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}),
                     fake_device("d1", "Interface", {48000, 96000}, {2, 4, 8})};
  auto before = make_app();
  // These are indexes: device 1 is "Interface", rate 1 is 96000 and channels 2 is 8, which the
  // captured values below confirm.
  before.selected_device = 1;
  before.selected_sample_rate = 1;
  before.selected_channels = 2;
  before.fft_size = 1024;
  before.fft_overlap_percent = 0;
  before.window_kind = dsp::WindowKind::Kaiser;
  before.spectrogram_enabled->store(false);
  before.peak_hold->store(true);
  before.trace_mode = dsp::TraceMode::Channels;
  before.spectrum_processing = {dsp::Averaging::Exponential, 10.0F, 6};
  before.band_view = 1;
  before.band_weighting = dsp::FrequencyWeighting::C;
  before.output_path = "takes/session.wav";
  before.split_every = {io::SplitEvery::Kind::Milliseconds, 30 * 60'000};
  // The capture stores device id and name, rate and channel count as values rather than indexes.
  const Settings captured = capture_settings(before, WindowGeometry{800, 600, 10, 20});
  EXPECT_EQ(captured.device_id, "d1");
  EXPECT_EQ(captured.device_name, "Interface");
  EXPECT_EQ(captured.sample_rate, 96000U);
  EXPECT_EQ(captured.channels, 8U);

  auto after = make_app();
  // The round trip goes through the file's text format and back. An empty return means nothing was
  // reported as a problem.
  EXPECT_EQ(apply_settings(parse_settings(format_settings(captured)).settings, after), "");
  EXPECT_EQ(after.selected_device, 1U);
  EXPECT_EQ(after.selected_sample_rate, 1U);
  EXPECT_EQ(after.selected_channels, 2U);
  EXPECT_EQ(after.fft_size, 1024U);
  EXPECT_EQ(after.fft_overlap_percent, 0U);
  EXPECT_EQ(after.window_kind, dsp::WindowKind::Kaiser);
  EXPECT_FALSE(after.spectrogram_enabled->load());
  EXPECT_TRUE(after.peak_hold->load());
  EXPECT_EQ(after.trace_mode, dsp::TraceMode::Channels);
  EXPECT_EQ(after.spectrum_processing, before.spectrum_processing);
  EXPECT_EQ(after.band_view, 1U);
  EXPECT_EQ(after.band_weighting, dsp::FrequencyWeighting::C);
  EXPECT_EQ(after.output_path, "takes/session.wav");
  EXPECT_EQ(after.split_every, before.split_every);
  EXPECT_EQ(after.status, "Idle");
  // Capturing the restored app gives back exactly the first capture.
  EXPECT_EQ(capture_settings(after, WindowGeometry{800, 600, 10, 20}), captured);
}

TEST_F(SettingsApply, ADeviceIsFoundByNameWhenItsIdChanged) {
  script->devices = {fake_device("3", "Mic"), fake_device("4", "USB Interface", {48000}, {2, 4})};
  auto app = make_app();
  Settings s;
  // Id "7" matches no listed device, so the name finds device 1, and 4 channels is index 1 of {2,
  // 4}.
  s.device_id = "7";
  s.device_name = "USB Interface";
  s.channels = 4;
  EXPECT_EQ(apply_settings(s, app), "");
  EXPECT_EQ(app.selected_device, 1U);
  EXPECT_EQ(app.selected_channels, 1U);
}

TEST_F(SettingsApply, AnAbsentDeviceLeavesTheDefaultDeviceAndSaysSo) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}, false, 48000, 2)};
  auto app = make_app();
  Settings s;
  s.device_id = "gone";
  s.device_name = "Unplugged Interface";
  s.sample_rate = 44100;
  s.fft_size = 2048;
  const std::string problems = apply_settings(s, app);
  EXPECT_NE(problems.find("Unplugged Interface"), std::string::npos) << problems;
  EXPECT_EQ(app.selected_device, 0U);
  // Rate index 1 is 48000 in {44100, 48000}, not the remembered 44100 at index 0.
  EXPECT_EQ(app.selected_sample_rate, 1U) << "the device's own default, not the remembered rate";
  EXPECT_EQ(app.fft_size, 2048U) << "the rest still applies";
}

// The USB microphone the user chose is unplugged at start: the default device stands in, the
// window says so, the file keeps naming the microphone, and when it is plugged in again it is
// selected on the remembered format.
TEST_F(SettingsApply, AnAbsentDeviceStaysRememberedAndIsSelectedWhenItAppears) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}, false, 48000, 2)};
  auto app = make_app();
  Settings s;
  s.device_id = "usb-7";
  s.device_name = "USB Microphone";
  s.sample_rate = 96000;
  s.channels = 1;
  EXPECT_NE(apply_settings(s, app).find("USB Microphone"), std::string::npos);
  EXPECT_EQ(app.selected_device, 0U) << "the fallback";
  const Settings waiting = capture_settings(app, std::nullopt);
  EXPECT_EQ(waiting.device_id, "usb-7");
  EXPECT_EQ(waiting.device_name, "USB Microphone");
  EXPECT_EQ(waiting.sample_rate, 96000U);
  EXPECT_EQ(waiting.channels, 1U);
  testing::ScriptedWidgets ui;
  app.draw_controls(ui);
  EXPECT_TRUE(ui.has_text("\"USB Microphone\" is not connected: \"Mic\" is used until it is."));

  // Other devices coming and going change nothing.
  {
    std::lock_guard lock(script->mutex);
    script->devices.push_back(fake_device("d1", "Webcam"));
    script->devices_changed = true;
  }
  // Adding a device that is not the remembered one must not end the wait.
  app.poll_recording();
  EXPECT_TRUE(app.awaited_device.has_value());
  EXPECT_EQ(capture_settings(app, std::nullopt).device_id, "usb-7");

  {
    std::lock_guard lock(script->mutex);
    script->devices.push_back(fake_device("usb-7", "USB Microphone", {48000, 96000}, {1, 2}));
    script->devices_changed = true;
  }
  // The idle window looks at the list at most once a second.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // This polls every 50 ms for up to five seconds, until the app stops waiting.
  while (app.awaited_device && std::chrono::steady_clock::now() < give_up) {
    app.poll_recording();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(app.awaited_device.has_value()) << "selected when it appeared";
  ASSERT_LT(app.selected_device, app.devices.size());
  EXPECT_EQ(app.devices[app.selected_device].id, "usb-7");
  const Settings back = capture_settings(app, std::nullopt);
  EXPECT_EQ(back.device_id, "usb-7");
  // On reconnection, the remembered format is restored: 96000 Hz and 1 channel.
  EXPECT_EQ(back.sample_rate, 96000U);
  EXPECT_EQ(back.channels, 1U);
  testing::ScriptedWidgets after;
  app.draw_controls(after);
  EXPECT_FALSE(after.has_text("\"USB Microphone\" is not connected: \"USB Microphone\" is used "
                              "until it is."));
}

// Picking a device (or another backend) is a new choice: the remembered one is no longer
// awaited, and the file names the pick.
TEST_F(SettingsApply, PickingAnotherDeviceOrBackendEndsTheWaitForTheRememberedOne) {
  script->devices = {fake_device("d0", "Mic"), fake_device("d1", "Webcam")};
  // Each pass builds a fresh app that is waiting for "usb-7", then makes one of the two kinds of
  // pick.
  for (const std::string pick : {"device", "backend"}) {
    auto app = make_app();
    Settings s;
    s.device_id = "usb-7";
    s.device_name = "USB Microphone";
    apply_settings(s, app);
    ASSERT_TRUE(app.awaited_device.has_value());
    testing::ScriptedWidgets ui;
    if (pick == "device") {
      ui.click_entry("device_combo", "Webcam");
    } else {
      ui.click_entry("backend_combo",
                     std::string(backend::BackendChoice(backend::BackendChoice::ScreenCaptureKit)
                                     .display_name()));
    }
    // The click is scripted before the controls are drawn; drawing them is expected to act on it.
    app.draw_controls(ui);
    EXPECT_FALSE(app.awaited_device.has_value()) << pick;
    EXPECT_NE(capture_settings(app, std::nullopt).device_id, "usb-7") << pick;
  }
}

TEST_F(SettingsApply, ARateTheDeviceNoLongerOffersLeavesItsDefault) {
  script->devices = {fake_device("d0", "Mic", {44100, 48000}, {1, 2}, false, 48000, 2)};
  auto app = make_app();
  Settings s;
  s.device_id = "d0";
  // Neither 192000 nor 6 is offered, so both selections stay at index 1 with no problem reported;
  // a missing format, unlike a missing device, is not reported.
  s.sample_rate = 192000;
  s.channels = 6;
  EXPECT_EQ(apply_settings(s, app), "");
  EXPECT_EQ(app.selected_sample_rate, 1U);
  EXPECT_EQ(app.selected_channels, 1U);
}

TEST_F(SettingsApply, TheRememberedBackendIsListed) {
  script->devices = {fake_device("d0", "Mic")};
  auto app = make_app();
  Settings s;
  s.backend = backend::BackendChoice::ScreenCaptureKit;
  EXPECT_EQ(apply_settings(s, app), "");
  EXPECT_EQ(app.backend_choice, backend::BackendChoice::ScreenCaptureKit);
  EXPECT_EQ(app.backend->backend_name(), "Screen & app audio");
  EXPECT_EQ(app.status, "Idle");
}

// One row of the fit table: a preferred size, a work area, and the size expected from fit_window.
struct FitCase {
  const char* name;
  int width, height;
  ScreenArea area;
  int expected_width, expected_height;
};

void PrintTo(const FitCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(WindowFit, ThePreferredSizeShrinksToTheWorkArea) {
  const FitCase& c = GetParam();
  // The numbers show that each side is capped at the area's side less twice the last argument,
  // here 48. For example, 768 − 48 = 720 and 736 − 48 = 688. The TinyScreen row shows a result of
  // 400 by 300 even though that is larger than its 320 by 240 area.
  const WindowGeometry fitted = fit_window(c.width, c.height, c.area, 24);
  EXPECT_EQ(fitted.width, c.expected_width);
  EXPECT_EQ(fitted.height, c.expected_height);
  EXPECT_FALSE(fitted.x.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowFit,
    ::testing::Values(FitCase{"LargeScreen", 1280, 1080, {0, 0, 1920, 1200}, 1280, 1080},
                      FitCase{"Laptop1366x768", 1280, 1080, {0, 0, 1366, 768}, 1280, 720},
                      FitCase{"PanelTakesTheTop", 1280, 1080, {0, 32, 1366, 736}, 1280, 688},
                      FitCase{"DoubleScale", 2560, 2160, {0, 0, 2880, 1800}, 2560, 1752},
                      FitCase{"TinyScreen", 1280, 1080, {0, 0, 320, 240}, 400, 300}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// x = 2500 lies on no monitor, so the position is dropped. The size fits the primary: 1366 − 48 =
// 1318 and 768 − 48 = 720.
TEST(WindowPlacement, APositionOnNoMonitorIsDroppedAndTheSizeFitsThePrimary) {
  const std::vector<ScreenArea> monitors{{0, 0, 1366, 768}};
  const WindowGeometry placed =
      place_remembered_window(WindowGeometry{1800, 1000, 2500, 100}, monitors, monitors[0], 24);
  EXPECT_FALSE(placed.x.has_value());
  EXPECT_FALSE(placed.y.has_value());
  EXPECT_EQ(placed.width, 1318);
  EXPECT_EQ(placed.height, 720);
}

TEST(WindowPlacement, APositionOnASecondMonitorIsKeptAndFitsThatMonitor) {
  const std::vector<ScreenArea> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // x = 2000 lies on the second monitor, which starts at 1920. The width is capped at 1280 − 48 =
  // 1232, while the height of 900 is already within 1024 − 48 = 976.
  const WindowGeometry placed =
      place_remembered_window(WindowGeometry{1500, 900, 2000, 40}, monitors, monitors[0], 24);
  EXPECT_EQ(placed.x, 2000);
  EXPECT_EQ(placed.y, 40);
  EXPECT_EQ(placed.width, 1232);
  EXPECT_EQ(placed.height, 900);
}

TEST(WindowPlacement, AWindowWhoseTitleBarBarelyTouchesAMonitorIsNotOnIt) {
  const std::vector<ScreenArea> monitors{{0, 0, 1920, 1080}};
  // Only the rightmost 20 columns of the title bar would be on the screen.
  const WindowGeometry placed =
      place_remembered_window(WindowGeometry{800, 600, -780, 100}, monitors, monitors[0], 24);
  // At x = −780, only 20 of the 800 columns lie on the screen, so this does not count as on it and
  // the position is dropped.
  EXPECT_FALSE(placed.x.has_value());
  // Fully on it, but for the frame above the top edge.
  const WindowGeometry kept =
      place_remembered_window(WindowGeometry{800, 600, 100, 0}, monitors, monitors[0], 24);
  EXPECT_EQ(kept.x, 100);
  EXPECT_EQ(kept.y, 0);
}

}  // namespace
}  // namespace velarion::app
