// Which service the exported functions use.
#include <mutex>
#include <new>

#include "capture_service.hpp"

namespace velarion::bridge {
namespace {

// Only ever set by tests; the library itself keeps no state between calls.
struct Replacement {
  std::mutex mutex;
  std::shared_ptr<CaptureService> service;
};

Replacement& replacement() {
  static Replacement instance;
  return instance;
}

}  // namespace

std::shared_ptr<CaptureService> install_service(std::shared_ptr<CaptureService> service) {
  auto& slot = replacement();
  std::lock_guard lock(slot.mutex);
  slot.service.swap(service);
  return service;
}

std::shared_ptr<CaptureService> active_service() {
  {
    auto& slot = replacement();
    std::lock_guard lock(slot.mutex);
    if (slot.service) return slot.service;
  }
  try {
    return make_default_service();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace velarion::bridge
