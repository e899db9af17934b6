// Key and character events handed to the toolkit a frame at a time, so no quick tap is lost.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <span>

namespace velarion::app {

// The toolkit samples which keys are down once per frame, so a press and its release in one
// frame would cancel out. The queue keeps the events in order and gives each frame at most
// one change per key; the rest wait for the following frames.
class KeyQueue {
 public:
  // A key went down (true) or up (false). Keys outside the toolkit's key table are ignored.
  void key(int key, bool down);
  // A typed character.
  void character(char32_t c);

  // Applies the next frame's share of the events to `keys_down` and passes its characters
  // to `add_character`. It stops before a second change of one key, and before a character
  // that follows a key press of this frame (the text field reads the characters of a frame
  // before its keys, so the press must come first). Presses of keys already down and
  // releases of keys already up change nothing and are dropped.
  void deliver(std::span<bool> keys_down, const std::function<void(char32_t)>& add_character);

  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

 private:
  struct Event {
    bool is_key;
    int key;
    bool down;
    char32_t character;
  };
  std::deque<Event> events_;
};

}  // namespace velarion::app
