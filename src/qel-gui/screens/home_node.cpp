/*
 * Takes the host from the pasted link or from the account's current node; an unparsable link or no
 * current node gives nothing, and a link carries no load score.
 */
#include "qel-gui/screens/home_node.hpp"

#include "qel-records/link.hpp"
#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

std::optional<NodeInUse> node_in_use(app::App const& app) {
  if (!app.account) {
    auto link = records::Link::parse(app.link);
    if (!link) return std::nullopt;
    return NodeInUse{link->host, std::nullopt};
  }
  auto const* node = current_node(*app.account).node;
  if (!node) return std::nullopt;
  return NodeInUse{node->host, node->load ? node->load->score : std::nullopt};
}

}  // namespace qel::gui::screens
