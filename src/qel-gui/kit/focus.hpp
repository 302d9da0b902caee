#pragma once
// Keyboard focus of the kit's own buttons and text fields: Tab and
// Shift+Tab move through them in the order they were drawn, Enter or Space
// activates the one that holds the focus. While a modal is open only its
// items take part. The window's own title-bar buttons come after the rest.
// An item may be placed right after a named one drawn earlier, and a layer
// may let the arrow keys move the focus as Tab does (menus).

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace qel::gui::kit {

class KeyFocus {
 public:
  struct State {
    bool focused = false;
    bool activated = false;
    bool arrived = false;  // the focus came here by key since the last frame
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
  int layer() const { return layer_; }

  // Up and Down move the focus in the current layer as Shift+Tab and Tab do.
  void arrows_move() { arrow_layer_ = layer_; }

  // Names an item of this frame, so that one drawn later can follow it.
  void name_item(std::string_view name, std::uint32_t id) { names_.emplace_back(std::string(name), id); }
  // The next item comes right after the named one in the Tab order, when
  // that one was drawn in this frame and the same layer.
  void next_after(std::string_view name);

  // Items drawn between these come last in the Tab order of their layer
  // (the window's own buttons, drawn before the screens).
  void begin_trailing() { trailing_ = true; }
  void end_trailing() { trailing_ = false; }

  // A text field that keeps Tab for itself hands it on: the focus moves
  // from that field as if Tab (or Shift+Tab) had been read, also when the
  // field was entered by a click.
  void move_from(std::uint32_t id, int direction) {
    focused_ = id;
    move_ = direction;
    from_ = Entry{id, layer_, trailing_};
  }

  // A text field reached by Tab takes the keyboard a frame or two later;
  // text typed meanwhile is kept for it.
  void entering(std::uint32_t id) {
    entering_ = id;
    entering_frames_ = 0;
  }
  void ready(std::uint32_t id) { entering_ready_ = entering_ == id; }
  void entered(std::uint32_t id) {
    if (entering_ == id) entering_ = 0;
  }

  std::uint32_t focused() const { return focused_; }
  void clear() { focused_ = 0; }

 private:
  struct Entry {
    std::uint32_t id;
    int layer;
    bool trailing;
    std::uint32_t after = 0;  // placed right after this item, not where drawn
  };
  // Whether a Tab move from one item to the next drawn follows the order.
  bool in_drawing_order(std::uint32_t from, std::uint32_t to) const;

  std::vector<Entry> items_;
  std::vector<std::pair<std::string, std::uint32_t>> names_;  // this frame's named items
  std::uint32_t next_after_ = 0;
  // Last frame's items placed out of their drawing order, with their anchors:
  // a move from or to one of them waits for the frame's end.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed_;
  int arrow_ = 0;
  int arrow_layer_ = -1;
  std::uint32_t focused_ = 0;
  std::optional<Entry> from_;  // the item a move of this frame leaves
  bool arrived_ = false;
  std::uint32_t entering_ = 0;
  int entering_frames_ = 0;
  bool entering_ready_ = false;  // the field has the keyboard: give it the text
  std::vector<ImWchar> typed_;  // text kept for the field being entered
  int move_ = 0;
  bool activate_ = false;
  bool trailing_ = false;
  int layer_ = 0;
  int layers_ = 0;  // modal layers opened this frame
};

// The kit's one focus chain.
KeyFocus& key_focus();

// The focus mark around an item: a ring just outside its rectangle in the
// text colour, which stands out from the window and from accent fills in
// both themes.
void focus_ring(ImDrawList& list, ImVec2 min, ImVec2 max);

// A toolkit text field in the kit's chain: Tab onto it starts typing, Tab
// in it moves on. Call begin before the field and end right after it.
struct TextFieldFocus {
  std::uint32_t id = 0;
  bool enabled = true;
  KeyFocus::State state;
};
TextFieldFocus begin_text_field_focus(char const* label, bool enabled = true);
// Records the field under record_id; true while it is being typed in.
bool end_text_field_focus(TextFieldFocus const& f, std::string_view record_id);

}  // namespace qel::gui::kit
