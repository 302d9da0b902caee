#include "qel-gui/kit/focus.hpp"

#include <imgui.h>

#include <algorithm>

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
  activate_ = false;
  ImGuiIO const& io = ImGui::GetIO();
  if (io.WantTextInput) return;  // a text field keeps its keys
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) move_ = io.KeyShift ? -1 : 1;
  activate_ = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false);
  // A click anywhere hands the focus back to the pointer.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) focused_ = 0;
}

KeyFocus::State KeyFocus::item(std::uint32_t id) {
  items_.push_back({id, layer_});
  State s;
  s.focused = id == focused_ && focused_ != 0;
  s.activated = s.focused && activate_;
  return s;
}

void KeyFocus::end_frame() {
  int top = 0;
  for (auto const& e : items_) top = std::max(top, e.layer);
  std::vector<std::uint32_t> order;
  for (auto const& e : items_)
    if (e.layer == top) order.push_back(e.id);
  auto at = std::find(order.begin(), order.end(), focused_);
  // A focus left behind a modal, or on an item gone, starts again.
  if (at == order.end()) focused_ = 0;
  if (move_ == 0 || order.empty()) return;
  auto const n = static_cast<long>(order.size());
  long i = at == order.end() ? (move_ > 0 ? -1 : n) : static_cast<long>(at - order.begin());
  i = ((i + move_) % n + n) % n;
  focused_ = order[static_cast<std::size_t>(i)];
}

}  // namespace qel::gui::kit
