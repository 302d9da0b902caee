/*
 * Draws the settings card and decides when the settings files are written. settings_panel paints
 * the card and opens a child window in it; settings_overlay fills that with the header and, below
 * it, a scroll area with the current page. Header and page share app.shown_settings_page, and the
 * header runs first, so a click on Back changes title and page within the same frame. The page's
 * change flag travels back up to settings_panel, which saves once the child window is closed.
 */
#include "qel-gui/screens/settings_overlay.hpp"

#include <imgui_internal.h>

#include "qel-gui/app/app.hpp"
#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/settings_pages.hpp"
#include "qel-gui/screens/settings_widgets.hpp"

namespace qel::gui::screens {

using kit::Color;
using kit::TextId;

namespace {

// The enum's number is the index, so the titles must stand in the order of app::SettingsPage, and
// a new page needs its entry here: an index past the last title would read outside the array.
TextId page_title(app::SettingsPage page) {
  static constexpr TextId titles[] = {TextId::settings_title,    TextId::page_protocol,    TextId::page_split_tunnel,
                                      TextId::page_kill_switch,  TextId::page_adblock,     TextId::page_port_forward,
                                      TextId::page_language,     TextId::page_appearance,  TextId::page_plans};
  return titles[std::size_t(page)];
}

constexpr float header_height = 44;
constexpr float title_size = 30;
constexpr float back_width = 36;

// How tall the title's capitals stand at its size: the back mark matches them.
float cap_height(ImFont* font) {
  // Glyph bounds are in units of the size the font was loaded at, hence the scale. With a font
  // loaded at 20 whose H is 14 tall, the result is 14 * 30 / 20 = 21; without an H the estimate is
  // 30 * 0.7, also 21.
  ImFontGlyph const* g = font->FindGlyphNoFallback('H');
  float const scale = title_size / font->FontSize;
  return g ? (g->Y1 - g->Y0) * scale : title_size * 0.7f;
}

// Back: the "‹" glyph is a faint dot at any size in the interface fonts, so
// the mark is drawn as two strokes as tall as the title's capitals, in the
// muted text colour on a transparent button with the icon buttons' backdrop.
bool settings_back_button(app::App& app, ImFont* title_font, ImVec2 origin) {
  // Centres the 36 unit square in the 44 unit header, so it starts 4 below the top.
  ImVec2 const min{origin.x, origin.y + (header_height - back_width) / 2};
  ImVec2 const max{min.x + back_width, min.y + back_width};
  // Used below to compare with ImGui's active id for the pressed look, so this string has to stay
  // the same as the one given to hit_area.
  ImGuiID const gid = ImGui::GetCurrentWindow()->GetID("settings-back");
  auto r = kit::hit_area("settings-back", min, max);
  record_widget("settings-back", "‹", min, max);
  auto& list = *ImGui::GetWindowDrawList();
  kit::icon_button_backdrop(list, min, max, {r.hovered, ImGui::GetActiveID() == gid, r.focused});
  // The mark is h tall and h / 2 wide around the button's centre: with h = 20 its strokes run from
  // (cx + 5, c - 10) over (cx - 5, c) to (cx + 5, c + 10).
  float const h = cap_height(title_font), c = (min.y + max.y) / 2, cx = (min.x + max.x) / 2;
  ImVec2 const mark[3] = {{cx + h / 4, c - h / 2}, {cx - h / 4, c}, {cx + h / 4, c + h / 2}};
  list.AddPolyline(mark, 3, kit::muted_text_color().imgui(), 0, 2.5f);
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The "%s" keeps a percent sign in a translation from being read as a format, and the
    // std::string supplies the terminating zero that a view need not have.
    ImGui::SetTooltip("%s", std::string(app.tr(TextId::back)).c_str());
  }
  return r.clicked;
}

}  // namespace

// right and top are the header's edges: the 28 unit button ends at right and sits 8 below top. The
// corner radius of 14, half its side, makes it a circle.
void settings_close_button(app::App& app, float right, float top) {
  ImVec2 const min{right - 28, top + (header_height - 28) / 2}, max{right, min.y + 28};
  auto r = kit::hit_area("settings-close", min, max);
  record_widget("settings-close", "×", min, max);
  auto& list = *ImGui::GetWindowDrawList();
  list.AddRectFilled(min, max, kit::pick(Color::premul(22, 22, 22, 22), Color::straight(0, 0, 0, 16)).imgui(), 14);
  if (r.focused) list.AddRect(min, max, settings_palette().accent.imgui(), 14, 0, 1.5f);
  ImVec2 const t = text_size("×", 18);
  text_at(list, {(min.x + max.x - t.x) / 2, (min.y + max.y - t.y) / 2}, 18, settings_palette().text, "×");
  if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(TextId::close)).c_str());
  if (r.clicked) {
    // Closing also returns to Home, so the overlay opens on the overview next time and not on the
    // page it was left at.
    app.settings_open = false;
    app.shown_settings_page = app::SettingsPage::Home;
  }
}

void settings_header(app::App& app) {
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  float const right = origin.x + ImGui::GetContentRegionAvail().x;
  float x = origin.x;
  // The heading face, drawn at the title's size.
  ImFont* bold = app.fonts().fonts().bold ? app.fonts().fonts().bold : ImGui::GetFont();
  if (app.shown_settings_page != app::SettingsPage::Home) {
    // At once, so the title drawn next is already Home's.
    if (settings_back_button(app, bold, {x, origin.y})) app.shown_settings_page = app::SettingsPage::Home;
    x += back_width + 8;
  }
  std::string const title(app.tr(page_title(app.shown_settings_page)));
  // The huge width limit and the wrap width of 0 keep the title on one line; only its height is
  // used, to centre it in the row.
  ImVec2 const ts = bold->CalcTextSizeA(title_size, 1e9f, 0, title.c_str());
  ImGui::GetWindowDrawList()->AddText(bold, title_size, {x, origin.y + (header_height - ts.y) / 2},
                                      settings_palette().text.imgui(), title.c_str());
  settings_close_button(app, right, origin.y);
  // The buttons and the title were placed by hand. Going back to the origin and adding one item of
  // the header's size makes the layout continue below the row, wherever those calls left the
  // cursor.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({right - origin.x, header_height});
}

// changed is only ever set here, never cleared, so the caller must start it at false.
void settings_overlay(app::App& app, bool& changed) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 10});
  settings_header(app);
  ImGui::Dummy({0, 6});
  if (kit::begin_scroll_area("settings-page", {0, 0}, false)) {
    if (settings_page(app)) changed = true;
  }
  kit::end_scroll_area();
  ImGui::PopStyleVar();
}

void settings_panel(app::App& app, ImVec2 min, ImVec2 max) {
  auto& list = *ImGui::GetWindowDrawList();
  list.AddRectFilled(min, max, kit::pick(Color::straight(0, 0, 0, 110), Color::premul(220, 220, 220, 220)).imgui(), 14);
  list.AddRect(min, max, kit::pick(Color::premul(18, 18, 18, 18), Color::straight(0, 0, 0, 13)).imgui(), 14, 0, 1.0f);
  ImVec2 const inner_min{min.x + 28, min.y + 22}, inner_max{max.x - 28, max.y - 22};
  // This has to come before the style push and BeginChild, which need their matching calls. It
  // also keeps sizes of zero or less from BeginChild, which reads them as "fill the rest". A panel
  // 50 wide would leave 50 - 56 = -6.
  if (inner_max.x <= inner_min.x || inner_max.y <= inner_min.y) return;
  ImGui::SetCursorScreenPos(inner_min);
  bool changed = false;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  if (ImGui::BeginChild("settings-overlay", {inner_max.x - inner_min.x, inner_max.y - inner_min.y}, false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                            ImGuiWindowFlags_NoBackground))
    settings_overlay(app, changed);
  // ImGui wants EndChild after every BeginChild, also when that returned false and nothing was
  // drawn.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // One save per frame at most, however many settings changed.
  if (changed) shell::save_settings(app.state_folder, app.settings);
}

}  // namespace qel::gui::screens
