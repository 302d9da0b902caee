#pragma once
// The window's key and character events, handed to ImGui a frame at a
// time. ImGui 1.86 reads keys as a down state per frame, so a key pressed
// and released, or pressed twice, before one frame would count once or not
// at all; this queue gives each such event a frame of its own.

#include <cstdint>
#include <deque>
#include <variant>
#include <vector>

namespace qel::gui::window {

struct KeyEvent {
  int key = 0;
  int scancode = 0;
  int action = 0;  // GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT
  int mods = 0;
  bool operator==(KeyEvent const&) const = default;
};
struct CharEvent {
  unsigned code_point = 0;
  bool operator==(CharEvent const&) const = default;
};
using InputEvent = std::variant<KeyEvent, CharEvent>;

class KeyQueue {
 public:
  void push(InputEvent event) { events_.push_back(event); }
  bool empty() const { return events_.empty(); }

  // The events the coming frame may see, in their order: everything that
  // arrived, up to the first event that would merge with one taken before
  // it (a second press or release of one key, a modifier change after a
  // key press, text typed after an editing key). A single press is never
  // held back.
  std::vector<InputEvent> take_frame();

 private:
  std::deque<InputEvent> events_;
};

}  // namespace qel::gui::window
