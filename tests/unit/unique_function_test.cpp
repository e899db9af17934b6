// The move-only callable the audio-library seam's callbacks are held in.
#include "backend/unique_function.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velarion::backend {
namespace {

// A plain function, used to check that a function converts into the holder the same way a lambda
// does.
int twice(int x) {
  return 2 * x;
}

TEST(UniqueFunctionTest, HoldsACallableThatOwnsMoveOnlyState) {
  auto owned = std::make_unique<int>(5);
  int* seen = owned.get();
  // The capture owns a unique_ptr, so this lambda can only be moved, never copied.
  UniqueFunction<int(int)> add = [value = std::move(owned)](int x) { return *value + x; };
  ASSERT_TRUE(add);
  EXPECT_EQ(add(3), 8);

  // Moving hands over the same state; the source is left empty.
  UniqueFunction<int(int)> moved = std::move(add);
  EXPECT_FALSE(add);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_TRUE(moved);
  // 0 + 5 gives the value still stored at seen, because moved now owns that int.
  EXPECT_EQ(moved(0), *seen);
}

TEST(UniqueFunctionTest, StateLivesUntilTheHolderGoes) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    UniqueFunction<void()> keep = [state = std::move(alive)] { ++*state; };
    keep();
    keep();
    EXPECT_EQ(*watch.lock(), 2);
  }
  // Leaving the scope destroys keep and with it the only owner of the int, so the weak_ptr
  // expires.
  EXPECT_TRUE(watch.expired());
}

TEST(UniqueFunctionTest, MutableCallablesKeepTheirChanges) {
  // Each call changes the same stored n, so the counts go 1 and then 2.
  UniqueFunction<int()> counter = [n = 0]() mutable { return ++n; };
  EXPECT_EQ(counter(), 1);
  EXPECT_EQ(counter(), 2);
}

TEST(UniqueFunctionTest, FunctionsAndNullPointers) {
  UniqueFunction<int(int)> from_function = twice;
  EXPECT_EQ(from_function(21), 42);
  int (*none)(int) = nullptr;
  // A null function pointer gives an empty holder.
  const UniqueFunction<int(int)> from_null = none;
  EXPECT_FALSE(from_null);
  const UniqueFunction<int(int)> empty;
  EXPECT_FALSE(empty);
  from_function = nullptr;
  EXPECT_FALSE(from_function);
}

TEST(UniqueFunctionTest, ArgumentsArePassedThroughAsDeclared) {
  std::string last;
  UniqueFunction<void(std::string_view)> record = [&last](std::string_view text) { last = text; };
  record("Audio stream error");
  EXPECT_EQ(last, "Audio stream error");
  // Move-only argument and result types are passed by value through the call.
  UniqueFunction<std::unique_ptr<int>(std::unique_ptr<int>)> pass = [](std::unique_ptr<int> p) {
    *p += 1;
    return p;
  };
  EXPECT_EQ(*pass(std::make_unique<int>(41)), 42);
}

}  // namespace
}  // namespace velarion::backend
