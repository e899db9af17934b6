// Handing queued key and character events to the toolkit, one change per key and frame.
#include "app/key_queue.hpp"

#include <algorithm>
#include <vector>

namespace velarion::app {

void KeyQueue::key(int key, bool down) {
  events_.push_back({true, key, down, U'\0'});
}

void KeyQueue::character(char32_t c) {
  events_.push_back({false, 0, false, c});
}

// Drains events from the front until one has to wait, and that one stays queued, so order holds
// across frames. For example, A down, A up, B down gives this frame A down only; the next frame
// gets A up and B down.
void KeyQueue::deliver(std::span<bool> keys_down,
                       const std::function<void(char32_t)>& add_character) {
  std::vector<int> changed;
  bool pressed = false;
  while (!events_.empty()) {
    const Event event = events_.front();
    if (event.is_key) {
      if (event.key < 0 || static_cast<std::size_t>(event.key) >= keys_down.size()) {
        events_.pop_front();
        continue;
      }
      if (std::find(changed.begin(), changed.end(), event.key) != changed.end()) break;
      bool& state = keys_down[static_cast<std::size_t>(event.key)];
      events_.pop_front();
      // A redundant event is consumed but not recorded as a change, so a real change of that key
      // may still follow in this frame.
      if (state == event.down) continue;
      state = event.down;
      changed.push_back(event.key);
      pressed = pressed || event.down;
    } else {
      // A character waits only behind a press; characters before the first press, or after
      // releases alone, go through now.
      if (pressed) break;
      events_.pop_front();
      add_character(event.character);
    }
  }
}

}  // namespace velarion::app
