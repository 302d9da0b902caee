#pragma once
// Keyboard focus of the kit's own buttons: Tab and Shift+Tab move through
// them in the order they were drawn, Enter or Space activates the one that
// holds the focus. While a modal is open only its buttons take part.

#include <cstdint>
#include <vector>

namespace qel::gui::kit {

class KeyFocus {
 public:
  struct State {
    bool focused = false;
    bool activated = false;
  };

  // Reads this frame's key presses (call after ImGui::NewFrame).
  void begin_frame();
  // One focusable item of this frame.
  State item(std::uint32_t id);
  // Moves the focus for Tab presses over this frame's items.
  void end_frame();

  // Items drawn between these belong to a modal layer above the rest.
  void push_layer() { layer_ = ++layers_; }
  void pop_layer() { layer_ = 0; }

  // A text field that keeps Tab for itself hands it on: the focus moves
  // at the end of this frame as if Tab (or Shift+Tab) had been read.
  void request_move(int direction) { move_ = direction; }

  std::uint32_t focused() const { return focused_; }
  void clear() { focused_ = 0; }

 private:
  struct Entry {
    std::uint32_t id;
    int layer;
  };
  std::vector<Entry> items_;
  std::uint32_t focused_ = 0;
  int move_ = 0;
  bool activate_ = false;
  int layer_ = 0;
  int layers_ = 0;  // modal layers opened this frame
};

// The kit's one focus chain.
KeyFocus& key_focus();

}  // namespace qel::gui::kit
