#pragma once
// What the user's settings give a connect request: the networks typed into
// the list editors and the wire options built from the connection settings.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/options.hpp"
#include "qel-core/ip.hpp"

namespace qel::gui {

struct NetworkListParse {
  std::vector<IpNetwork> networks;  // in input order, host bits cleared, repeats kept
  std::vector<std::string> invalid;  // trimmed lines that are not networks
  friend bool operator==(const NetworkListParse&, const NetworkListParse&) = default;
};

// One network per line; blank lines skipped, a bare address is not a network.
NetworkListParse parse_network_list(std::string_view text);

// The split choice carries its own list, so a full tunnel cannot carry one.
struct SplitFull {
  friend bool operator==(const SplitFull&, const SplitFull&) = default;
};
struct SplitInclude {
  std::vector<IpNetwork> networks;
  friend bool operator==(const SplitInclude&, const SplitInclude&) = default;
};
struct SplitExclude {
  std::vector<IpNetwork> networks;
  friend bool operator==(const SplitExclude&, const SplitExclude&) = default;
};
using SplitChoice = std::variant<SplitFull, SplitInclude, SplitExclude>;

struct ConnectionSettings {
  SplitChoice split = SplitFull{};
  std::vector<IpNetwork> local_networks;
  bool bypass_local = false;
  bool keep_dns = false;
  bool allow_ipv6 = false;
  bool adblock = false;
  bool port_forward = false;
  records::Transport transport = records::Transport::Auto;
};

// An independent copy: later changes of the settings leave it alone.
records::Options options_from_settings(const ConnectionSettings& settings);

}  // namespace qel::gui
