/*
 * Draws the settings overview: the account header, a grid of tiles leading to the detail pages,
 * and rows for the log, diagnostics, the background service and more. The row texts are worked out
 * anew each frame from the App's state, and clicks act on the App: they set the page to show, open
 * the log or start a task whose progress later frames display. Only the usage statistics switch
 * counts as a changed setting in the returned flag.
 */
#include "qel-gui/screens/settings_screen.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/screens/settings_account.hpp"
#include "qel-gui/connection/service_check.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::screens {

using kit::TextId;

// Joins the language with whether Chinese can be drawn, as texts may depend on both:
// language_own_name falls back to English without the font.
TextChoice text_choice(app::App const& app) { return {app.language, app.cjk_loaded()}; }

// Works out the grid for seven tiles of height 96 with gaps of 10. At a width of 800 there are 3
// columns and 3 rows, each tile is (800 - 20) / 3 = 260 wide, and the height is 3 * 96 + 2 * 10 =
// 308. Exactly 620 already gives 3 columns, and 860 gives 4.
TileGrid tile_grid(float width) {
  TileGrid g;
  g.columns = width < 620 ? 2 : width < 860 ? 3 : 4;
  // Integer division rounded up, so a last row that is partly filled still counts: with 4 columns,
  // 10 / 4 = 2.
  g.rows = (7 + g.columns - 1) / g.columns;
  g.tile_width = (width - float(g.columns - 1) * 10) / float(g.columns);
  g.height = float(g.rows) * 96 + float(g.rows - 1) * 10;
  return g;
}

void reconnect_note(app::App& app) {
  if (!app.has_connection_task()) return;
  wrapped_label(app.tr(TextId::reconnect_note), 13, settings_palette().note);
}

namespace {

struct Tile {
  SettingsIcon icon;
  TextId title;
  // value is a view, so it may only refer to text that outlives the drawing loop; a temporary
  // std::string would leave it dangling.
  std::string_view value;
  app::SettingsPage page;
};

// Returns the page of the last clicked tile.
std::optional<app::SettingsPage> tile_grid_view(app::App& app) {
  auto const t = text_choice(app);
  auto const& s = app.settings;
  // The order here is the order on screen. The count of seven is repeated in the loop below and in
  // tile_grid, so all three must change together.
  Tile const tiles[] = {
      {SettingsIcon::protocol, TextId::page_protocol, transport_value(t, s.transport), app::SettingsPage::Transport},
      {SettingsIcon::split, TextId::page_split_tunnel, split_value(t, s.split, s.bypass_local),
       app::SettingsPage::SplitTunnel},
      {SettingsIcon::kill_switch, TextId::page_kill_switch, on_off(t, s.kill_switch), app::SettingsPage::KillSwitch},
      {SettingsIcon::adblock, TextId::page_adblock, on_off(t, s.adblock), app::SettingsPage::AdBlock},
      {SettingsIcon::port, TextId::page_port_forward, on_off(t, s.port_forward), app::SettingsPage::PortForward},
      {SettingsIcon::language, TextId::page_language, language_own_name(t), app::SettingsPage::Language},
      {SettingsIcon::appearance, TextId::page_appearance, theme_value(t, std::uint8_t(app.theme)),
       app::SettingsPage::Appearance},
  };
  float const W = available_width();
  auto const g = tile_grid(W);
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  std::optional<app::SettingsPage> picked;
  for (int i = 0; i < 7; ++i) {
    // The remainder picks the column and the quotient the row; 106 is a tile plus its gap. With 3
    // columns of 260, tile 5 lands in column 2 of row 1, at an offset of (540, 106).
    ImVec2 const min{origin.x + float(i % g.columns) * (g.tile_width + 10), origin.y + float(i / g.columns) * 106};
    ImVec2 const max{min.x + g.tile_width, min.y + 96};
    auto const& tile = tiles[i];
    auto const title = t(tile.title);
    auto r = row_surface(min, max, "tile/" + std::to_string(i), title);
    ImGui::SetCursorScreenPos(origin);  // tiles are placed by hand
    draw_settings_icon(list, tile.icon, {min.x + 16, min.y + 14}, 22, p.accent);
    // Leaves 16 for the left margin and 34 for the chevron at the right; longer texts are clipped
    // to this width.
    float const room = g.tile_width - 16 - 34;
    kit::clipped_text(list, {min.x + 16, max.y - 36 - text_size(title, 15).y / 2}, 15, p.text, title, room);
    kit::clipped_text(list, {min.x + 16, max.y - 16 - text_size(tile.value, 13).y / 2}, 13, p.secondary, tile.value,
                      room);
    chevron(list, max.x - 14, max.y - 20, p.secondary);
    if (r.clicked) picked = tile.page;
  }
  // Claims the whole grid as one item, so that the next heading starts below it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({W, g.height});
  return picked;
}

// Without a shell_open hook the click does nothing, and a failure goes to the log only.
void open_folder(app::App& app) {
  if (!app.hooks().shell_open) return;
  if (auto r = app.hooks().shell_open(app.state_folder.string()); !r)
    observe::log_error("qel_gui::diag", {observe::Field{"error", r.error().display()}}, "the folder could not be opened");
}

}  // namespace

bool settings_screen(app::App& app) {
  auto const t = text_choice(app);
  bool changed = false;
  account_header(app);

  section_heading(t(TextId::section_connection));
  if (auto page = tile_grid_view(app)) app.shown_settings_page = *page;

  section_heading(t(TextId::section_app));
  account_update_row(app);

  // The switch works on a copy, and the setting, the telemetry state and the log entry follow only
  // when it was flipped. The caller saves because changed is set.
  bool on = app.settings.usage_statistics;
  if (toggle_switch(t(TextId::usage_statistics), t(TextId::usage_statistics_subtitle),
                    t(TextId::usage_statistics_hover), on)) {
    app.settings.usage_statistics = on;
    set_telemetry_enabled(app, on);
    observe::log_info("qel_gui", {observe::Field{"on", on ? "true" : "false"}}, "usage statistics setting changed");
    changed = true;
  }

  auto const log_path = (app.state_folder / "qel.log").string();
  auto const folder = app.state_folder.string();
  app.fonts().want(log_path);
  if (setting_row(SettingsIcon::log, t(TextId::log_title), log_path, true).clicked) app.log_open = true;
  if (setting_row(SettingsIcon::folder, t(TextId::open_log_folder), folder, true).clicked) open_folder(app);

  // A running task takes precedence over the result of an earlier export.
  auto const diag = diagnostics_value(t, app.diagnostics_task.has_value(), app.diagnostics_result);
  app.fonts().want(diag);
  // Clicks need no check here, because start_diagnostics_export starts nothing while an export
  // runs.
  if (setting_row(SettingsIcon::diagnostics, t(TextId::export_diagnostics), diag, true).clicked)
    start_diagnostics_export(app);

  bool const installing = app.connection.install_task.has_value();
  // Stays empty without a host or a snapshot; service_value then leaves the version out.
  std::optional<std::string> version;
  if (auto* host = app.host())
    if (auto status = host->service_link().borrow_run_snapshot()) version = status->version;
  auto const service = service_value(t, installing, app.connection.service_state, version);
  // The row is told that it can't be used during an installation, and the click is checked again,
  // so a second installation can't be started from here.
  if (setting_row(SettingsIcon::service, t(TextId::background_service), service, !installing).clicked && !installing) {
    app.start_service_install();
  }
  // How the installation went, where it was asked for: the home card
  // behind the overlay says it too.
  if (auto const* notice = app.passing_notice(); notice && notice->about_service)
    notice_label("service-notice", notice->words.in(app.text_language()));

  auto const about = about_value();
  (void)setting_row(SettingsIcon::about, t(TextId::about), about, false);
  account_contact_rows(app);
  return changed;
}

}  // namespace qel::gui::screens
