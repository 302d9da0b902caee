#include "qel-gui/app/account_stub.hpp"

#include <cctype>

namespace qel::gui::app {

AccountNode const* current_node(AccountModelStub const& account) {
  if (account.chosen_node)
    for (auto const& n : account.nodes)
      if (n.id == *account.chosen_node && n.allowed) return &n;
  for (auto const& n : account.nodes)
    if (n.allowed) return &n;
  return nullptr;
}

std::optional<std::string> node_country(std::string_view region) {
  auto const b = region.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  region = region.substr(b, region.find_last_not_of(" \t\r\n") - b + 1);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (region.size() < 2 || !letter(region[0]) || !letter(region[1])) return std::nullopt;
  if (region.size() > 2 && letter(region[2])) return std::nullopt;
  std::string code{char(std::toupper(static_cast<unsigned char>(region[0]))),
                   char(std::toupper(static_cast<unsigned char>(region[1])))};
  return code;
}

}  // namespace qel::gui::app
