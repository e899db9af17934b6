// Listing of capturable targets: names, records and their ownership.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core.hpp"

namespace velarion::bridge {
namespace {

// Fallback texts for name parts that are missing, and the two fixed messages list_targets reports
// on its own failures.
constexpr char kUnknownApp[] = "Unknown App";
constexpr char kUntitledWindow[] = "(Untitled Window)";
constexpr char kQueryFailed[] = "Failed to query shareable content";
constexpr char kOutOfMemory[] = "Out of memory allocating target list";

// One listing row, held here before it is copied into the caller's C array.
struct TargetEntry {
  std::uint64_t id = 0;
  std::uint32_t kind = 0;
  std::string name;
};

// Displays first, then applications, then windows, each in the service's order; nothing is
// filtered out.
std::vector<TargetEntry> collect_targets(const ShareableContent& content) {
  std::vector<TargetEntry> entries;
  // Reserved to the exact final count, so the pushes below never reallocate.
  entries.reserve(content.displays.size() + content.applications.size() + content.windows.size());
  for (const auto& display : content.displays) {
    entries.push_back(
        {display_target_id(display), SCKIT_KIND_DISPLAY, display_target_name(display)});
  }
  for (const auto& application : content.applications) {
    entries.push_back({application_target_id(application), SCKIT_KIND_APPLICATION,
                       application_target_name(application)});
  }
  for (const auto& window : content.windows) {
    entries.push_back({window_target_id(window), SCKIT_KIND_WINDOW, window_target_name(window)});
  }
  return entries;
}

// A malloc-ed copy up to the first NUL, or null when the allocation fails.
char* dup_cstr(const std::string& text, const TargetAllocator& allocator) noexcept {
  const std::size_t length = std::strlen(text.c_str());
  auto* copy = static_cast<char*>(allocator.malloc_fn(length + 1));
  // When the allocation fails, nothing is copied and null is returned; list_targets stores that
  // null as the item's name.
  if (copy != nullptr) std::memcpy(copy, text.c_str(), length + 1);
  return copy;
}

}  // namespace

// Wraps plain calloc and malloc, so what these return can be released with std::free, as
// free_target_list does.
TargetAllocator system_allocator() noexcept {
  return {[](std::size_t count, std::size_t size) { return std::calloc(count, size); },
          [](std::size_t size) { return std::malloc(size); }};
}

// A missing message becomes kUnknownError, and with no callback nothing is reported; the text
// passed is valid only during the callback.
void report_error(SckitErrorCallback callback, void* user_data,
                  const std::optional<std::string>& message) noexcept {
  if (callback == nullptr) return;
  callback(user_data, message ? message->c_str() : kUnknownError);
}

void report_error(SckitErrorCallback callback, void* user_data, const char* message) noexcept {
  if (callback == nullptr) return;
  callback(user_data, message);
}

// The service's own description takes precedence; with no error object (for example, content
// missing but no error), the fixed text is used instead.
std::optional<std::string> failure_message(const std::optional<ServiceError>& error,
                                           const char* without_error) {
  if (error) return error->description;
  return std::string(without_error);
}

// Example: id 2 at 1920 by 1080 gives "[Display] Display 2 (1920×1080)"; id 0 drops the number,
// giving "[Display] Display (1920×1080)".
std::string display_target_name(const DisplayInfo& display) {
  const std::string label = display.display_id != 0
                                ? "Display " + std::to_string(display.display_id)
                                : std::string("Display");
  return "[Display] " + label + " (" + std::to_string(display.width) + "\u00D7" +
         std::to_string(display.height) + ")";
}

std::string application_target_name(const ApplicationInfo& application) {
  return "[App] " + (application.name ? *application.name : std::string(kUnknownApp));
}

// Example: owner "Mail" with title "Inbox" gives "[Window] Mail — Inbox"; a window with no owner
// name and an empty title gives "[Window] Unknown App — (Untitled Window)".
std::string window_target_name(const WindowInfo& window) {
  const std::string owner =
      window.owner && window.owner->name ? *window.owner->name : std::string(kUnknownApp);
  const std::string title =
      window.title && !window.title->empty() ? *window.title : std::string(kUntitledWindow);
  return "[Window] " + owner + " \u2014 " + title;
}

// Linear search returning the index of the first display whose target id equals id, or nullopt
// when none does; the two functions below do the same for windows and applications.
std::optional<std::size_t> find_display_by_id(const ShareableContent& content, std::uint64_t id) {
  for (std::size_t i = 0; i < content.displays.size(); ++i) {
    if (display_target_id(content.displays[i]) == id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_window_by_id(const ShareableContent& content, std::uint64_t id) {
  for (std::size_t i = 0; i < content.windows.size(); ++i) {
    if (window_target_id(content.windows[i]) == id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_app_by_id(const ShareableContent& content, std::uint64_t id) {
  for (std::size_t i = 0; i < content.applications.size(); ++i) {
    if (application_target_id(content.applications[i]) == id) return i;
  }
  return std::nullopt;
}

// Queries the service once, flattens the content into rows, and copies them into arrays from the
// given allocator that the caller then owns and releases with free_target_list. Returns false
// after reporting through error_cb on any failure.
bool list_targets(CaptureService& service, SckitTargetList* out, SckitErrorCallback error_cb,
                  void* user_data, const TargetAllocator& allocator) noexcept {
  if (out == nullptr) return false;
  // Cleared first, so every false return leaves the caller an empty list.
  out->items = nullptr;
  out->count = 0;

  try {
    ContentQueryResult query = service.query_content();
    // An error fails the listing even when content came back with it.
    if (!query.content || query.error) {
      report_error(error_cb, user_data, failure_message(query.error, kQueryFailed));
      return false;
    }

    const std::vector<TargetEntry> entries = collect_targets(*query.content);
    auto* items =
        static_cast<SckitTarget*>(allocator.calloc_fn(entries.size(), sizeof(SckitTarget)));
    // calloc may return null for zero items, so empty content is still a success, with items null
    // and count 0.
    if (items == nullptr && !entries.empty()) {
      report_error(error_cb, user_data, kOutOfMemory);
      return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      items[i].id = entries[i].id;
      items[i].kind = entries[i].kind;
      items[i].name = dup_cstr(entries[i].name, allocator);  // null when the copy failed
    }
    out->items = items;
    out->count = entries.size();
    return true;
  } catch (const std::bad_alloc&) {
    report_error(error_cb, user_data, kOutOfMemory);
  } catch (const std::exception& e) {
    report_error(error_cb, user_data, std::optional<std::string>(e.what()));
  } catch (...) {
    report_error(error_cb, user_data, std::optional<std::string>());
  }
  return false;
}

// Frees each name that is not null, then the array itself; a null items pointer does nothing,
// which covers a list returned empty.
void free_target_list(SckitTarget* items, std::size_t count) noexcept {
  if (items == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i].name != nullptr) std::free(items[i].name);
  }
  std::free(items);
}

}  // namespace velarion::bridge
