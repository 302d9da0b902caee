/*
 * Chooses the window's title and subtitle from the first state that applies, so the order of the
 * tests is their priority. Without an account the link text decides; with one, the missing device
 * comes first, then the node in use, then how far the sign-in got.
 */
#include <algorithm>

#include "qel-control/request.hpp"
#include "qel-records/link.hpp"
#include "qel-gui/account/regions.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/app/app.hpp"

namespace qel::gui::app {

Headline App::headline() const {
  using kit::TextId;
  auto t = [this](TextId id) { return std::string(tr(id)); };
  // A headline without a node in use: no flag.
  auto words = [](std::string title, std::optional<std::string> subtitle, bool has_target) {
    return Headline{std::move(title), std::move(subtitle), has_target, std::nullopt};
  };
  if (!account) {
    // Text that does not parse still counts as a target if it is not blank: "abc" gives true, a
    // lone line break gives false.
    if (auto parsed = records::Link::parse(link)) return words(parsed->host, std::nullopt, true);
    auto const b = link.find_first_not_of(" \t\r\n");
    return words(t(TextId::no_server_yet), t(TextId::paste_link_hint), b != std::string::npos);
  }
  auto const& a = *account;
  if (a.me && !a.me->device_id) return words(t(TextId::too_many_devices), t(TextId::remove_a_device), false);
  // The node in use: its region's and city's names, and its flag.
  if (auto const current = current_node(a); current.node) {
    int const lang = int(ui_language());
    return {region_name(lang, current.node->region), city_name(lang, *current.node, a.nodes), true,
            current.region_code};
  }
  if (a.device_has_account) return words(t(TextId::signed_out), t(TextId::sign_in_to_continue), false);
  // A device id is certain here, since its absence returned above; what is lacking is a node.
  if (a.me) return words(t(TextId::no_node_available), t(TextId::no_node_for_account), false);
  if (a.last_error)
    return words(control::control_error_code(*a.last_error) == "network" ? t(TextId::offline) : t(TextId::sign_in_failed),
                 error_code_text(int(ui_language()), *a.last_error), false);
  return words(t(TextId::signing_in), t(TextId::one_moment), false);
}

}  // namespace qel::gui::app
