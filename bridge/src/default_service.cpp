// The platform's own capture service. Each call makes a fresh one: nothing outlives a listing or
// a capture.
#include "capture_service.hpp"

#if defined(__APPLE__)
#include "macos_service.hpp"
#elif defined(__linux__)
#include "linux_service.hpp"
#endif

namespace velarion::bridge {

std::shared_ptr<CaptureService> make_default_service() {
#if defined(__APPLE__)
  return make_screencapturekit_service();
#elif defined(__linux__)
  return make_linux_service();
#else
  return make_unavailable_service();
#endif
}

}  // namespace velarion::bridge
