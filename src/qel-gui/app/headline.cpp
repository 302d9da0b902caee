#include <algorithm>

#include "qel-control/request.hpp"
#include "qel-records/link.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/app/app.hpp"

namespace qel::gui::app {

Headline App::headline() const {
  using kit::TextId;
  auto t = [this](TextId id) { return std::string(tr(id)); };
  if (!account) {
    if (auto parsed = records::Link::parse(link)) return {parsed->host, std::nullopt, true};
    auto const b = link.find_first_not_of(" \t\r\n");
    return {t(TextId::no_server_yet), t(TextId::paste_link_hint), b != std::string::npos};
  }
  auto const& a = *account;
  if (a.me && !a.me->device_id) return {t(TextId::too_many_devices), t(TextId::remove_a_device), false};
  if (auto const* node = current_node(a).node) return {node->region, node->name, true};
  if (a.device_has_account) return {t(TextId::signed_out), t(TextId::sign_in_to_continue), false};
  if (a.me) return {t(TextId::no_node_available), t(TextId::no_node_for_account), false};
  if (a.last_error)
    return {control::control_error_code(*a.last_error) == "network" ? t(TextId::offline) : t(TextId::sign_in_failed),
            error_code_text(int(ui_language()), *a.last_error), false};
  return {t(TextId::signing_in), t(TextId::one_moment), false};
}

}  // namespace qel::gui::app
