#pragma once
// nftables text for the kill switch: one inet table of our own whose output,
// input and forward base chains drop by default, one rule per planned filter with
// the filter's name as its comment. The script replaces the whole table in
// one transaction (nft -f applies a file all or nothing). Within that
// transaction the new chains are hooked while their policy still accepts;
// the plan's blocks, in each chain after its permits, hold meanwhile.

#include <string>
#include <string_view>
#include <vector>

#include "qel-client/firewall/filter_plan.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kNftTable = "qel_kill_switch";

struct NftScript {
  std::string text;
  // 1-based line of each filter's rule, in plan order, so that an error
  // nft reports on a line names the filter.
  std::vector<std::pair<int, std::string>> rule_lines;
};

// Connect layers go to the output chain (remote = destination), receive
// layers to the input chain (remote = source), routed layers to the forward
// chain. A field matched against
// several protocols, ports or ICMP types refers to a named set of the table
// shared by every rule with the same values: thousands of anonymous sets
// would make the transaction twenty times slower.
NftScript nft_install_script(const FilterPlan& plan, std::string_view table = kNftTable);
// Removes the table; succeeds when there is none.
std::string nft_remove_script(std::string_view table = kNftTable);
// Whether nft can carry the text as an interface name: 1 to 15 bytes of
// printable ASCII without quotes or blanks.
bool nft_interface_name_ok(std::string_view name);

}  // namespace qel::client::firewall
