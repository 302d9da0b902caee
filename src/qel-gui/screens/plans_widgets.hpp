#pragma once
// The pieces the plans page and the payment, order and update windows are
// drawn with: sized labels that wrap at a width, explicit gaps, the windows'
// buttons (padding 14 x 8, primary in the accent colour) and a spinner in
// the layout. Each lays itself out at the cursor and advances it.

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens::plans_kit {

// Text at a size; wraps at wrap_width when above 0. Returns its box.
ImVec2 label(kit::FontSet& fonts, std::string_view text, float size, kit::Color color, float wrap_width = 0,
             bool strong = false);
// The size the label would take.
ImVec2 measure(kit::FontSet& fonts, std::string_view text, float size, float wrap_width = 0, bool strong = false);
void gap(float height);
// Fixes a window's content width: call first inside the window.
void content_width(float width);
// The prompt windows' spacing: no automatic gaps between lines, 8 between
// items of a row. Pair with end_prompt_body().
void begin_prompt_body(float width);
void end_prompt_body();

enum class ButtonLook { plain, primary };
struct ButtonResult {
  bool clicked = false;
  bool hovered = false;
};
// A disabled button is greyed and never clicks, but still tells its hover.
ButtonResult button(kit::FontSet& fonts, char const* id, std::string_view text, ButtonLook look = ButtonLook::plain,
                    bool enabled = true);
// The kit's flat button at the cursor, recorded like the others; a disabled
// one is dimmed and never clicks, but still tells its hover.
ButtonResult flat_button(kit::FontSet& fonts, char const* id, std::string_view text, bool enabled = true);
// A spinner the height of a button, as one layout item.
void spinner_item(float height = 30);

// Colours of the windows (light / dark).
kit::Color muted();
kit::Color primary_text();
kit::Color warning();
kit::Color accent();
kit::Color danger();
kit::Color on_accent();  // text on an accent fill

// What these pieces drew in the current frame, in order: the layout of a
// window can be checked against its fixed width, and its buttons found.
struct DrawnItem {
  enum class Kind { label, button, row } kind;
  std::string id;  // buttons and rows
  std::string text;
  ImVec2 min, max;
  bool enabled = true;
};
std::vector<DrawnItem> const& drawn_items();
void record_item(DrawnItem item);

// Starts a row of items on one line; call next() before every item but the first.
inline void next_in_row(float spacing = 8) { ImGui::SameLine(0, spacing); }

}  // namespace qel::gui::screens::plans_kit
