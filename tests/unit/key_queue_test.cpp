// Keys handed to the toolkit a frame at a time: nothing lost, order kept.
#include "app/key_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velarion::app {
namespace {

constexpr int kBackspace = 259;
constexpr int kLeft = 263;
constexpr int kShift = 340;
constexpr int kA = 65;

// One frame as the toolkit sees it: which keys are down, and the characters typed.
struct Frame {
  std::vector<int> down;
  std::u32string typed;
  bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& f, std::ostream* os) {
  *os << "{down:";
  for (int k : f.down) *os << ' ' << k;
  *os << ", typed: " << f.typed.size() << " chars}";
}

class KeyQueueTest : public ::testing::Test {
 protected:
  Frame frame() {
    Frame f;
    queue.deliver(keys, [&f](char32_t c) { f.typed.push_back(c); });
    for (int k = 0; k < static_cast<int>(keys.size()); ++k) {
      if (keys[static_cast<std::size_t>(k)]) f.down.push_back(k);
    }
    return f;
  }

  KeyQueue queue;
  std::array<bool, 512> keys{};
};

TEST_F(KeyQueueTest, ATapBetweenTwoFramesIsPressedInOneFrameAndReleasedInTheNext) {
  queue.key(kBackspace, true);
  queue.key(kBackspace, false);
  EXPECT_EQ(frame(), (Frame{{kBackspace}, U""}));
  EXPECT_EQ(frame(), (Frame{{}, U""}));
  EXPECT_TRUE(queue.empty());
}

TEST_F(KeyQueueTest, QuickTapsOfOneKeyEachTakeTwoFrames) {
  for (int i = 0; i < 3; ++i) {
    queue.key(kLeft, true);
    queue.key(kLeft, false);
  }
  int presses = 0;
  bool was_down = false;
  for (int i = 0; i < 6; ++i) {
    const bool down = frame().down == std::vector<int>{kLeft};
    if (down && !was_down) ++presses;
    was_down = down;
  }
  EXPECT_EQ(presses, 3);
  EXPECT_TRUE(queue.empty());
}

TEST_F(KeyQueueTest, DifferentKeysChangeInTheSameFrame) {
  queue.key(kShift, true);
  queue.key(kLeft, true);
  queue.key(kLeft, false);
  EXPECT_EQ(frame(), (Frame{{kLeft, kShift}, U""}));
  EXPECT_EQ(frame(), (Frame{{kShift}, U""}));
}

TEST_F(KeyQueueTest, ACharacterAfterAKeyPressWaitsForTheNextFrame) {
  // Backspace, then "x": the text field must see the deletion before the insertion.
  queue.key(kBackspace, true);
  queue.key(kBackspace, false);
  queue.key(kA, true);
  queue.character(U'x');
  queue.key(kA, false);
  EXPECT_EQ(frame(), (Frame{{kBackspace}, U""}));
  EXPECT_EQ(frame(), (Frame{{kA}, U""}));
  EXPECT_EQ(frame(), (Frame{{}, U"x"}));
  EXPECT_TRUE(queue.empty());
}

TEST_F(KeyQueueTest, CharactersWithoutKeyChangesFlowTogether) {
  for (char32_t c : std::u32string(U"caf\u00E9 \u2014")) queue.character(c);
  EXPECT_EQ(frame(), (Frame{{}, U"caf\u00E9 \u2014"}));
}

TEST_F(KeyQueueTest, PressesOfKeysAlreadyDownAndStrayReleasesChangeNothing) {
  queue.key(kA, false);  // never pressed
  queue.key(kShift, true);
  queue.key(kShift, true);  // a second press while down
  queue.key(-1, true);      // a key the toolkit has no slot for
  queue.key(600, true);
  queue.character(U'Q');
  EXPECT_EQ(frame(), (Frame{{kShift}, U""}));
  EXPECT_EQ(frame(), (Frame{{kShift}, U"Q"}));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace velarion::app
