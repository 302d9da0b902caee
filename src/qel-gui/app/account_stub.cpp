/*
 * Two passes over the nodes pick the current one, or null when none is allowed; the pointer leads
 * into account.nodes and lasts only while that list is unchanged.
 */
#include "qel-gui/app/account_stub.hpp"

#include "qel-gui/account/node_choice.hpp"

namespace qel::gui::app {

AccountNode const* current_node(AccountModelStub const& account) {
  if (account.chosen_node)
    for (auto const& n : account.nodes)
      if (n.id == *account.chosen_node && n.allowed) return &n;
  for (auto const& n : account.nodes)
    if (n.allowed) return &n;
  return nullptr;
}

std::optional<std::string> node_country(std::string_view region) { return region_code(region); }

}  // namespace qel::gui::app
