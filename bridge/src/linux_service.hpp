// The Linux capture service: displays and windows from the X display, applications and their
// audio from the PulseAudio server (PipeWire's pulse server serves the same).
#pragma once

#include <memory>

#include "capture_service.hpp"

namespace velarion::bridge {

std::shared_ptr<CaptureService> make_linux_service();

}  // namespace velarion::bridge
