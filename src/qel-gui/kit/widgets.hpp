#pragma once
// Small shared widgets: the icon button with its backdrop, the text buttons
// the screens share, the plan row with its crown.

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "qel-gui/kit/color.hpp"

namespace qel::gui::kit {

struct Interaction {
  bool hovered = false;
  bool pressed = false;  // held down, also after the pointer slid off
  bool focused = false;  // holds the keyboard focus
};

struct Response {
  bool clicked = false;  // primary click, or Enter / Space with the focus
  bool hovered = false;
  bool focused = false;
  ImVec2 min, max;
};

// The hover, press and focus backdrop of frameless icon buttons.
void icon_button_backdrop(ImDrawList& list, ImVec2 min, ImVec2 max, Interaction state);

// An invisible button over a fixed rectangle (screen coordinates) that takes
// part in keyboard focus; the caller draws on it. Disabled (by enabled, or
// inside a disabled scope) it takes no click and no focus, reports no hover
// and is recorded as disabled: the record says what a click does.
Response hit_area(char const* id, ImVec2 min, ImVec2 max, bool focusable = true, bool enabled = true);
// The same with the icon backdrop painted under the caller's icon.
Response icon_button(char const* id, ImVec2 min, ImVec2 max);

// A text button with the card tint and corners of 15, padded by the
// style's frame padding, at least 30 high.
Response flat_button(char const* id, std::string_view text, float size = 14.0f);
// The same over a fixed rectangle with the label centred. Frameless, it
// has no fill at rest and shows only the hover backdrop of icon buttons.
Response flat_button_in(char const* id, ImVec2 min, ImVec2 max, std::string_view text, float size = 14.0f,
                        bool framed = true);
// A frameless button in the muted text colour.
Response muted_button(char const* id, std::string_view text, float size);
// A compact text button at 13 points: padding 10 x 3, at least 24 high.
Response row_button(char const* id, std::string_view text);
ImVec2 row_button_size(std::string_view text);
// The crown row with a text, (text width + 38) x 26.
Response plan_badge(char const* id, bool active, std::string_view text);

// The theme's text roles.
Color text_color();
Color muted_text_color();
Color gold_color();
Color card_tint();

// The crown's corners around its anchor.
inline ImVec2 const crown_points[7] = {{-7, 4}, {-8, -3}, {-3.5f, 0}, {0, -6}, {3.5f, 0}, {8, -3}, {7, 4}};

// The text as clipped_text shows it: whole, when width(text) fits, else
// the longest run of its first characters with "…" after it that fits
// (only "…" when none does). Never cuts inside a character.
std::string clip_to_width(std::string_view text, float max_width,
                          const std::function<float(std::string_view)>& width);
// Text at a size, cut with "…" to fit a width.
void clipped_text(ImDrawList& list, ImVec2 pos, float size, Color color, std::string_view text, float max_width);

}  // namespace qel::gui::kit
