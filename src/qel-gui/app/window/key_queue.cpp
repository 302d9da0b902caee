#include "qel-gui/app/window/key_queue.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>

namespace qel::gui::window {
namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// Keys that edit or move rather than type; a text field reads the frame's
// typed characters before these, so text after one waits a frame.
bool is_editing(int key) { return key >= GLFW_KEY_ESCAPE && !is_modifier(key); }

}  // namespace

std::vector<InputEvent> KeyQueue::take_frame() {
  std::vector<InputEvent> out;
  std::vector<int> touched;  // keys pressed or released in this frame
  bool key_pressed = false, editing_pressed = false;
  while (!events_.empty()) {
    auto const& e = events_.front();
    if (auto const* k = std::get_if<KeyEvent>(&e)) {
      if (k->action != GLFW_REPEAT) {
        if (std::find(touched.begin(), touched.end(), k->key) != touched.end()) break;
        // A press keeps the modifiers it was made with.
        if (is_modifier(k->key) && key_pressed) break;
        touched.push_back(k->key);
        if (k->action == GLFW_PRESS && !is_modifier(k->key)) {
          key_pressed = true;
          editing_pressed = editing_pressed || is_editing(k->key);
        }
      }
    } else if (editing_pressed) {
      break;
    }
    out.push_back(e);
    events_.pop_front();
  }
  return out;
}

}  // namespace qel::gui::window
