/*
 * Builds the standard-error line once the window is gone, first stopping any running recording and
 * appending its outcome.
 */
#include "app/display_loss.hpp"

namespace velarion::app {

std::string stop_after_display_loss(RecorderApp& app, std::string_view cause) {
  std::string line = "Error: ";
  line += cause;
  if (!app.is_recording) return line;
  app.stop_recording();
  line += "; the recording in " + app.output_path + " was stopped: " + app.status;
  return line;
}

}  // namespace velarion::app
