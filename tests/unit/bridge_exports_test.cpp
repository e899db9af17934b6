// The built shared library: exactly the C interface leaves it, under its bare soname.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef AUDIOTAP_LIBRARY_PATH
#error "AUDIOTAP_LIBRARY_PATH must name the built libaudiotap"
#endif

namespace {

// Collects the command's whole standard output in 4096-byte chunks and fails the test on a
// non-zero exit status; if the pipe cannot be opened at all, it returns empty output without
// checking any status.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  std::size_t length = 0;
  while ((length = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, length);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

// The eight C functions that must be the library's only exported text symbols.
const std::set<std::string> kInterface = {
    "sckit_list_targets",  "sckit_free_target_list",     "sckit_create_target_audio_capture",
    "sckit_start_capture", "sckit_stop_capture",         "sckit_destroy_capture",
    "sckit_capture_ended", "sckit_set_hide_own_program",
};

// Every line of `listing` as (type, name).
std::vector<std::pair<std::string, std::string>> symbols(const std::string& listing) {
  // Lines with fewer than three whitespace-separated fields are skipped; the rest give their
  // second and third fields as type and name.
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    std::string type;
    std::string name;
    if (fields >> address >> type >> name) found.emplace_back(type, name);
  }
  return found;
}

#if defined(__APPLE__)

// Names containing AudioOutputHandler may appear with any symbol type; any other non-text export
// fails the test, and the text symbols must equal the interface exactly.
TEST(BridgeLibrary, ExportsExactlyItsInterfaceAndTheOutputHandler) {
  std::set<std::string> text;
  std::set<std::string> other;
  for (const auto& [type, name] :
       symbols(run(std::string("nm -gU '") + AUDIOTAP_LIBRARY_PATH + "'"))) {
    if (type == "T") {
      text.insert(name.substr(1));  // Mach-O names carry a leading underscore
    } else if (name.find("AudioOutputHandler") == std::string::npos) {
      other.insert(type + " " + name);
    }
  }
  EXPECT_EQ(text, kInterface);
  EXPECT_TRUE(other.empty()) << "also exported: " << ::testing::PrintToString(other);
}

// `otool -D` prints the file's path and then its install name, which must be the bare name with no
// directory.
TEST(BridgeLibrary, HasTheBareInstallName) {
  std::istringstream lines(run(std::string("otool -D '") + AUDIOTAP_LIBRARY_PATH + "'"));
  std::string first;
  std::string install_name;
  std::getline(lines, first);  // the file's own path
  std::getline(lines, install_name);
  EXPECT_EQ(install_name, "libaudiotap.dylib");
}

#else

// `--defined-only` leaves out the symbols the library imports, so only its own exports are
// compared.
TEST(BridgeLibrary, ExportsExactlyItsInterface) {
  std::set<std::string> text;
  std::set<std::string> other;
  for (const auto& [type, name] :
       symbols(run(std::string("nm -D --defined-only '") + AUDIOTAP_LIBRARY_PATH + "'"))) {
    if (type == "T") {
      text.insert(name);
    } else {
      other.insert(type + " " + name);
    }
  }
  EXPECT_EQ(text, kInterface);
  // No data, weak or other symbol of the library's own is exported either.
  EXPECT_TRUE(other.empty()) << "also exported: " << ::testing::PrintToString(other);
}

// The SONAMEs are gathered into a set, so if the entry were missing the set would be empty and the
// comparison would fail.
TEST(BridgeLibrary, HasTheBareSoname) {
  std::set<std::string> sonames;
  std::istringstream lines(run(std::string("objdump -p '") + AUDIOTAP_LIBRARY_PATH + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    std::string value;
    if (fields >> tag >> value && tag == "SONAME") sonames.insert(value);
  }
  EXPECT_EQ(sonames, std::set<std::string>{"libaudiotap.so"});
}

#endif

}  // namespace
