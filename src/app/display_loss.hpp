// What the program does once its connection to the window system is gone.
#pragma once

#include <string>
#include <string_view>

#include "app/recorder_app.hpp"

namespace velarion::app {

// No frame can be drawn any more, so a running recording is stopped now the normal way (stream
// stopped, ring drained, file finalized). Returns the one line for standard error, without its
// line break: "Error: " and `cause`, then, when a recording was running, where it went and how
// its stop ended (the status line nobody can see any more).
std::string stop_after_display_loss(RecorderApp& app, std::string_view cause);

}  // namespace velarion::app
