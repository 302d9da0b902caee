/*
 * Draws the popup menu behind the account bar and returns the row chosen in this frame, if there
 * is one. The input decides which rows appear: the header, account, support and sign-out rows need
 * an account, the others are always there. Each row is a hit area with an icon built from strokes
 * and a label cut to the row's width. Nothing is kept here between frames, so the caller has to
 * act on the returned choice at once.
 */
#include "qel-gui/screens/side_menu.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/account_draw.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using kit::TextId;

constexpr float pi = std::numbers::pi_v<float>;

// These three pairs equal the text, secondary and error colours of the settings palettes, the dark
// value first, so a changed shade has to be changed in both places.
Color primary() { return kit::pick(Color::rgb(0xf2f2f5), Color::rgb(0x1b1d26)); }
Color muted() { return kit::pick(Color::rgb(0x9a9aa8), Color::rgb(0x565b6c)); }
Color danger() { return kit::pick(Color::rgb(0xf0708a), Color::rgb(0xc02c48)); }
Color gold() { return kit::pick(Color::rgb(0xf2c14e), Color::rgb(0x855d00)); }

// Angles are in radians and y grows downwards, so pi to 2 pi is the upper half of a circle.
// PathStroke also empties the path for the next shape.
void arc(ImDrawList& list, ImVec2 c, float r, float a0, float a1, Color colour, float width = 1.5f) {
  list.PathArcTo(c, r, a0, a1, 16);
  list.PathStroke(colour.imgui(), 0, width);
}

// Takes 9 points of height with the line in the middle, inset by 10 on both sides.
void separator() {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  float const y = at.y + 4.5f;
  ImGui::GetWindowDrawList()->AddLine({at.x + 10, y}, {at.x + menu_width - 10, y},
                                      kit::pick(Color::premul(0x16, 0x16, 0x16, 0x16),
                                                Color::straight(0, 0, 0, 16)).imgui(),
                                      1.0f);
  ImGui::Dummy({menu_width, 9});
}

}  // namespace

// 26 characters stay whole; 27 become 25 and the ellipsis, so a title never exceeds 26 characters.
std::string menu_email_title(std::string_view email) {
  auto const cps = kit::code_points(email);
  if (cps.size() <= 26) return std::string(email);
  // Cut after the 25th character, counting UTF-8 lead bytes.
  std::size_t n = 0, i = 0;
  for (; i < email.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // 26th lead byte, so a character is never split: i is 25 for plain ASCII, and 26 if one of the
    // first 25 characters takes two bytes.
    if ((static_cast<unsigned char>(email[i]) & 0xC0) != 0x80) {
      if (n == 25) break;
      ++n;
    }
  }
  return std::string(email.substr(0, i)) + "…";
}

// All offsets are points from the centre c, and the shapes do not scale with the font.
void menu_icon(ImDrawList& list, MenuChoice kind, ImVec2 c, Color colour) {
  auto const col = colour.imgui();
  switch (kind) {
    case MenuChoice::Account:
      arc(list, {c.x, c.y - 3.5f}, 3.2f, 0, 2 * pi, colour);
      arc(list, {c.x, c.y + 8}, 6.5f, pi, 2 * pi, colour);
      break;
    case MenuChoice::Plans: {
      ImVec2 pts[7];
      for (int i = 0; i < 7; ++i) pts[i] = {c.x + kit::crown_points[i].x * 0.85f, c.y + kit::crown_points[i].y * 0.85f};
      list.AddPolyline(pts, 7, col, ImDrawFlags_Closed, 1.5f);
      break;
    }
    case MenuChoice::Settings:
      arc(list, c, 4.6f, 0, 2 * pi, colour);
      arc(list, c, 1.8f, 0, 2 * pi, colour);
      // Six teeth 60 degrees apart, each running from the rim at 4.6 out to 6.8.
      for (int k = 0; k < 6; ++k) {
        float const a = float(k) * pi / 3;
        list.AddLine({c.x + std::cos(a) * 4.6f, c.y + std::sin(a) * 4.6f},
                     {c.x + std::cos(a) * 6.8f, c.y + std::sin(a) * 6.8f}, col, 2.2f);
      }
      break;
    case MenuChoice::Log:
      list.AddRect({c.x - 5.5f, c.y - 7}, {c.x + 5.5f, c.y + 7}, col, 2, 0, 1.5f);
      for (float dy : {-3.0f, 0.0f, 3.0f}) list.AddLine({c.x - 3, c.y + dy}, {c.x + 3, c.y + dy}, col, 1.5f);
      break;
    case MenuChoice::Support:
      arc(list, {c.x, c.y + 1}, 6, pi, 2 * pi, colour);
      list.AddRectFilled({c.x - 7, c.y}, {c.x - 4, c.y + 5}, col, 1);
      list.AddRectFilled({c.x + 4, c.y}, {c.x + 7, c.y + 5}, col, 1);
      break;
    case MenuChoice::SignOut: {
      ImVec2 const door[4] = {{c.x + 1, c.y - 7}, {c.x - 6, c.y - 7}, {c.x - 6, c.y + 7}, {c.x + 1, c.y + 7}};
      list.AddPolyline(door, 4, col, 0, 1.5f);
      list.AddLine({c.x - 2, c.y}, {c.x + 7, c.y}, col, 1.5f);
      ImVec2 const head[3] = {{c.x + 4, c.y - 3}, {c.x + 7, c.y}, {c.x + 4, c.y + 3}};
      list.AddPolyline(head, 3, col, 0, 1.5f);
      break;
    }
    case MenuChoice::Quit:
      // The two angles add up to about pi, which centres the opening of about 1.5 radians at the
      // top, where the vertical stroke passes through.
      arc(list, c, 6.5f, -0.82f, 3.96f, colour);
      list.AddLine({c.x, c.y - 8}, {c.x, c.y - 1}, col, 1.5f);
      break;
  }
}

// The id comes from the kind and not from the label, so it survives a change of language, but a
// kind may appear only once per window.
bool menu_item(MenuChoice kind, std::string_view label, bool is_danger) {
  ImVec2 const min = ImGui::GetCursorScreenPos();
  ImVec2 const max{min.x + menu_width, min.y + 36};
  std::string const id = fmt::format("menu-item-{}", int(kind));
  auto const r = kit::hit_area(id.c_str(), min, max);
  auto& list = *ImGui::GetWindowDrawList();
  // Focus gets the same fill as hover, so the row reached by keyboard is visible too.
  if (r.hovered || r.focused) {
    list.AddRectFilled({min.x + 4, min.y}, {max.x - 4, max.y},
                       kit::pick(Color::premul(0x10, 0x10, 0x10, 0x10), Color::straight(0, 0, 0, 12)).imgui(), 8);
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  Color const colour = is_danger ? danger() : muted();
  float const cy = (min.y + max.y) / 2;
  menu_icon(list, kind, {min.x + 24, cy}, colour);
  // The label starts at 44, past the icon, and keeps 8 free on the right: 236 - 44 - 8 leaves 184.
  kit::clipped_text(list, {min.x + 44, cy - 14 * 0.6f}, 14, is_danger ? danger() : primary(), label,
                    menu_width - 44 - 8);
  return r.clicked;
}

std::optional<MenuChoice> side_menu(MenuInput const& in, kit::FontSet* fonts) {
  auto const tr = [&](TextId id) { return std::string(kit::text(id, in.language)); };
  std::optional<MenuChoice> choice;
  // The first click wins. The row is an argument and is drawn before pick runs, so an earlier
  // choice never stops later rows from being drawn.
  auto pick = [&](bool clicked, MenuChoice c) {
    if (clicked && !choice) choice = c;
  };
  // Rows sit 2 apart. The spacing follows the spacers as well, so they are written as the wanted
  // gap less 2. The pop at the end must be reached, so no early return may be added in between.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2});
  ImGui::Dummy({menu_width, 4 - 2});
  if (in.account) {
    if (fonts) {
      // The header's words come from the caller, so the font set is told of them before they are
      // drawn.
      fonts->want(in.title);
      fonts->want(in.kind);
    }
    ImVec2 const min = ImGui::GetCursorScreenPos();
    float const h = 38;
    auto const r = kit::hit_area("menu-header", min, {min.x + menu_width, min.y + h});
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    auto& list = *ImGui::GetWindowDrawList();
    paint_avatar_at(list, {min.x + 8, min.y}, 38, in.display_name, in.guest, in.member);
    // The two lines start 50 from the left, past the 38-point avatar, and keep 6 free on the
    // right, which leaves 180.
    float const x = min.x + 8 + 38 + 4, w = menu_width - (x - min.x) - 6;
    // Without a font set there is no bold face and the title uses the current font. Push and pop
    // test the same pointer and so stay paired.
    ImFont* strong = fonts ? fonts->fonts().bold : nullptr;
    if (strong) ImGui::PushFont(strong);
    kit::clipped_text(list, {x, min.y + 2}, 14.5f, primary(), in.title, w);
    if (strong) ImGui::PopFont();
    kit::clipped_text(list, {x, min.y + 2 + 17 + 2}, 12, in.member ? gold() : muted(), in.kind, w);
    // The header answers with the same choice as the account row below it.
    pick(r.clicked, MenuChoice::Account);
    ImGui::Dummy({0, 6 - 2});
    separator();
    pick(menu_item(MenuChoice::Account, tr(TextId::menu_account), false), MenuChoice::Account);
  }
  pick(menu_item(MenuChoice::Plans, tr(TextId::menu_plans), false), MenuChoice::Plans);
  pick(menu_item(MenuChoice::Settings, tr(TextId::menu_settings), false), MenuChoice::Settings);
  pick(menu_item(MenuChoice::Log, tr(TextId::log_title), false), MenuChoice::Log);
  // A support label without an account shows no row.
  if (in.account && in.support_label) {
    if (fonts) fonts->want(*in.support_label);
    pick(menu_item(MenuChoice::Support, *in.support_label, false), MenuChoice::Support);
  }
  separator();
  if (in.account && in.sign_out) pick(menu_item(MenuChoice::SignOut, tr(TextId::sign_out), true), MenuChoice::SignOut);
  pick(menu_item(MenuChoice::Quit, tr(TextId::quit), false), MenuChoice::Quit);
  ImGui::Dummy({menu_width, 4 - 2});
  ImGui::PopStyleVar();
  return choice;
}

}  // namespace qel::gui::screens
