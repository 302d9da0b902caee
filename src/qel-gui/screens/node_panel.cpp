/*
 * Draws the account's node panel from top to bottom: header, search field and scrolling list. The
 * list is given references into the account and app state and only fills a NodeListActions. Those
 * actions are applied after drawing has ended, because they change the favourites, the choice and
 * the expanded regions that the list was reading. The search text lives in the app and is
 * normalised anew for each frame's list.
 */
#include "qel-gui/screens/node_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "qel-gui/account/regions.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/favourites_file.hpp"
#include "qel-gui/screens/node_list.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using kit::TextId;

// "Nodes", the offline tag and, at the right end, Refresh or the spinner;
// true when Refresh was clicked.
bool header_row(app::App& app, account::AccountState const& acct, bool stale) {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  float const w = ImGui::GetContentRegionAvail().x, h = 24;
  auto& list = *ImGui::GetWindowDrawList();
  bool refresh = false;
  // The right limit of the free space: the spinner or the button takes its share first, and the
  // heading and the tag are then cut to what remains.
  float right = at.x + w;
  // While a sign-in runs the spinner replaces Refresh, so this row cannot ask for another load.
  if (acct.signing_in) {
    kit::spinner(list, {right - 9, at.y + h / 2}, 7, kit::muted_text_color(), ImGui::GetTime());
    right -= 22;
  } else {
    std::string const label(app.tr(TextId::refresh));
    float const bw = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, label.c_str()).x + 20;
    ImGui::SetCursorScreenPos({right - bw, at.y});
    refresh = kit::row_button("nodes-refresh", label).clicked;
    right -= bw + 6;
  }
  std::string const heading(app.tr(TextId::nodes_heading));
  kit::clipped_text(list, {at.x, at.y + h / 2 - 8}, 12, kit::muted_text_color(), heading, right - at.x);
  if (stale) {
    float const x = at.x + ImGui::GetFont()->CalcTextSizeA(12, 1e9f, 0, heading.c_str()).x + 8;
    std::string const tag(app.tr(TextId::offline_data));
    ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(11, 1e9f, 0, tag.c_str());
    kit::clipped_text(list, {x, at.y + h / 2 - 7}, 11, kit::muted_text_color().scaled(0.8f), tag, right - x);
    ImGui::SetCursorScreenPos({x, at.y + h / 2 - 7});
    // The tag is only painted, so this item gives it something to hover. ImGui asserts on a
    // zero-sized invisible button, hence the minimum width of 1 when no room is left.
    ImGui::InvisibleButton("offline-tag", {std::max(1.0f, std::min(t.x, right - x)), t.y});
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(280);
      ImGui::TextUnformatted(std::string(app.tr(TextId::offline_data_tip)).c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }
  // The parts were placed at absolute positions; going back and reserving the full row makes the
  // search field start below it wherever the cursor ended up.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({w, h});
  return refresh;
}

// The search field, in the kit's focus chain.
void search_field(app::App& app) {
  ImGui::SetNextItemWidth(-1);
  std::string const hint(app.tr(TextId::search_nodes));
  auto const focus = kit::begin_text_field_focus("##node-search");
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kit::control_padding());
  ImGui::InputTextWithHint("##node-search", hint.c_str(), &app.node_search);
  ImGui::PopStyleVar();
  kit::end_text_field_focus(focus, "node-search");
  // Typed text can contain characters the fonts have not loaded yet, so it is asked for after the
  // field has updated the string.
  app.fonts().want(app.node_search);
}

// Carries out what the list reported, in its order.
void act(app::App& app, account::AccountState& acct, NodeListActions const& a) {
  if (a.buy) acct.plans_requested = true;
  // A plain choice wins if both slots are set, so one frame saves at most one choice. An inner
  // none is passed on as the automatic choice.
  if (a.choose) {
    save_node_choice(acct, *a.choose);
  } else if (a.choose_and_connect) {
    save_node_choice(acct, *a.choose_and_connect);
    // The choice above is saved even while a connection is busy; only the request to connect is
    // dropped then.
    if (!acct.connection_busy && !app.has_connection_task()) acct.connect_requested = true;
  }
  if (a.toggle_favourite) toggle_favourite(acct.favourites, *a.toggle_favourite, acct.state_folder);
  // erase returns how many keys it removed: 1 means the region was expanded and is now collapsed,
  // 0 means it was collapsed and must be inserted.
  if (a.toggle_region && !app.expanded_regions.erase(*a.toggle_region)) app.expanded_regions.insert(*a.toggle_region);
}

}  // namespace

void node_panel(app::App& app) {
  auto& acct = *app.account;
  if (!acct.me) return;
  // Old data is not marked while a sign-in runs without an error. It is marked once no sign-in is
  // running, or when one runs with an error already recorded.
  bool const stale = acct.stale && (!acct.signing_in || acct.last_error.has_value());
  if (header_row(app, acct, stale)) {
    account::start_account_load(acct);
    account::start_address_probe(acct);
  }
  search_field(app);
  // Multiplies the current alpha, so an outer fade is kept. The constant stale also guards the
  // pop, which keeps the two balanced even if a refresh changes the account in between.
  if (stale) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.6f);
  NodeListActions actions;
  if (kit::begin_scroll_area("node-scroll", {0, 0}, false)) {
    if (acct.nodes.empty()) {
      caption(app.tr(TextId::nodes_none_available));
    } else {
      // The connection start keeps the recent list (recent.txt) with the service link.
      static std::vector<std::string> const none;
      auto const& recent = app.host() ? app.host()->recent_nodes() : none;
      NodeListInput const in{acct.nodes,
                             acct.chosen_node,
                             acct.latencies,
                             recent,
                             acct.favourites,
                             app.expanded_regions,
                             unicode_lower(trim_white_space(app.node_search)),
                             app.ui_language(),
                             pick_node(acct),
                             &app.fonts()};
      node_list(in, actions);
    }
  }
  // Called whether or not the area reported itself visible, so it must stay outside the if.
  kit::end_scroll_area();
  if (stale) ImGui::PopStyleVar();
  // Must follow node_list, whose input refers to the very sets that are changed here.
  act(app, acct, actions);
}

}  // namespace qel::gui::screens
