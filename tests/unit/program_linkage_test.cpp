// The program binds libaudiotap at link time and finds it beside itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

#if defined(__APPLE__)
// The library's install name stays bare; the program's load command names the copy in the
// bundle's Frameworks folder, whatever the working directory.
TEST(ProgramLinkage, LoadsLibaudiotapFromTheBundle) {
  const std::string loads = command_output("otool -L '" VELARION_PROGRAM "'");
  ASSERT_FALSE(loads.empty()) << "otool gave nothing for " VELARION_PROGRAM;
  EXPECT_NE(loads.find("\t@executable_path/../Frameworks/libaudiotap.dylib "), std::string::npos)
      << loads;
  EXPECT_EQ(loads.find("\tlibaudiotap.dylib "), std::string::npos) << loads;
  const std::string name = command_output("otool -D '" VELARION_BINARY_DIR "/libaudiotap.dylib'");
  EXPECT_NE(name.find("\nlibaudiotap.dylib\n"), std::string::npos) << name;
}
#else
TEST(ProgramLinkage, NeedsLibaudiotapByBareNameAndLooksOnlyBesideItself) {
  const std::string dynamic = command_output("readelf -d '" VELARION_PROGRAM "'");
  ASSERT_FALSE(dynamic.empty()) << "readelf gave nothing for " VELARION_PROGRAM;
  EXPECT_NE(dynamic.find("Shared library: [libaudiotap.so]"), std::string::npos) << dynamic;
  EXPECT_NE(dynamic.find("Library runpath: [$ORIGIN]"), std::string::npos) << dynamic;
  // The bridge's functions are bound by the dynamic linker, not looked up at run time.
  const std::string symbols = command_output("nm -D --undefined-only '" VELARION_PROGRAM "'");
  for (const char* name :
       {"sckit_list_targets", "sckit_free_target_list", "sckit_create_target_audio_capture",
        "sckit_start_capture", "sckit_stop_capture", "sckit_destroy_capture"}) {
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  }
}
#endif

}  // namespace
