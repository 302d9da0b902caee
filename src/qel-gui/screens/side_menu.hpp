#pragma once
// The popup behind the account bar's menu button: the account header and
// the menu rows. It only reports the row chosen; the bar carries it out.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

enum class MenuChoice : int { Account = 0, Plans = 1, Settings = 2, Log = 3, Support = 4, SignOut = 5, Quit = 6 };

inline constexpr float menu_width = 236;

// The rows the menu shows, as the account model decides them.
struct MenuInput {
  bool account = false;  // the account model runs
  // The header's two lines and the avatar's look (only with an account).
  std::string title;
  std::string kind;
  bool member = false;  // the account has a plan: gold
  bool guest = true;    // no e-mail address
  std::string display_name;
  std::optional<std::string> support_label;  // a support address exists
  bool sign_out = false;                     // signed in with an e-mail address
  kit::Language language = kit::Language::en;
};

// The header title from an e-mail address: more than 26 characters are cut
// to 25 and "…" (characters, not bytes).
std::string menu_email_title(std::string_view email);

// Draws the menu's content into the current (popup) window.
std::optional<MenuChoice> side_menu(MenuInput const& in, kit::FontSet* fonts = nullptr);

// One 236 x 36 row; true when clicked this frame.
bool menu_item(MenuChoice kind, std::string_view label, bool danger);

// The row icons, centred on a point.
void menu_icon(ImDrawList& list, MenuChoice kind, ImVec2 centre, kit::Color colour);

}  // namespace qel::gui::screens
