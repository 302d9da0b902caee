/*
 * Draws a row of controls from the right edge leftwards, afresh in each frame: the menu button
 * and, once there is an account, the update button, the plan badge and the daily gift, which take
 * up room only when they have something to show. They read and change the shared App and
 * AccountState, and hand longer work to the account starters and tasks. A choice from the popup is
 * returned as a value and carried out after the row is drawn; the badge takes the same route at
 * once.
 */
#include "qel-gui/screens/account_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "qel-gui/account/dialog.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/tasks.hpp"
#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using kit::TextId;

// Opening, asking and beginning the popup must use this same id in the same window, since ImGui
// finds a popup by the hash of both.
constexpr char const* popup_id = "side-menu";

// The telemetry event of a click on a named control.
void record_click(account::AccountState& a, char const* name) {
  if (a.telemetry) a.telemetry->record("click", nlohmann::ordered_json{{"name", name}});
}

// The three dots of the menu button.
void menu_dots(ImDrawList& list, ImVec2 min, ImVec2 max, bool hovered) {
  Color const dot = kit::pick(Color::rgb(0xf2f2f5), Color::rgb(0x1b1d26));
  Color const c = hovered ? dot : dot.scaled(0.85f);
  ImVec2 const centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
  for (float dy : {-5.0f, 0.0f, 5.0f}) list.AddCircleFilled({centre.x, centre.y + dy}, 1.9f, c.imgui(), 12);
}

// The menu button and its popup; the choice made in the popup this frame.
std::optional<MenuChoice> menu_button(app::App& app, ImVec2 min, ImVec2 max) {
  // The window's storage keeps two flags between frames: whether the menu was open at the end of
  // the last frame, and whether the current press is the one that closed it.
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
    // Used up by this click. With the menu open, the press sets the flag and the release finds it
    // and opens nothing; the next click opens the menu again.
    storage->SetBool(closed_key, false);
  }
  std::optional<MenuChoice> choice;
  // The pivot {1, 0} puts the popup's top right corner 4 below the button's bottom right, so it
  // grows to the left and stays inside the window's right edge.
  ImGui::SetNextWindowPos({max.x, max.y + 4}, ImGuiCond_Always, {1, 0});
  // BeginPopup reads the padding, so it is popped right after, open or not, and the menu's
  // contents keep the normal style.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  bool const open = ImGui::BeginPopup(popup_id, ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  if (open) {
    kit::key_focus().push_layer();
    // The menu's items also follow the arrow keys, and show where they are.
    kit::key_focus().arrows_move();
    choice = side_menu(menu_input(app), &app.fonts());
    kit::key_focus().pop_layer();
    // The false ignores key repeat. EndPopup is still due after the close, as BeginPopup returned
    // true.
    if (choice || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Asked after the popup was drawn, so a close in this frame is counted; the press test above has
  // by then used the older value.
  storage->SetBool(open_key, ImGui::IsPopupOpen(popup_id));
  return choice;
}

}  // namespace

// Builds what the menu shows as copies, anew for each frame it is open. Without an account only
// the language and the account flag are set.
MenuInput menu_input(app::App const& app) {
  MenuInput in;
  in.language = app.ui_language();
  in.account = app.account.has_value();
  if (!app.account) return in;
  auto const& a = *app.account;
  int const lang = int(in.language);
  auto const tr = [&](TextId id) { return std::string(kit::text(id, in.language)); };
  std::optional<std::string> email;
  if (a.me) email = a.me->user.email;
  if (!a.me) {
    // The order matters: a device that has an account is asked to sign in even when an error is
    // also set, and "signing in" is left for when neither holds.
    in.title = tr(a.device_has_account ? TextId::sign_in : a.last_error ? TextId::menu_offline : TextId::signing_in);
  } else {
    in.title = email ? menu_email_title(*email) : tr(TextId::guest);
  }
  in.kind = account::member_label(a, lang).second;
  in.member = a.me && a.me->entitlement.has_value();
  // Also true while no profile is loaded; a loaded profile without an email is a guest too, and
  // gets no sign-out entry.
  in.guest = !a.me || !email;
  in.display_name = email.value_or("");
  if (auto link = account::support_link(a)) in.support_label = link->second.empty() ? tr(TextId::menu_support) : link->second;
  in.sign_out = a.me && email;
  return in;
}

// Carries out one choice for both the menu and the plan badge. Choices that need the account do
// nothing without one, while the settings and log pages open regardless.
void carry_out_menu_choice(app::App& app, window::FrameContext& frame, MenuChoice choice) {
  auto* a = app.account ? &*app.account : nullptr;
  switch (choice) {
    case MenuChoice::Account:
      if (!a) break;
      // Same order as the title in menu_input, so a click does what the title says: dialog,
      // sign-in form, new attempt. While the first sign-in still runs, nothing happens.
      if (a->me) {
        a->dialog = account::AccountDialog{};
        // Busy mark and error belong to the dialog shown before and would otherwise appear in the
        // new one.
        a->dialog_busy = false;
        a->dialog_error.reset();
      } else if (a->device_has_account) {
        a->dialog = account::SignInForm{};
        a->dialog_busy = false;
        a->dialog_error.reset();
      } else if (a->last_error) {
        a->retry_at.reset();
        account::start_account(*a);
      }
      break;
    case MenuChoice::Plans:
      // The load is started before the page opens; without an account the page opens all the same.
      if (a) account::start_plans_load(*a);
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
      if (!a) break;
      if (auto link = account::support_link(*a)) {
        record_click(*a, "support");
        if (a->open_url) a->open_url(link->first);
      }
      break;
    case MenuChoice::SignOut:
      if (a && a->me) account::spawn_account_task(*a, "sign_out", sign_out_task(account::task_context(*a)));
      break;
    case MenuChoice::Quit:
      frame.requests.close = true;
      break;
  }
}

namespace {

// The gift box: body, lid and a bow of two loops; the red dot while claimable.
void gift_icon(ImDrawList& list, ImVec2 c, bool claimable) {
  Color const colour = Color::rgb(0xe0565c).scaled(claimable ? 1.0f : 0.4f);
  auto const col = colour.imgui();
  list.AddRectFilled({c.x - 6, c.y - 1}, {c.x + 6, c.y + 7}, col, 2);
  list.AddRectFilled({c.x - 7.5f, c.y - 4.5f}, {c.x + 7.5f, c.y - 0.5f}, col, 2);
  list.AddCircleFilled({c.x - 2.5f, c.y - 6.5f}, 2.2f, col, 12);
  list.AddCircleFilled({c.x + 2.5f, c.y - 6.5f}, 2.2f, col, 12);
  Color const band = kit::pick(Color::rgb(0x1a1a22), Color::rgb(0xf3f4f8));
  list.AddLine({c.x, c.y - 4.5f}, {c.x, c.y + 7}, band.imgui(), 1.5f);
  if (!claimable) return;
  ImVec2 const dot{c.x + 7, c.y - 7};
  // The larger disc in the band colour leaves a ring of 1.4 around the dot, which sets it off from
  // the lid.
  list.AddCircleFilled(dot, 4.6f, band.imgui(), 16);
  list.AddCircleFilled(dot, 3.2f, kit::pick(Color::rgb(0xf0708a), Color::rgb(0xc02c48)).imgui(), 16);
}

// Shown only for a profile with a device id and a positive number of free minutes; otherwise it
// takes no place in the row.
void daily_button(app::App& app, window::FrameContext& frame, account::AccountState& a, kit::RightToLeftRow& row) {
  if (!a.me || !a.me->device_id || !a.me->daily_free || a.me->daily_free->minutes <= 0) return;
  auto const& daily = *a.me->daily_free;
  auto const tr = [&](TextId id) { return std::string(app.tr(id)); };
  // The note of a claim that just went through, for 5 s.
  std::string note;
  if (a.daily_claimed_at) {
    auto const since = a.clock->now() - *a.daily_claimed_at;
    if (since < std::chrono::seconds(5)) {
      note = fmt::format("{} {} {}", tr(TextId::claimed_note), daily.minutes, tr(TextId::minutes_word));
      // An idle window might not redraw by itself and the note would stay. A frame at 4.8 s asks
      // for another by 5.3 s, which then drops it.
      frame.requests.repaint_within(std::chrono::milliseconds(500));
    } else {
      a.daily_claimed_at.reset();
    }
  }
  ImVec2 const at = row.place({36, 28});
  auto const r = kit::icon_button("daily-button", at, {at.x + 36, at.y + 28});
  gift_icon(*ImGui::GetWindowDrawList(), {at.x + 18, at.y + 15}, daily.claimable);
  if (r.hovered) {
    if (daily.claimable)
      ImGui::SetTooltip("%s", fmt::format("{} {} {}\n{}", tr(TextId::claim_today), daily.minutes,
                                          tr(TextId::minutes_word), tr(TextId::claim_hint))
                                  .c_str());
    else
      ImGui::SetTooltip("%s", tr(TextId::claimed_today).c_str());
  }
  // daily_claiming keeps a second click from starting another claim while the first still runs.
  if (r.clicked && daily.claimable && !a.daily_claiming) {
    record_click(a, "claim_daily");
    account::start_claim_daily(a);
  }
  if (!note.empty()) {
    app.fonts().want(note);
    ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, note.c_str());
    // Placed after the button, so the note appears to its left and the button does not move.
    ImVec2 const p = row.place({t.x, t.y});
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), 13, p, kit::text_color().imgui(), note.c_str());
  }
}

void plan_badge(app::App& app, window::FrameContext& frame, account::AccountState& a, kit::RightToLeftRow& row) {
  if (!a.me || !a.me->entitlement) return;
  // The row needs the width before the badge is drawn, so it is measured from the same text passed
  // below; change both together.
  float const w = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, "SVIP").x + 38;
  ImGui::SetCursorScreenPos(row.place({w, 26}));
  auto const r = kit::plan_badge("plan-badge", true, "SVIP");
  if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(TextId::plans_tip)).c_str());
  if (r.clicked) carry_out_menu_choice(app, frame, MenuChoice::Plans);
}

// Draws one of three states: a running download as text with a spinner and no button, a failed one
// as a retry, or the offered version.
void update_button(app::App& app, account::AccountState& a, kit::RightToLeftRow& row) {
  if (!a.release_offer) return;
  auto& list = *ImGui::GetWindowDrawList();
  ImFont* font = ImGui::GetFont();
  if (a.update_downloading) {
    std::string const label(app.tr(TextId::downloading_update));
    ImVec2 const t = font->CalcTextSizeA(13, 1e9f, 0, label.c_str());
    // The extra 24 holds the spinner: its centre 14 past the text and radius 7 reach from 7 to 21.
    ImVec2 const p = row.place({t.x + 24, 28});
    list.AddText(font, 13, {p.x, p.y + (28 - t.y) / 2}, kit::text_color().imgui(), label.c_str());
    kit::spinner(list, {p.x + t.x + 14, p.y + 14}, 7, kit::palette()[7], ImGui::GetTime());
    return;
  }
  bool const failed = a.update_error.has_value();
  std::string const label = failed ? std::string(app.tr(TextId::update_failed_retry))
                                   : fmt::format("{} {}", app.tr(TextId::update_to), a.release_offer->version);
  app.fonts().want(label);
  ImVec2 const t = font->CalcTextSizeA(13, 1e9f, 0, label.c_str());
  ImVec2 const size{t.x + 24, 30};
  ImVec2 const p = row.place(size);
  ImVec2 const q{p.x + size.x, p.y + size.y};
  // An update cannot start while the connection is busy or has a task.
  bool const busy = a.connection_busy || app.has_connection_task();
  // A disabled button still shows why on hover.
  ImGui::BeginDisabled(busy);
  auto const r = kit::hit_area("update-button", p, q, !busy);
  ImGui::EndDisabled();
  // A plain rectangle test, which still answers while the button is disabled.
  bool const hovered = ImGui::IsMouseHoveringRect(p, q);
  // Colours given straight to the draw list skip the style's disabled fade, so the text is dimmed
  // by hand.
  float const alpha = busy ? ImGui::GetStyle().DisabledAlpha : 1.0f;
  list.AddRectFilled(p, q, kit::pick(Color::premul(0x12, 0x12, 0x12, 0x12), Color::straight(0, 0, 0, 13)).imgui(), 15);
  if (r.focused) list.AddRect(p, q, kit::palette()[7].imgui(), 15, 0, 1.5f);
  Color const ink = failed ? kit::pick(Color::rgb(0xf0708a), Color::rgb(0xc02c48))
                           : kit::pick(Color::rgb(0x5b9cff), Color::rgb(0x1f62d4));
  list.AddText(font, 13, {p.x + 12, p.y + (size.y - t.y) / 2}, ink.scaled(alpha).imgui(), label.c_str());
  if (hovered) ImGui::SetTooltip("%s", std::string(app.tr(busy ? TextId::disconnect_first : TextId::update_tip)).c_str());
  if (r.clicked && !busy) account::start_update_download(a);
}

}  // namespace

// The order of the calls is the order on screen, from right to left. Controls that are not shown
// take no place, so the next one moves up.
void account_bar(app::App& app, window::FrameContext& frame, ImVec2 min, ImVec2 max) {
  kit::RightToLeftRow row(max.x, min.y, max.y - min.y, 6);
  ImVec2 const at = row.place({36, 28});
  auto const choice = menu_button(app, at, {at.x + 36, at.y + 28});
  if (app.account) {
    auto& a = *app.account;
    update_button(app, a, row);
    plan_badge(app, frame, a, row);
    daily_button(app, frame, a, row);
  }
  // Last, so the choice cannot change the account state while the row is still being drawn from
  // it.
  if (choice) carry_out_menu_choice(app, frame, *choice);
}

}  // namespace qel::gui::screens
