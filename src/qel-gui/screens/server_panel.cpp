/*
 * Fills the left panel each frame, choosing between two contents by whether app.account is set.
 * Without an account, the text field edits app.link in place and Enter only raises
 * app.link_submitted; parsing and connecting happen elsewhere. The link passed in decides whether
 * a server row is drawn under the field, and the shade colours that row's dot.
 */
#include "qel-gui/screens/server_panel.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/node_list.hpp"
#include "qel-gui/screens/node_panel.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using kit::TextId;

void muted_label(app::App& app, TextId id) { caption(app.tr(id)); }

void link_entry(app::App& app, app::StateShade shade, std::optional<records::Link> const& link) {
  muted_label(app, TextId::connection_link_label);
  // A running connection keeps the link it was started with.
  ImGui::BeginDisabled(app.has_connection_task());
  ImGui::SetNextItemWidth(-1);
  // A std::string copy, because ImGui wants a zero-terminated hint and a string_view does not
  // promise one.
  std::string const hint(app.tr(TextId::link_hint));
  auto const focus = kit::begin_text_field_focus("##link", !app.has_connection_task());
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kit::control_padding());
  // With EnterReturnsTrue the call returns true on Enter only, not on each edit, though app.link
  // takes the edits.
  if (ImGui::InputTextWithHint("##link", hint.c_str(), &app.link, ImGuiInputTextFlags_EnterReturnsTrue))
    app.link_submitted = true;
  ImGui::PopStyleVar();
  kit::end_text_field_focus(focus, "link-field");
  // Connect follows the field in the Tab order, before the top bar.
  kit::key_focus().name_item("link-field", focus.id);
  ImGui::EndDisabled();
  app.fonts().want(app.link);
  ImGui::Dummy({0, 3});
  if (!link) return;
  muted_label(app, TextId::server_label);
  server_address_row(app, shade, link->host);
}

}  // namespace

std::optional<records::Link> parse_link_text(std::string_view text) {
  auto const b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return std::nullopt;
  // The second search cannot fail, since the first found a character to keep. For "  abc\n" b is 2
  // and the last kept index is 4, so the length is 3.
  auto parsed = records::Link::parse(text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1));
  if (!parsed) return std::nullopt;
  return *parsed;
}

Color run_dot_color(app::StateShade shade) {
  switch (shade) {
    case app::StateShade::connected: return kit::palette()[7];
    case app::StateShade::pending: return kit::palette()[10];
    // Leaves the switch for the grey below, which also covers a value outside the enum.
    case app::StateShade::idle: break;
  }
  return kit::palette()[11];
}

void server_address_row(app::App& app, app::StateShade shade, std::string const& address) {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  float const h = 22;
  auto& list = *ImGui::GetWindowDrawList();
  list.AddCircleFilled({at.x + 5, at.y + h / 2}, 5, run_dot_color(shade).imgui(), 16);
  app.fonts().want(address);
  // The text starts 18 points in: 10 for the dot and 8 of gap, and the clip width gives up the
  // same 18. Its top lies 11 - 9 = 2 points below the row's top.
  kit::clipped_text(list, {at.x + 10 + 8, at.y + h / 2 - 15 * 0.6f}, 15, kit::text_color(), address,
                    ImGui::GetContentRegionAvail().x - 18);
  ImGui::Dummy({ImGui::GetContentRegionAvail().x, h});
  kit::record_item("server-row", at, ImGui::GetItemRectMax(), true);
}

void server_link_entry(app::App& app, app::StateShade shade, std::optional<records::Link> const& link, ImVec2 min,
                       ImVec2 max) {
  ImGui::SetCursorScreenPos(min);
  // Pushed before the child opens so that the fields inside take this background, and popped once
  // it has closed.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(
                                              kit::pick(Color::straight(0, 0, 0, 13), Color::premul(18, 18, 18, 18)).imgui()));
  ImGui::BeginChild("server-panel", {max.x - min.x, max.y - min.y}, false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (app.account) node_panel(app);
  else link_entry(app, shade, link);
  // ImGui requires this call whatever BeginChild returned.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace qel::gui::screens
