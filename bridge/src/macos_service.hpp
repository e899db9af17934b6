// The capture service over ScreenCaptureKit (Apple builds only).
#pragma once

#include "capture_service.hpp"

namespace velarion::bridge {

std::shared_ptr<CaptureService> make_screencapturekit_service();

}  // namespace velarion::bridge
