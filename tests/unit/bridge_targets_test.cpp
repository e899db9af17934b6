// Listing of capture targets through the C interface, over the scripted service.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audiotap.h"
#include "callback_recorder.hpp"
#include "core.hpp"
#include "scripted_service.hpp"

namespace velarion::bridge {
namespace {

using testing::CallbackRecorder;
using testing::ScopedService;
using testing::ScriptedService;

// U+00D7 and U+2014 as UTF-8 bytes, spelled out so the test does not depend on source encoding.
constexpr const char* kTimes = "\xC3\x97";
// Used as the separator between owner and title in window names, with a space on each side.
constexpr const char* kEmDash = "\xE2\x80\x94";

// A copy of one SckitTarget entry that owns its name, so a listing can still be compared after its
// C list is freed. The defaulted == compares id, kind and name.
struct Record {
  std::uint64_t id;
  std::uint32_t kind;
  std::string name;
  bool operator==(const Record&) const = default;
};

// gtest finds PrintTo through argument-dependent lookup and uses it to print Records in failure
// messages instead of raw bytes.
void PrintTo(const Record& record, std::ostream* os) {
  *os << "{" << record.id << ", " << record.kind << ", \"" << record.name << "\"}";
}

// Copies the list's count entries in order. A null name becomes "<null>" because a std::string
// cannot be built from a null pointer; this lets a test see a name the bridge left null.
std::vector<Record> records_of(const SckitTargetList& list) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < list.count; ++i) {
    const SckitTarget& item = list.items[i];
    records.push_back({item.id, item.kind, item.name != nullptr ? item.name : "<null>"});
  }
  return records;
}

// Designated initializers name only id, title and owner, so the other WindowInfo fields take their
// defaults.
WindowInfo window(std::uint32_t id, std::optional<std::string> title,
                  std::optional<WindowOwner> owner) {
  return {.window_id = id, .title = std::move(title), .owner = std::move(owner)};
}

WindowOwner owner(std::optional<std::string> name) {
  return WindowOwner{std::move(name)};
}

// Members are initialized in declaration order, so service exists before installed is built from
// it, and each test gets a fresh scripted service installed for its whole run.
class BridgeListTargets : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  ScopedService installed{service};
  CallbackRecorder recorder;

  // Lists through the exported function; the list is freed by the test.
  std::vector<Record> list_ok() {
    // Zero-initialized, so a call that writes nothing still leaves a null list that free accepts.
    SckitTargetList list{};
    EXPECT_TRUE(sckit_list_targets(&list, &CallbackRecorder::on_error, &recorder));
    std::vector<Record> records = records_of(list);
    // Freed only after records_of has copied every name, so the returned records never point into
    // freed memory.
    sckit_free_target_list(list.items, list.count);
    return records;
  }
};

// Displays come first, then applications, then windows, and each group keeps the service's order.
// Display id 0 drops the number, a missing app name becomes "Unknown App", and a missing or empty
// title becomes "(Untitled Window)". A missing owner and an owner without a name both read as
// "Unknown App".
TEST_F(BridgeListTargets, ListsDisplaysThenApplicationsThenWindowsInServiceOrder) {
  ShareableContent content;
  content.displays = {{.display_id = 1, .width = 800, .height = 600},
                      {.display_id = 0, .width = 1920, .height = 1080}};
  content.applications = {{.process_id = 101, .name = "Editor"},
                          {.process_id = 202, .name = std::nullopt}};
  content.windows = {window(11, "Notes", owner("Editor")),
                     window(12, std::nullopt, owner("Editor")), window(13, "", owner(std::nullopt)),
                     window(14, "Orphan", std::nullopt)};
  service->set_content(content);

  // For example, display 1 at 800 by 600 reads "[Display] Display 1 (800", then the multiplication
  // sign, then "600)".
  const std::vector<Record> expected = {
      {1, SCKIT_KIND_DISPLAY, std::string("[Display] Display 1 (800") + kTimes + "600)"},
      {0, SCKIT_KIND_DISPLAY, std::string("[Display] Display (1920") + kTimes + "1080)"},
      {101, SCKIT_KIND_APPLICATION, "[App] Editor"},
      {202, SCKIT_KIND_APPLICATION, "[App] Unknown App"},
      {11, SCKIT_KIND_WINDOW, std::string("[Window] Editor ") + kEmDash + " Notes"},
      {12, SCKIT_KIND_WINDOW, std::string("[Window] Editor ") + kEmDash + " (Untitled Window)"},
      {13, SCKIT_KIND_WINDOW,
       std::string("[Window] Unknown App ") + kEmDash + " (Untitled Window)"},
      {14, SCKIT_KIND_WINDOW, std::string("[Window] Unknown App ") + kEmDash + " Orphan"},
  };
  EXPECT_EQ(list_ok(), expected);
  EXPECT_TRUE(recorder.errors().empty());
}

// Each case holds exactly one target, so its listing must produce exactly one record whose name is
// checked.
TEST_F(BridgeListTargets, NamesEachKindOfTarget) {
  struct Case {
    const char* what;
    ShareableContent content;
    std::string name;
  };
  // These helpers build content with a single target of one kind and leave the other groups empty.
  const auto one_display = [](DisplayInfo d) {
    ShareableContent c;
    c.displays = {d};
    return c;
  };
  const auto one_app = [](ApplicationInfo a) {
    ShareableContent c;
    c.applications = {a};
    return c;
  };
  const auto one_window = [](WindowInfo w) {
    ShareableContent c;
    c.windows = {w};
    return c;
  };
  const std::string dash = std::string(" ") + kEmDash + " ";
  // The cases show where empty differs from missing. An empty app name stays empty ("[App] "). An
  // empty title is treated like a missing one. An empty owner name is kept, which leaves two
  // spaces before the dash. The non-ASCII name is split into two literals because a \x escape
  // would otherwise swallow the following hex letter.
  const std::vector<Case> cases = {
      {"display", one_display({1, 800, 600}),
       std::string("[Display] Display 1 (800") + kTimes + "600)"},
      {"display id 0", one_display({0, 1280, 720}),
       std::string("[Display] Display (1280") + kTimes + "720)"},
      {"unsigned 32-bit values", one_display({4294967295u, 4294967295u, 0}),
       std::string("[Display] Display 4294967295 (4294967295") + kTimes + "0)"},
      {"app", one_app({7, "Editor"}), "[App] Editor"},
      {"app without name", one_app({7, std::nullopt}), "[App] Unknown App"},
      {"app with empty name", one_app({7, ""}), "[App] "},
      {"app with non-ASCII name",
       one_app({7,
                "Gr\xC3\xBC\xC3\x9F"
                "e"}),
       "[App] Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"window", one_window(window(5, "Notes", owner("Editor"))),
       "[Window] Editor" + dash + "Notes"},
      {"window without title", one_window(window(5, std::nullopt, owner("Editor"))),
       "[Window] Editor" + dash + "(Untitled Window)"},
      {"window with empty title", one_window(window(5, "", owner("Editor"))),
       "[Window] Editor" + dash + "(Untitled Window)"},
      {"window without owner", one_window(window(5, "Notes", std::nullopt)),
       "[Window] Unknown App" + dash + "Notes"},
      {"window whose owner has no name", one_window(window(5, "Notes", owner(std::nullopt))),
       "[Window] Unknown App" + dash + "Notes"},
      {"window whose owner has an empty name", one_window(window(5, "Notes", owner(""))),
       "[Window] " + dash + "Notes"},
  };
  // Each case replaces the service's content before listing, and SCOPED_TRACE labels any failure
  // with the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service->set_content(c.content);
    const std::vector<Record> records = list_ok();
    // ASSERT ends the whole test on a wrong count, because reading records[0] from an empty vector
    // would go out of range.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, c.name);
  }
}

// Ids are widened to 64 bits by kind. Unsigned display and window ids are zero-extended, so
// 4294967295 stays 0xFFFFFFFF. The signed pid -1 is sign-extended to all ones. The same id under
// two kinds gives two entries.
TEST_F(BridgeListTargets, WidensIdsPerKindAndKeepsEqualIdsOfDifferentKinds) {
  ShareableContent content;
  content.displays = {{.display_id = 4294967295u, .width = 1, .height = 1}};
  content.applications = {{.process_id = -1, .name = "Negative"}, {.process_id = 11, .name = "A"}};
  content.windows = {window(4294967295u, "Max", std::nullopt), window(11, "W", std::nullopt)};
  service->set_content(content);

  const std::vector<Record> records = list_ok();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].id, 0x00000000FFFFFFFFull);  // display id: zero-extended
  EXPECT_EQ(records[1].id, 0xFFFFFFFFFFFFFFFFull);  // pid: sign-extended
  EXPECT_EQ(records[3].id, 0x00000000FFFFFFFFull);  // window id: zero-extended
  // The indices follow the listing order: 0 is the display, 1 and 2 are pids -1 and 11, 3 and 4
  // are windows 4294967295 and 11.
  EXPECT_EQ(records[2].id, 11u);
  EXPECT_EQ(records[2].kind, SCKIT_KIND_APPLICATION);
  EXPECT_EQ(records[4].id, 11u);
  EXPECT_EQ(records[4].kind, SCKIT_KIND_WINDOW);
}

TEST_F(BridgeListTargets, EmptyContentIsAnEmptySuccessfulListing) {
  service->set_content({});
  // The list starts with a bogus pointer and a count of 99, which shows that a successful empty
  // listing overwrites the count rather than relying on the caller to clear it.
  SckitTargetList list{reinterpret_cast<SckitTarget*>(0x1), 99};
  ASSERT_TRUE(sckit_list_targets(&list, &CallbackRecorder::on_error, &recorder));
  EXPECT_EQ(list.count, 0u);
  sckit_free_target_list(list.items, list.count);
  // Freeing a null array is accepted with any count, as the next line shows with 12345.
  sckit_free_target_list(nullptr, 0);
  sckit_free_target_list(nullptr, 12345);  // null items: nothing to free, whatever the count
  EXPECT_TRUE(recorder.errors().empty());
}

// A null output fails before the service is queried and without calling the error callback.
TEST_F(BridgeListTargets, NullOutFailsWithoutReportOrQuery) {
  EXPECT_FALSE(sckit_list_targets(nullptr, &CallbackRecorder::on_error, &recorder));
  EXPECT_TRUE(recorder.errors().empty());
  EXPECT_EQ(service->query_count(), 0);
}

// Each failure reports exactly one message on the calling thread and resets the list to null and
// 0. An error still fails the listing when content came with it. A missing description and a
// result with neither content nor error each get a fixed message.
TEST_F(BridgeListTargets, QueryFailuresReportAndLeaveTheListEmpty) {
  ShareableContent some;
  some.displays = {{1, 800, 600}};
  struct Case {
    const char* what;
    ContentQueryResult result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"error",
       {std::nullopt, ServiceError{"The user declined TCCs for application"}},
       "The user declined TCCs for application"},
      {"error without description",
       {std::nullopt, ServiceError{std::nullopt}},
       "Unknown screen-capture error"},
      {"neither content nor error",
       {std::nullopt, std::nullopt},
       "Failed to query shareable content"},
      {"error together with content", {some, ServiceError{"Partial failure"}}, "Partial failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recorder per case, so one case's message cannot be counted in the next.
    CallbackRecorder local;
    service->set_query_result(c.result);
    SckitTargetList list{reinterpret_cast<SckitTarget*>(0x1), 99};
    EXPECT_FALSE(sckit_list_targets(&list, &CallbackRecorder::on_error, &local));
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    const auto errors = local.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.message);
    // The error callback runs synchronously on the thread that called sckit_list_targets.
    EXPECT_EQ(errors[0].thread, std::this_thread::get_id());
  }
}

// With no error callback the listing still fails and clears the list. The message is simply
// dropped.
TEST_F(BridgeListTargets, NullErrorCallbackFailsSilently) {
  service->set_query_result({std::nullopt, ServiceError{"denied"}});
  SckitTargetList list{reinterpret_cast<SckitTarget*>(0x1), 99};
  EXPECT_FALSE(sckit_list_targets(&list, nullptr, &recorder));
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0u);
}

// Nothing is cached: the second listing sees the new content, and the service counts two queries.
TEST_F(BridgeListTargets, EveryListingQueriesAfresh) {
  ShareableContent first;
  first.applications = {{1, "One"}};
  service->set_content(first);
  EXPECT_EQ(list_ok(), (std::vector<Record>{{1, SCKIT_KIND_APPLICATION, "[App] One"}}));
  ShareableContent second;
  second.applications = {{2, "Two"}};
  service->set_content(second);
  EXPECT_EQ(list_ok(), (std::vector<Record>{{2, SCKIT_KIND_APPLICATION, "[App] Two"}}));
  EXPECT_EQ(service->query_count(), 2);
}

// Four threads run 50 listings each, with no callback and no user data. A good listing has the
// display and the window, so the total must be 4 × 50 = 200.
TEST_F(BridgeListTargets, ListingsFromSeveralThreadsAreIndependent) {
  ShareableContent content;
  content.displays = {{1, 800, 600}};
  content.windows = {window(3, "T", owner("O"))};
  service->set_content(content);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        SckitTargetList list{};
        if (sckit_list_targets(&list, nullptr, nullptr) && list.count == 2) good.fetch_add(1);
        // Freed even when the call fails, since a failed listing leaves a null array that free
        // accepts.
        sckit_free_target_list(list.items, list.count);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 200);
}

// Allocation failures, through the core with a failing C allocator.
struct AllocatorScript {
  // These statics are shared by every test that uses the script, so each such test calls reset()
  // before building an allocator.
  static inline std::size_t calloc_count = 0;
  static inline std::size_t calloc_size = 0;
  static inline bool calloc_fails = false;
  static inline int malloc_calls = 0;
  static inline int failing_malloc_call = -1;  // 0-based; -1: none fails

  static void reset() {
    calloc_count = calloc_size = 0;
    calloc_fails = false;
    malloc_calls = 0;
    failing_malloc_call = -1;
  }
  // The calloc-like function records its last arguments and returns null when calloc_fails is set.
  // The malloc-like function counts its calls and fails only the call whose 0-based index equals
  // failing_malloc_call. Because the count starts at 0 and only rises, -1 never matches.
  static TargetAllocator allocator() {
    return {[](std::size_t count, std::size_t size) -> void* {
              calloc_count = count;
              calloc_size = size;
              return calloc_fails ? nullptr : std::calloc(count, size);
            },
            [](std::size_t size) -> void* {
              return malloc_calls++ == failing_malloc_call ? nullptr : std::malloc(size);
            }};
  }
};

// One display and two apps give a single zero-filled calloc of 3 records of 24 bytes each, plus
// one malloc per name: 3 in all.
TEST_F(BridgeListTargets, RecordArrayIsOneZeroFilledCallocOfRecordSize) {
  ShareableContent content;
  content.displays = {{1, 800, 600}};
  content.applications = {{2, "A"}, {3, "B"}};
  AllocatorScript::reset();
  service->set_content(content);
  SckitTargetList list{};
  // Calls the core's list_targets directly with the scripted service and allocator, bypassing the
  // exported function.
  ASSERT_TRUE(list_targets(*service, &list, nullptr, nullptr, AllocatorScript::allocator()));
  EXPECT_EQ(AllocatorScript::calloc_count, 3u);
  EXPECT_EQ(AllocatorScript::calloc_size, 24u);
  EXPECT_EQ(AllocatorScript::malloc_calls, 3);
  free_target_list(list.items, list.count);
}

// When the record array cannot be allocated, the listing fails, clears the list and reports the
// out-of-memory message.
TEST_F(BridgeListTargets, FailedArrayAllocationReportsOutOfMemory) {
  ShareableContent content;
  content.displays = {{1, 800, 600}};
  AllocatorScript::reset();
  AllocatorScript::calloc_fails = true;
  service->set_content(content);
  SckitTargetList list{reinterpret_cast<SckitTarget*>(0x1), 99};
  EXPECT_FALSE(list_targets(*service, &list, &CallbackRecorder::on_error, &recorder,
                            AllocatorScript::allocator()));
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Out of memory allocating target list"});
}

// failing_malloc_call = 1 fails the second name copy, "[App] Two". That entry keeps its id with a
// null name, the other names survive, and the listing still succeeds without reporting an error.
TEST_F(BridgeListTargets, FailedNameCopyLeavesThatNameNullAndSucceeds) {
  ShareableContent content;
  content.applications = {{1, "One"}, {2, "Two"}, {3, "Three"}};
  AllocatorScript::reset();
  AllocatorScript::failing_malloc_call = 1;
  service->set_content(content);
  SckitTargetList list{};
  ASSERT_TRUE(list_targets(*service, &list, &CallbackRecorder::on_error, &recorder,
                           AllocatorScript::allocator()));
  ASSERT_EQ(list.count, 3u);
  EXPECT_STREQ(list.items[0].name, "[App] One");
  EXPECT_EQ(list.items[1].name, nullptr);
  EXPECT_EQ(list.items[1].id, 2u);
  EXPECT_STREQ(list.items[2].name, "[App] Three");
  EXPECT_TRUE(recorder.errors().empty());
  // The exported free must handle a list in which one name is null.
  sckit_free_target_list(list.items, list.count);
}

}  // namespace
}  // namespace velarion::bridge
