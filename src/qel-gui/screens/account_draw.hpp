#pragma once
// Drawing helpers of the account views: secondary text, separators, text
// fields, and the three hand-drawn pictures (the line icons of the detail
// and device rows, the crown, the round avatar). No state between frames;
// colours follow the look in force.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qel-gui/kit/color.hpp"

namespace qel::gui::screens {

// A label at 12 points in the muted text colour, wrapping at the width.
void muted_text(std::string_view text);
// 5 points, a 1-point rule across the available width, 5 points.
void section_gap();

// A single-line text edit bound to a text, with a hint while it is empty and
// inner margins of 10 and 8; it fills the available width unless the caller
// sets a width. The caller adjusts it, then adds it with show().
struct TextField {
  std::string* text;
  std::string hint;
  float width = -FLT_MIN;  // fill
  bool password = false;

  TextField& desired_width(float w) {
    width = w;
    return *this;
  }
  TextField& password_mode(bool on = true) {
    password = on;
    return *this;
  }
  // True when the text changed this frame.
  bool show(char const* id) const;
};
TextField text_field(std::string& text, std::string_view hint);

enum class LineIcon : std::uint8_t { IdCard = 0, Mail = 1, Phone = 2, Calendar = 3, Desktop = 4, Mobile = 5 };

// The crown, one filled polygon over the rectangle.
void paint_small_icon(ImDrawList& list, ImVec2 min, ImVec2 max, kit::Color color);
// One line icon; a kind above 5 draws the ID card.
void paint_line_icon(ImDrawList& list, ImVec2 min, ImVec2 max, std::uint8_t kind, kit::Color color);

// The avatar's initial: the first alphabetic or numeric character of the
// name, upper-cased by the full mapping ("ß" gives "SS"); "·" without one.
std::string avatar_initial(std::string_view display_name);

struct AvatarColors {
  kit::Color centre, rim;
};
// Gold with a plan (even for a guest), slate for a guest, blue otherwise.
AvatarColors avatar_colors(bool is_guest, bool has_plan);

// Takes a size x size square at the cursor and paints the avatar in it.
void paint_avatar(float size, std::string_view display_name, bool is_guest, bool has_plan);
// The same into a given square.
void paint_avatar_at(ImDrawList& list, ImVec2 min, float size, std::string_view display_name, bool is_guest,
                     bool has_plan);

}  // namespace qel::gui::screens
