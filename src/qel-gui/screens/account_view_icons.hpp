#pragma once
// The hand-drawn pictures of the account views: line icons, the crown and
// the round avatar with its initial.

#include <imgui.h>

#include <string>
#include <string_view>

#include "qel-gui/kit/color.hpp"

namespace qel::gui::screens {

enum class LineIcon : int { IdCard = 0, Mail = 1, Phone = 2, Calendar = 3, Desktop = 4, Mobile = 5 };

void paint_line_icon(ImDrawList& list, ImVec2 min, ImVec2 max, int kind, kit::Color color);
void paint_crown(ImDrawList& list, ImVec2 min, ImVec2 max, kit::Color color);
// The first alphabetic or numeric character of the name, upper-cased by the
// full Unicode mapping ("ß" gives "SS"); "·" when there is none.
std::string avatar_initial(std::string_view name);
// Allocates a size x size square and paints the avatar in it.
void paint_avatar(float size, std::string_view name, bool is_guest, bool has_plan, ImFont* font);

}  // namespace qel::gui::screens
