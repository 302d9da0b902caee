/*
 * Connects the settings overview to the account model behind app.account. The header, update row
 * and contact rows draw themselves and react to their own clicks in the same call, either by
 * changing the account state, by starting a task or through the App's hooks. The other two
 * functions draw nothing: one passes the telemetry switch on, the other collects values for the
 * diagnostics text. Each checks app.account first, so callers need not.
 */
#include "qel-gui/screens/settings_account.hpp"

#include <imgui.h>

#include "qel-control/control_plane.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/settings_screen.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-observe/log.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::screens {

using kit::Color;
using kit::TextId;

namespace {

// Puts a default dialog in place and clears the busy flag and error with it, so nothing left from
// an earlier dialog shows in the new one.
void open_account_dialog(account::AccountState& a) {
  a.dialog = account::AccountDialog{};
  a.dialog_busy = false;
  a.dialog_error.reset();
}

// The avatar: a 48-point circle that senses clicks.
kit::Response avatar_button(ImVec2 min) {
  ImVec2 const max{min.x + 48, min.y + 48};
  auto r = kit::hit_area("settings-avatar", min, max);
  record_widget("settings-avatar", "", min, max);
  auto& list = *ImGui::GetWindowDrawList();
  Color const fill = r.hovered ? kit::pick(Color::premul(40, 40, 40, 40), Color::premul(0, 0, 0, 30))
                               : kit::pick(Color::premul(24, 24, 24, 24), Color::premul(0, 0, 0, 18));
  list.AddCircleFilled({min.x + 24, min.y + 24}, 24, fill.imgui(), 32);
  if (r.focused) list.AddCircle({min.x + 24, min.y + 24}, 24, settings_palette().accent.imgui(), 32, 1.5f);
  // A 22-point icon set in by 13 on each side: 13 + 22 + 13 = 48, which centres it in the circle.
  draw_settings_icon(list, SettingsIcon::avatar, {min.x + 13, min.y + 13}, 22, settings_palette().text);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

}  // namespace

void account_header(app::App& app) {
  if (!app.account) return;
  auto& a = *app.account;
  auto [account_line, plan_line] = account::member_label(a, int(app.ui_language()));
  app.fonts().want(account_line);
  app.fonts().want(plan_line);
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  auto const avatar = avatar_button(origin);
  float const x = origin.x + 48 + 4;
  // The account line: a clickable label at 17 points.
  ImVec2 const ts = text_size(account_line, 17);
  ImVec2 const line_min{x, origin.y};
  // An empty line still gets a hit area one point wide rather than none.
  auto const line = kit::hit_area("settings-account-line", line_min, {x + std::max(ts.x, 1.0f), origin.y + ts.y});
  text_at(*ImGui::GetWindowDrawList(), line_min, 17, settings_palette().text, account_line);
  if (line.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::SetCursorScreenPos({x, origin.y + ts.y + 4});
  // The badge counts as in force only when the member data is loaded and holds an entitlement.
  bool const in_force = a.me && a.me->entitlement.has_value();
  auto const plan = kit::plan_badge("settings-plan-line", in_force, plan_line);
  record_widget("settings-plan-line", plan_line, plan.min, plan.max);
  // The parts above were placed by hand, so the cursor returns to the start and one dummy item
  // claims the whole header for the layout. Its height is the larger of the avatar and the two
  // lines: a text height of 17 gives 47, so 48 holds, while 20 gives 50.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({available_width(), std::max(48.0f, ts.y + 4 + 26)});
  // The plan line wins when both were clicked.
  if (plan.clicked) {
    account::start_plans_load(a);
    app.shown_settings_page = app::SettingsPage::Plans;
  } else if (avatar.clicked || line.clicked) {
    open_account_dialog(a);
  }
}

void account_update_row(app::App& app) {
  if (!app.account) return;
  auto& a = *app.account;
  // Stays empty without a release offer, which lets update_value tell the two cases apart.
  std::optional<std::string> offered;
  if (a.release_offer) offered = a.release_offer->version;
  auto const value =
      update_value(text_choice(app), offered, a.last_update_check, a.release_check_failed, a.clock->now());
  app.fonts().want(value);
  if (setting_row(SettingsIcon::update, app.tr(TextId::check_updates), value, true).clicked) {
    // The old error goes before the new check starts, so it cannot be taken for the new result.
    a.update_error.reset();
    account::start_update_check(a);
  }
}

void account_contact_rows(app::App& app) {
  if (!app.account || !app.account->site) return;
  auto const& site = *app.account->site;
  std::string const email(shell::trim_unicode(site.contact_email));
  // Text without an "@" gets no mail row at all.
  if (email.find('@') != std::string::npos) {
    app.fonts().want(email);
    auto r = setting_row(SettingsIcon::mail, app.tr(TextId::contact_email), email, true);
    // The text goes through "%s" because SetTooltip takes a format string, where a percent sign
    // would be read as a directive.
    if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(TextId::write_an_email)).c_str());
    if (r.clicked) {
      // Copying comes first and does not depend on the mail program, so the address is at hand
      // even when opening fails, which is only logged.
      if (app.hooks().set_clipboard) app.hooks().set_clipboard(email);
      // Only a plain address reaches the mail program, as one argument.
      if (mail_address_may_open(email) && app.hooks().shell_open) {
        if (auto opened = app.hooks().shell_open("mailto:" + email); !opened)
          observe::log_error("qel_gui", {observe::Field{"error", opened.error().display()}},
                             "the mail program could not be opened");
      }
    }
  }
  // No row is drawn when telegram_link gives nothing; without the open_url hook the row shows but
  // a click does nothing.
  if (auto link = telegram_link(site.telegram)) {
    app.fonts().want(*link);
    if (setting_row(SettingsIcon::telegram, app.tr(TextId::telegram), *link, true).clicked && app.hooks().open_url)
      app.hooks().open_url(*link);
  }
}

// Does nothing when there is no account or it has no telemetry object; the choice is not
// remembered here.
void set_telemetry_enabled(app::App& app, bool on) {
  if (app.account && app.account->telemetry) app.account->telemetry->set_enabled(on);
}

// The optional address list tells two cases apart: no value means there is no account model, an
// empty list means there is one without a control plane. The account id is filled only once the
// member data is there.
AccountDiagnostics account_diagnostics(app::App& app) {
  AccountDiagnostics d;
  if (!app.account) return d;
  if (app.account->control_plane) d.control_addresses = app.account->control_plane->addresses_in_order();
  else d.control_addresses = std::vector<std::string>{};
  if (app.account->me) d.account_id = app.account->me->user.id;
  return d;
}

}  // namespace qel::gui::screens
