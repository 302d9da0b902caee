/*
 * Places items without drawing them. Both row classes take one size at a time and return its
 * top-left corner, so calls must follow visual order. The scroll area pair shares a stack that
 * carries the at-end answer from begin to end.
 */
#include "qel-gui/kit/rows.hpp"

#include <algorithm>

namespace qel::gui::kit {

RightToLeftRow::RightToLeftRow(float right, float top, float height, float spacing)
    : right_(right), top_(top), height_(height), spacing_(spacing), left_(right) {}

ImVec2 RightToLeftRow::place(ImVec2 size) {
  // With right 100 and spacing 8, widths 20 and 30 land at x 80 and 42.
  float const x = left_ - (first_ ? 0 : spacing_) - size.x;
  first_ = false;
  left_ = x;
  return {x, top_ + (height_ - size.y) / 2};
}

WrappingRow::WrappingRow(ImVec2 origin, float width, ImVec2 spacing)
    : origin_(origin), spacing_(spacing), width_(width) {}

ImVec2 WrappingRow::place(ImVec2 size) {
  if (empty_) {
    // The first item skips the width test, so an oversized one leaves no blank line above it.
    empty_ = false;
  } else if (x_ + spacing_.x + size.x > width_) {
    line_top_ += line_height_ + spacing_.y;
    line_height_ = 0;
    x_ = 0;
  } else {
    x_ += spacing_.x;
  }
  ImVec2 const at{origin_.x + x_, origin_.y + line_top_};
  x_ += size.x;
  line_height_ = std::max(line_height_, size.y);
  return at;
}

float WrappingRow::height() const { return empty_ ? 0 : line_top_ + line_height_; }

namespace {
// Whether each open area was at its end when it began (areas may nest).
std::vector<bool>& at_end_stack() {
  static std::vector<bool> stack;
  return stack;
}
}  // namespace

bool begin_scroll_area(char const* id, ImVec2 size, bool stick_to_bottom) {
  bool const open = ImGui::BeginChild(id, size, false, ImGuiWindowFlags_None);
  // The maximum is last frame's: new content shows as growth at the end.
  at_end_stack().push_back(stick_to_bottom && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1);
  return open;
}

void end_scroll_area() {
  auto& stack = at_end_stack();
  bool const at_end = !stack.empty() && stack.back();
  if (!stack.empty()) stack.pop_back();
  // Must precede EndChild(), while the child is still the current window.
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace qel::gui::kit
