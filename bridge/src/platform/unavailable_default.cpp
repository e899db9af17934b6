// The default service of a system without a capture platform of its own: an empty listing, and
// every capture refused.
#include "capture_service.hpp"

namespace velarion::bridge {

std::shared_ptr<CaptureService> make_default_service() {
  return make_unavailable_service();
}

}  // namespace velarion::bridge
