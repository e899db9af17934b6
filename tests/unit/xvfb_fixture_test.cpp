// The Xvfb fixture beside an X server it did not start: it takes another display, refuses the one
// that server holds, and its stop never ends that server, even when its pid file names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "private_xvfb.hpp"
#include "temp_dir.hpp"

namespace velarion::testing {
namespace {

const std::string kScript = std::string(VELARION_SOURCE_DIR) + "/scripts/xvfb-fixture.sh";

int fixture(const std::string& arguments, const std::string& log) {
  const std::string command = "bash '" + kScript + "' " + arguments + " >>'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool answers(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " xdpyinfo >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

class XvfbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(other_.display().empty()) << "the other X server did not start";
    ASSERT_TRUE(answers(other_.display()));
  }
  void TearDown() override {
    // Whatever the fixture started here ends with the test.
    (void)fixture("stop '" + dir_.file("xvfb") + "'", log());
    // The server this test did not give to the fixture runs on, untouched.
    EXPECT_TRUE(other_.running()) << read_text_file(log());
    EXPECT_TRUE(answers(other_.display()));
  }
  std::string log() const { return dir_.file("fixture.log"); }
  std::string runtime() const {
    // Appended, not built with operator+: GCC 12 at -O3 warns (-Werror=restrict) on that.
    std::string quoted = "'";
    quoted += dir_.file("xvfb");
    quoted += "'";
    return quoted;
  }

  // Someone else's server, as another developer's tests would have it.
  PrivateXvfb other_{640, 480};
  TempDir dir_;
};

TEST_F(XvfbFixture, TakesAFreeDisplayAndStopsOnlyItsOwnServer) {
  ASSERT_EQ(fixture("start " + runtime(), log()), 0) << read_text_file(log());
  const std::string display = first_word(dir_.file("xvfb/display"));
  ASSERT_FALSE(display.empty());
  EXPECT_NE(display, other_.display());
  EXPECT_TRUE(answers(display));

  ASSERT_EQ(fixture("stop " + runtime(), log()), 0) << read_text_file(log());
  EXPECT_FALSE(answers(display));
}

TEST_F(XvfbFixture, RefusesADisplayAnotherServerHolds) {
  EXPECT_NE(fixture("start " + runtime() + " " + other_.display(), log()), 0);
  EXPECT_NE(read_text_file(log()).find("held by another X server"), std::string::npos)
      << read_text_file(log());
}

TEST_F(XvfbFixture, AStalePidFileNamingAnotherServerStopsNothing) {
  std::filesystem::create_directories(dir_.file("xvfb"));
  // A pid file of the old form (the pid alone), and one whose start time is not that process's:
  // both name a process the fixture did not start.
  for (const std::string& content :
       {std::to_string(other_.pid()), std::to_string(other_.pid()) + " 1"}) {
    std::ofstream(dir_.file("xvfb/xvfb.pid")) << content << '\n';
    EXPECT_EQ(fixture("stop " + runtime(), log()), 0) << read_text_file(log());
    EXPECT_TRUE(other_.running()) << content;
  }
}

}  // namespace
}  // namespace velarion::testing
