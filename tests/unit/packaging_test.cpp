// What a user installs: the install tree, the Debian package, and the macOS bundle's Info.plist,
// each checked with the tools distributions and Apple's format use (desktop-file-validate,
// appstreamcli, dpkg-deb, lintian, python3's plistlib).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velarion::testing::TempDir;

// Result of one shell command; a status of -1 means popen failed or the command did not exit
// normally, for example when a signal killed it.
struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

// Runs the command through the shell and reads its output until fread returns 0, so `text` holds
// everything printed before exit. The " 2>&1" merges standard error into the same pipe, so failure
// messages reach the assertion text.
Output run(const std::string& command) {
  Output out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  // pclose returns the wait status, which WIFEXITED and WEXITSTATUS turn into the exit code; exit
  // code 3 gives status 3, a killed command gives -1.
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// "command -v" exits 0 only when the shell can find the tool, and its output is discarded, so only
// the status matters. Tests use this to skip rather than fail on machines without a tool.
bool have(const std::string& tool) {
  return run("command -v " + tool + " >/dev/null").status == 0;
}

// Single quotes keep temporary paths with spaces as one shell word in the commands built below.
std::string quoted(const fs::path& path) {
  std::string text = "'";
  text += path.string();
  text += '\'';
  return text;
}

// Only non-directories are collected, so empty folders never show up in the comparison. A set
// makes equality independent of the iterator's order.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// Width and height from a PNG's header.
std::pair<int, int> png_size(const fs::path& path) {
  // A missing or short file leaves the header zeroed, giving {0, 0}, so the size check fails and
  // reports the path instead of crashing.
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // PNG stores width and height big-endian in the IHDR chunk, right after the 8-byte signature and
  // the chunk's length and type, hence offsets 16 and 20. Bytes 00 00 01 00 give 256.
  const auto be32 = [&](int at) {
    return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
  };
  return {be32(16), be32(20)};
}

// The same id names the desktop entry, the metainfo file and every icon, so one constant keeps the
// expected names consistent.
constexpr const char* kAppId = "org.velarion.Velarion";
// Each size gives one hicolor folder "NxN"; the install-tree list and the icon size test both read
// this list.
const std::vector<int> kIconSizes{16, 24, 32, 48, 64, 128, 256, 512};

// Every file the install puts under its prefix, and nothing else.
std::set<std::string> expected_install_tree(const std::string& libdir) {
  // The library folder comes from the build, so the same list serves the install tree and,
  // prefixed with "./usr/", the Debian package.
  std::set<std::string> files{
      "bin/velarion",
      libdir + "/velarion/libaudiotap.so",
      std::string("share/applications/") + kAppId + ".desktop",
      std::string("share/metainfo/") + kAppId + ".metainfo.xml",
      std::string("share/icons/hicolor/scalable/apps/") + kAppId + ".svg",
      "share/doc/velarion/copyright",
      "share/doc/velarion/changelog.gz",
      "share/man/man1/velarion.1.gz",
  };
  // For 48 this adds "share/icons/hicolor/48x48/apps/org.velarion.Velarion.png"; with eight sizes
  // the tree holds 16 files.
  for (int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    files.insert("share/icons/hicolor/" + folder + "/apps/" + kAppId + ".png");
  }
  return files;
}

#if !defined(__APPLE__)

class InstallTree : public ::testing::Test {
 protected:
  // The install runs once for the whole suite. Its status and output are kept in statics so each
  // test's SetUp can fail with cmake's own message.
  static void SetUpTestSuite() {
    prefix_ = new TempDir();
    const Output installed = run("cmake --install " + quoted(VELARION_BINARY_DIR) + " --prefix " +
                                 quoted(prefix_->path()));
    install_status_ = installed.status;
    install_text_ = new std::string(installed.text);
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete install_text_;
  }
  // Without this assertion, a failed install would show up only as missing files or odd sizes in
  // every test.
  void SetUp() override { ASSERT_EQ(install_status_, 0) << *install_text_; }
  static fs::path prefix() { return prefix_->path(); }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the temporary prefix lives
  // exactly as long as the suite.
  static TempDir* prefix_;
  static int install_status_;
  static std::string* install_text_;
};
TempDir* InstallTree::prefix_ = nullptr;
int InstallTree::install_status_ = -1;
std::string* InstallTree::install_text_ = nullptr;

TEST_F(InstallTree, HoldsTheProgramItsLibraryAndTheDesktopFilesOnly) {
  // Set equality fails on missing files and on extra ones alike.
  EXPECT_EQ(files_under(prefix()), expected_install_tree(VELARION_INSTALL_LIBDIR));
}

TEST_F(InstallTree, IconsAreRenderedAtTheSizeTheirFolderNames) {
  for (int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const fs::path png =
        prefix() / "share/icons/hicolor" / folder / "apps" / (std::string(kAppId) + ".png");
    // The expected (size, size) pair fails on a wrong dimension and on an unreadable file, which
    // png_size reports as (0, 0).
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
  }
}

// The installed program finds libaudiotap in its own tree whatever the working folder: it gets
// as far as looking for a display, which there is none of.
TEST_F(InstallTree, TheProgramLoadsItsLibraryFromAnyFolder) {
  const fs::path program = prefix() / "bin" / "velarion";
  // readelf -d prints the dynamic section, where the runpath must be relative to $ORIGIN, the
  // program's own folder.
  const Output dynamic = run("readelf -d " + quoted(program));
  // With a library folder of "lib" this is "../lib/velarion".
  const std::string libdir = std::string("../") + VELARION_INSTALL_LIBDIR + "/velarion";
  EXPECT_NE(dynamic.text.find("Library runpath: [$ORIGIN/" + libdir + "]"), std::string::npos)
      << dynamic.text;
  // ldd runs from "/", so only the runpath can explain the library being found; $ORIGIN expands
  // unnormalised, which gives ".../bin/../lib/velarion/libaudiotap.so".
  const Output linked = run("cd / && ldd " + quoted(program));
  EXPECT_NE(linked.text.find("libaudiotap.so => " + (prefix() / "bin" / libdir).string() +
                             "/libaudiotap.so"),
            std::string::npos)
      << linked.text;
  // (A sanitizer build's leak report is not what is looked at here.)
  const Output started =
      run("cd / && env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME=" +
          quoted(prefix() / "config") + " " + quoted(program));
  // With no display variables the program should reach its display check and exit 1 with "Error:
  // ". A library the loader cannot find would print a "shared libraries" message, which the last
  // check rejects. XDG_CONFIG_HOME keeps any settings it touches inside the temporary prefix.
  EXPECT_EQ(started.status, 1) << started.text;
  EXPECT_TRUE(started.text.starts_with("Error: ")) << started.text;
  EXPECT_EQ(started.text.find("shared librar"), std::string::npos) << started.text;
}

TEST_F(InstallTree, TheDesktopEntryPassesDesktopFileValidate) {
  if (!have("desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  const fs::path entry = prefix() / "share/applications" / (std::string(kAppId) + ".desktop");
  // The validator can print warnings and still exit 0, so the output must also be empty.
  const Output checked = run("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(checked.status, 0) << checked.text;
  EXPECT_EQ(checked.text, "");
}

TEST_F(InstallTree, TheMetainfoPassesAppstreamcliAndNamesThisVersion) {
  if (!have("appstreamcli")) GTEST_SKIP() << "appstreamcli is not installed (appstream)";
  const fs::path metainfo = prefix() / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml");
  // --no-net keeps validation from depending on network access to the URLs in the file.
  const Output checked = run("appstreamcli validate --no-net " + quoted(metainfo));
  EXPECT_EQ(checked.status, 0) << checked.text;
  std::ifstream in(metainfo);
  std::stringstream text;
  text << in.rdbuf();
  // VELARION_VERSION is a string-literal macro, joined to the surrounding literals at compile
  // time.
  EXPECT_NE(text.str().find("<release version=\"" VELARION_VERSION "\""), std::string::npos);
}

// The licence a user is told: GPL-3.0-or-later in the AppStream data and in the package's
// machine-readable copyright file, whose stanzas lintian and license-checking tools read.
TEST_F(InstallTree, MetainfoAndCopyrightNameTheProjectLicence) {
  // A missing file reads as an empty string, so each find below fails rather than throwing.
  const auto read_all = [](const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string metainfo =
      read_all(prefix() / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml"));
  EXPECT_NE(metainfo.find("<project_license>GPL-3.0-or-later</project_license>"),
            std::string::npos);
  const std::string copyright = read_all(prefix() / "share/doc/velarion/copyright");
  // The machine-readable format requires this header as the file's first line.
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_NE(copyright.find("Files: *\nCopyright: 2026 The Velarion developers\nLicense: GPL-3+\n"),
            std::string::npos);
  EXPECT_EQ(copyright.find("all rights"), std::string::npos);
  // Every licence a stanza or the list of linked libraries names has its text in the file.
  for (const char* licence : {"GPL-3+", "MIT", "BSL-1.0", "BSD-3-clause"}) {
    // In that format a licence's text follows on lines indented by one space, so "License: X"
    // followed by a newline and a space means the text is present.
    EXPECT_NE(copyright.find(std::string("\nLicense: ") + licence + "\n "), std::string::npos)
        << licence;
  }
}

// The Debian package: its files are the install tree under /usr, its dependencies come from
// dpkg-shlibdeps, and lintian finds no error.
class DebianPackage : public ::testing::Test {
 protected:
  // The package is built once per suite with cpack; -B puts the .deb in a temporary folder.
  static void SetUpTestSuite() {
    out_ = new TempDir();
    const Output made =
        run("cpack -G DEB --config " + quoted(fs::path(VELARION_BINARY_DIR) / "CPackConfig.cmake") +
            " -B " + quoted(out_->path()));
    made_ = new Output(made);
  }
  static void TearDownTestSuite() {
    delete out_;
    delete made_;
  }
  // The test skips when dpkg-deb is missing, even if the build succeeded, because every check
  // reads the package with it.
  void SetUp() override {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    ASSERT_EQ(made_->status, 0) << made_->text;
    ASSERT_TRUE(fs::exists(package())) << made_->text;
  }
  // Debian names packages name_version_architecture; the architecture here is fixed to amd64.
  static fs::path package() { return out_->path() / ("velarion_" VELARION_VERSION "_amd64.deb"); }

  static TempDir* out_;
  static Output* made_;
};
TempDir* DebianPackage::out_ = nullptr;
Output* DebianPackage::made_ = nullptr;

TEST_F(DebianPackage, CarriesTheInstallTreeUnderUsr) {
  // --fsys-tarfile writes the data archive to standard output, and tar -t lists entries like
  // "./usr/bin/velarion". Entries ending in '/' are folders and are dropped, matching files_under.
  const Output listing = run("dpkg-deb --fsys-tarfile " + quoted(package()) + " | tar -t");
  ASSERT_EQ(listing.status, 0) << listing.text;
  std::set<std::string> files;
  std::istringstream lines(listing.text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() != '/') files.insert(line);
  }
  std::set<std::string> expected;
  for (const std::string& file : expected_install_tree(VELARION_INSTALL_LIBDIR)) {
    expected.insert("./usr/" + file);
  }
  EXPECT_EQ(files, expected);
}

TEST_F(DebianPackage, DependsOnTheLibrariesTheProgramLinks) {
  const Output depends = run("dpkg-deb -f " + quoted(package()) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.text;
  // Substring matches ignore version constraints and alternatives that dpkg-shlibdeps adds.
  for (const char* library :
       {"libc6", "libglfw3", "libfftw3-single3", "libinih1", "libpulse0", "libx11-6"}) {
    EXPECT_NE(depends.text.find(library), std::string::npos) << library << " in " << depends.text;
  }
  // libsoundio is the device layer of macOS builds only.
  EXPECT_EQ(depends.text.find("libsoundio"), std::string::npos) << depends.text;
  // Its own library is inside it, not a dependency.
  EXPECT_EQ(depends.text.find("audiotap"), std::string::npos) << depends.text;
}

TEST_F(DebianPackage, LintianReportsNoError) {
  if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
  // --tag-display-limit 0 lists every occurrence of each tag. Only lines starting with "E: "
  // count, so warnings and information tags pass.
  const Output checked = run("lintian --tag-display-limit 0 " + quoted(package()));
  std::istringstream lines(checked.text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E: ")) << line;
  }
}

#endif

// The bundle's Info.plist, generated on every system, read by python3's plistlib.
TEST(InfoPlist, NamesTheBundleItsVersionAndTheMicrophoneUse) {
  // Outside the Linux-only block, so it runs wherever the build produced the plist.
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path plist = fs::path(VELARION_BINARY_DIR) / "Info.plist";
  ASSERT_TRUE(fs::exists(plist));
  // The script prints each key in sorted order as key=repr(value), so strings appear single-quoted
  // and booleans as True; the expected values use the same spelling.
  const Output read =
      run("python3 -c 'import plistlib, sys\n"
          "with open(sys.argv[1], \"rb\") as f: p = plistlib.load(f)\n"
          "for k in sorted(p): print(k + \"=\" + repr(p[k]))' " +
          quoted(plist));
  ASSERT_EQ(read.status, 0) << read.text;
  std::map<std::string, std::string> keys;
  std::istringstream lines(read.text);
  for (std::string line; std::getline(lines, line);) {
    // Splitting at the first '=' keeps the key whole even if a value contains '='.
    const auto equals = line.find('=');
    if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  const std::map<std::string, std::string> expected{
      {"CFBundleIdentifier", "'org.velarion.Velarion'"},
      {"CFBundleName", "'Velarion'"},
      {"CFBundleExecutable", "'Velarion'"},
      {"CFBundlePackageType", "'APPL'"},
      {"CFBundleShortVersionString", "'" VELARION_VERSION "'"},
      {"CFBundleVersion", "'" VELARION_VERSION "'"},
      {"LSMinimumSystemVersion", "'" VELARION_MACOS_MINIMUM "'"},
      {"LSApplicationCategoryType", "'public.app-category.music'"},
      {"NSHighResolutionCapable", "True"},
  };
  // operator[] yields an empty string for a missing key, so an absent key fails with an empty
  // value.
  for (const auto& [key, value] : expected) EXPECT_EQ(keys[key], value) << key;
  const std::string microphone = keys["NSMicrophoneUsageDescription"];
  // Only the length is checked; the repr quotes count towards the 20.
  EXPECT_GT(microphone.size(), 20U) << "the text macOS shows when it asks for the microphone";
}
}  // namespace

namespace {

// The options a --help text lists ("--json", "--source", …) and, for the top level, its
// subcommands.
std::set<std::string> help_options(const std::string& help) {
  // An option is "--" at a word start (line start, after a space or a comma) followed by letters,
  // digits or hyphens. "  -j, --json-out=FILE" yields "--json-out" because '=' ends the name; a
  // bare "--" is skipped by the length test.
  std::set<std::string> options;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      const bool starts_word = at == 0 || line[at - 1] == ' ' || line[at - 1] == ',';
      std::size_t end = at + 2;
      while (end < line.size() &&
             (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-')) {
        ++end;
      }
      if (starts_word && end > at + 2) options.insert(line.substr(at, end - at));
    }
  }
  return options;
}

// Starts at "Subcommands:", skips that heading line, then takes the first word of every later line
// indented by two spaces; it returns empty when there is no such heading.
std::vector<std::string> subcommands(const std::string& help) {
  std::vector<std::string> names;
  const auto at = help.find("Subcommands:");
  if (at == std::string::npos) return names;
  std::istringstream lines(help.substr(at));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    if (line.starts_with("  ") && words >> name) names.push_back(name);
  }
  return names;
}

TEST(ManualPage, DocumentsEveryCommandAndEveryOption) {
  // The immediately invoked lambda lets the page text be const; a missing file gives an empty
  // string, which the next assertion catches.
  const std::string page = [] {
    std::ifstream in(fs::path(VELARION_SOURCE_DIR) / "packaging/linux/velarion.1");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  ASSERT_FALSE(page.empty());
  const std::string program = quoted(VELARION_PROGRAM);
  const Output top = run(program + " --help");
  ASSERT_EQ(top.status, 0) << top.text;
  const auto commands = subcommands(top.text);
  ASSERT_FALSE(commands.empty()) << top.text;
  for (const auto& command : commands) {
    // ".SS" is the groff subsection heading, so each subcommand needs its own section.
    EXPECT_NE(page.find(".SS velarion " + command), std::string::npos)
        << "the manual page has no section for `velarion " << command << "`";
    const Output help = run(program + " " + command + " --help");
    ASSERT_EQ(help.status, 0) << help.text;
    for (const auto& option : help_options(help.text)) {
      if (option == "--help" || option == "--version") continue;
      // groff spells a literal hyphen "\-".
      std::string spelled;
      // "--json" becomes "\-\-json", the spelling searched for in the page source.
      for (char c : option) spelled += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find(spelled), std::string::npos)
          << "option " << option << " of `velarion " << command
          << "` is not documented in packaging/linux/velarion.1";
    }
  }
}
}  // namespace
