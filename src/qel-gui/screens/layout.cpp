/*
 * Draws one frame of the content area from positions worked out on the way down: the end of the
 * banners is the top of the home card, and the end of the card is the top of the map, which fixes
 * the order of those calls. The outer rectangle and the panel width come from main_layout, which
 * draws nothing. While the settings are open, their panel takes the whole rectangle and the rest
 * is skipped.
 */
#include "qel-gui/screens/layout.hpp"

#include <imgui.h>

#include <algorithm>

#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/account_bar.hpp"
#include "qel-gui/screens/banners.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/home.hpp"
#include "qel-gui/screens/node_map.hpp"
#include "qel-gui/screens/settings_overlay.hpp"
#include "qel-gui/screens/server_panel.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;

Color card_outline() { return kit::pick(Color::premul(18, 18, 18, 18), Color::straight(0, 0, 0, 13)); }

}  // namespace

MainLayout main_layout(float x0, float y0, float x1, float y1, bool hidden) {
  MainLayout m{x0 + 14, y0 + 36 + 14, x1 - 14, y1 - 14, 0, 0};
  // With x0 = 0 and x1 = 914 the content runs from 14 to 900, so the panel is 0.26 * 886 = 230.36
  // wide and left is 14 + 230.36 + 22 = 266.36. Hidden, the width stays 0 and left is 14 + 8 = 22.
  if (!hidden) m.panel_width = std::clamp(0.26f * (m.cx1 - m.cx0), 210.0f, 260.0f);
  float const P = m.cx0 + m.panel_width;
  m.left = P + (hidden ? 8 : 22);
  return m;
}

void draw_content(app::App& app, window::FrameContext& frame, app::ConnectionLook look, app::StateShade shade,
                  app::Headline const& head) {
  ImGuiViewport const* vp = ImGui::GetMainViewport();
  auto const m = main_layout(vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y,
                             app.node_list_hidden);
  auto& list = *ImGui::GetWindowDrawList();
  if (app.settings_open) {
    settings_panel(app, {m.cx0, m.cy0}, {m.cx1, m.cy1});
    return;
  }
  if (!app.node_list_hidden) {
    ImVec2 const a{m.cx0, m.cy0}, b{m.cx0 + m.panel_width, m.cy1};
    list.AddRectFilled(a, b, kit::pick(Color::straight(0, 0, 0, 96), Color::premul(192, 192, 192, 192)).imgui(), 12);
    list.AddRect(a, b, card_outline().imgui(), 12, 0, 1.0f);
    server_link_entry(app, shade, parse_link_text(app.link), {a.x + 14, a.y + 14}, {b.x - 14, b.y - 14});
  }
  float const L = m.left;
  // Node list button.
  ImVec2 const bmin{L, m.cy0 + 6}, bmax{L + 40, m.cy0 + 34};
  auto r = kit::icon_button("node-list-button", bmin, bmax);
  float const cx = (bmin.x + bmax.x) / 2, cy = (bmin.y + bmax.y) / 2;
  for (float dy : {-5.0f, 0.0f, 5.0f})
    list.AddLine({cx - 7, cy + dy}, {cx + 7, cy + dy}, kit::palette()[5].imgui(), 1.6f);
  auto const tip = app.tr(app.node_list_hidden ? kit::TextId::show_node_list : kit::TextId::hide_node_list);
  if (r.hovered) ImGui::SetTooltip("%s", std::string(tip).c_str());
  // The layout and the panel of this frame have already used the old value, so the switch shows
  // from the next frame.
  if (r.clicked) app.node_list_hidden = !app.node_list_hidden;
  account_bar(app, frame, {L, m.cy0 + 6}, {m.cx1 - 8, m.cy0 + 38});

  // Banners, then the home area down to the details.
  auto const banners = build_banners(app);
  for (auto const& b : banners) app.fonts().want(b.text);
  float const B = draw_banners(app, banners, L + 48, m.cx1 - 14, m.cy0 + 44);
  float const home_bottom = m.cy1 - 190;
  auto const card = home_card(app, home_card_input(head, look), L, m.cx1 - 8, B);
  if (card.repaint_within) frame.requests.repaint_within(*card.repaint_within);
  float const H = card.bottom;
  connection_details(app, shade, {L, m.cy1 - 190}, {m.cx1 - 8, m.cy1 - 4});
  // The map fills the gap between the card's bottom and the top of the details, so it can be set
  // up only after home_card has returned.
  MapInput in{L, m.cx1 - 8, H, home_bottom, look, shade, app.low_graphics, ImGui::GetTime(), node_countries(app), {}};
  if (app.account)
    in.current_country = current_node(*app.account).region_code;
  // The map lies under the cards: the background layer.
  draw_node_map(*ImGui::GetBackgroundDrawList(), in, load_land_grid());
}

}  // namespace qel::gui::screens
