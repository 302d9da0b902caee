#include "qel-gui/kit/focus.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>

#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::kit {

KeyFocus& key_focus() {
  static KeyFocus focus;
  return focus;
}

void KeyFocus::begin_frame() {
  items_.clear();
  layer_ = 0;
  layers_ = 0;
  move_ = 0;
  from_.reset();
  activate_ = false;
  trailing_ = false;
  names_.clear();
  next_after_ = 0;
  arrow_ = 0;
  arrow_layer_ = -1;
  ImGuiIO& io = ImGui::GetIO();
  if (std::exchange(entering_ready_, false) && !typed_.empty()) {
    // Before what this frame brought: the order it was typed in.
    for (auto c : io.InputQueueCharacters) typed_.push_back(c);
    io.InputQueueCharacters.resize(0);
    for (auto c : typed_) io.InputQueueCharacters.push_back(c);
    typed_.clear();
  }
  if (io.WantTextInput) return;  // a text field keeps its keys
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) move_ = io.KeyShift ? -1 : 1;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow))) arrow_ = 1;
  else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow))) arrow_ = -1;
  activate_ = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false);
  // A click anywhere hands the focus back to the pointer.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) focused_ = 0;
}

void KeyFocus::next_after(std::string_view name) {
  next_after_ = 0;
  for (auto const& [n, id] : names_)
    if (n == name) next_after_ = id;
}

bool KeyFocus::in_drawing_order(std::uint32_t from, std::uint32_t to) const {
  for (auto const& [item, anchor] : placed_) {
    if (item == from) return false;
    if (anchor == from) return item == to;
    if (item == to) return false;
  }
  return true;
}

KeyFocus::State KeyFocus::item(std::uint32_t id) {
  items_.push_back({id, layer_, trailing_, std::exchange(next_after_, 0)});
  State s;
  // A forward move lands in this frame already when the next item is drawn
  // after the one left, so that a text field reached by Tab takes the keys
  // typed right after it.
  if (move_ > 0 && from_ && from_->layer == layer_ && from_->trailing == trailing_ && id != focused_ &&
      in_drawing_order(from_->id, id)) {
    focused_ = id;
    move_ = 0;
    from_.reset();
    s.arrived = true;
  }
  s.focused = id == focused_ && focused_ != 0;
  if (s.focused && move_ != 0 && !from_) from_ = Entry{id, layer_, trailing_};
  s.activated = s.focused && activate_;
  s.arrived = s.arrived || (s.focused && arrived_);
  return s;
}

void KeyFocus::end_frame() {
  arrived_ = false;
  from_.reset();
  // Kept for a few frames at most: a field that never takes the keyboard
  // does not hold text back for ever.
  if (entering_ != 0 && ++entering_frames_ <= 3) {
    for (auto c : ImGui::GetIO().InputQueueCharacters) typed_.push_back(c);
  } else {
    entering_ = 0;
    entering_frames_ = 0;
    typed_.clear();
  }
  int top = 0;
  for (auto const& e : items_) top = std::max(top, e.layer);
  std::vector<std::uint32_t> order;
  for (bool trailing : {false, true})
    for (auto const& e : items_)
      if (e.layer == top && e.trailing == trailing) order.push_back(e.id);
  // Items placed after an anchor move there from where they were drawn.
  placed_.clear();
  for (auto const& e : items_) {
    if (e.layer != top || e.after == 0) continue;
    auto anchor = std::find(order.begin(), order.end(), e.after);
    if (anchor == order.end()) continue;
    placed_.emplace_back(e.id, e.after);
    order.erase(std::find(order.begin(), order.end(), e.id));
    order.insert(std::find(order.begin(), order.end(), e.after) + 1, e.id);
  }
  if (move_ == 0 && arrow_ != 0 && arrow_layer_ == top) move_ = arrow_;
  auto at = std::find(order.begin(), order.end(), focused_);
  // A focus left behind a modal, or on an item gone, starts again.
  if (at == order.end()) focused_ = 0;
  if (move_ == 0 || order.empty()) return;
  auto const n = static_cast<long>(order.size());
  long i = at == order.end() ? (move_ > 0 ? -1 : n) : static_cast<long>(at - order.begin());
  i = ((i + move_) % n + n) % n;
  focused_ = order[static_cast<std::size_t>(i)];
  arrived_ = true;
}

void focus_ring(ImDrawList& list, ImVec2 min, ImVec2 max) {
  float const rounding = std::min((max.y - min.y) / 2, 10.0f) + 3;
  list.AddRect({min.x - 3, min.y - 3}, {max.x + 3, max.y + 3}, text_color().imgui(), rounding, 0, 2.0f);
}

TextFieldFocus begin_text_field_focus(char const* label, bool enabled) {
  TextFieldFocus f;
  f.id = ImGui::GetID(label);
  f.enabled = enabled;
  if (enabled) f.state = key_focus().item(f.id);
  // Tab onto the field, or Enter on it, puts the caret in it.
  if (f.state.arrived || f.state.activated) {
    ImGui::SetKeyboardFocusHere();
    key_focus().entering(f.id);
  }
  // The toolkit's own Tab stops would take Tab back into a field.
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  return f;
}

bool end_text_field_focus(TextFieldFocus const& f, std::string_view record_id) {
  ImGui::PopItemFlag();
  bool const active = ImGui::IsItemActive();
  // The toolkit drops the text of the frame a field takes the keyboard in:
  // the kept text goes to it in the next one.
  if (active && GImGui->ActiveIdIsJustActivated) key_focus().ready(f.id);
  else if (active) key_focus().entered(f.id);
  ImVec2 const min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (f.state.focused) focus_ring(*ImGui::GetWindowDrawList(), min, max);
  record_item(record_id, min, max, f.enabled, f.state.focused || active, true);
  ImGuiIO const& io = ImGui::GetIO();
  if (f.enabled && active && !io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) {
    ImGui::ClearActiveID();
    key_focus().move_from(f.id, io.KeyShift ? -1 : 1);
  }
  return active;
}

}  // namespace qel::gui::kit
