#include "qel-gui/screens/account_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using kit::TextId;

constexpr char const* popup_id = "side-menu";

// The three dots of the menu button.
void menu_dots(ImDrawList& list, ImVec2 min, ImVec2 max, bool hovered) {
  Color const dot = kit::pick(Color::rgb(0xf2f2f5), Color::rgb(0x1b1d26));
  Color const c = hovered ? dot : dot.scaled(0.85f);
  ImVec2 const centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
  for (float dy : {-5.0f, 0.0f, 5.0f}) list.AddCircleFilled({centre.x, centre.y + dy}, 1.9f, c.imgui(), 12);
}

// The menu button and its popup; the choice made in the popup this frame.
std::optional<MenuChoice> menu_button(app::App& app, ImVec2 min, ImVec2 max) {
  auto* storage = ImGui::GetStateStorage();
  ImGuiID const open_key = ImGui::GetID("side-menu-open");
  ImGuiID const closed_key = ImGui::GetID("side-menu-closed-by-press");
  auto const r = kit::icon_button("menu-button", min, max);
  menu_dots(*ImGui::GetWindowDrawList(), min, max, r.hovered);
  if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(TextId::menu_button_label)).c_str());
  // A press on the button while the menu is open closes it (the toolkit
  // closes popups on a press outside them); its release must not open it again.
  if (r.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left))
    storage->SetBool(closed_key, storage->GetBool(open_key));
  if (r.clicked) {
    if (!storage->GetBool(closed_key) && !ImGui::IsPopupOpen(popup_id)) ImGui::OpenPopup(popup_id);
    storage->SetBool(closed_key, false);
  }
  std::optional<MenuChoice> choice;
  ImGui::SetNextWindowPos({max.x, max.y + 4}, ImGuiCond_Always, {1, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  bool const open = ImGui::BeginPopup(popup_id, ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  if (open) {
    kit::key_focus().push_layer();
    choice = side_menu(menu_input(app), &app.fonts());
    kit::key_focus().pop_layer();
    if (choice || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  storage->SetBool(open_key, ImGui::IsPopupOpen(popup_id));
  return choice;
}

}  // namespace

MenuInput menu_input(app::App const& app) {
  MenuInput in;
  in.language = app.ui_language();
  in.account = app.account.has_value();
  return in;
}

void carry_out_menu_choice(app::App& app, window::FrameContext& frame, MenuChoice choice) {
  switch (choice) {
    case MenuChoice::Account:
      break;
    case MenuChoice::Plans:
      app.settings_open = true;
      app.shown_settings_page = app::SettingsPage::Plans;
      break;
    case MenuChoice::Settings:
      app.settings_open = true;
      app.shown_settings_page = app::SettingsPage::Home;
      break;
    case MenuChoice::Log:
      app.log_open = true;
      break;
    case MenuChoice::Support:
    case MenuChoice::SignOut:
      break;
    case MenuChoice::Quit:
      frame.requests.close = true;
      break;
  }
}

void account_bar(app::App& app, window::FrameContext& frame, ImVec2 min, ImVec2 max) {
  kit::RightToLeftRow row(max.x, min.y, max.y - min.y, 6);
  ImVec2 const at = row.place({36, 28});
  if (auto choice = menu_button(app, at, {at.x + 36, at.y + 28})) carry_out_menu_choice(app, frame, *choice);
}

}  // namespace qel::gui::screens
