#pragma once
// Row layouts the screens share: items placed from the right edge leftwards
// (buttons that sit at the right end of a row), items that wrap onto a new
// line when the next would pass the width (chips), and a vertical scroll
// area that can keep to its end while new lines arrive.

#include <imgui.h>

#include <vector>

namespace qel::gui::kit {

// Each item vertically centred in the row; the first one at the right edge.
class RightToLeftRow {
 public:
  RightToLeftRow(float right, float top, float height, float spacing);
  // The top-left corner of the next item of this size.
  ImVec2 place(ImVec2 size);
  // The left edge of what was placed (the right edge when nothing was): the
  // room left for a left-aligned part of the same row ends here.
  float left() const { return left_; }

 private:
  float right_, top_, height_, spacing_, left_;
  bool first_ = true;
};

// Left to right; an item that would pass the width starts a new line, which
// lies under the tallest item of the line before. An item wider than the
// whole width still gets a line of its own.
class WrappingRow {
 public:
  WrappingRow(ImVec2 origin, float width, ImVec2 spacing);
  ImVec2 place(ImVec2 size);
  // Height of all lines so far (0 before the first item).
  float height() const;

 private:
  ImVec2 origin_, spacing_;
  float width_;
  float x_ = 0, line_top_ = 0, line_height_ = 0;
  bool empty_ = true;
};

// A child window scrolling vertically. With stick_to_bottom, a view that
// was at its end stays there when the content grows; one the user scrolled
// up stays where it is. Always pair with end_scroll_area().
bool begin_scroll_area(char const* id, ImVec2 size, bool stick_to_bottom);
void end_scroll_area();

}  // namespace qel::gui::kit
