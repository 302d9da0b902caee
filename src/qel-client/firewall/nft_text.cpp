#include "qel-client/firewall/nft_text.hpp"

#include <fmt/format.h>

#include <map>

namespace qel::client::firewall {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// "x" or "{ x, y }".
std::string one_or_set(const std::vector<std::string>& items) {
  if (items.size() == 1) return items.front();
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " }";
}

}  // namespace

bool nft_interface_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name)
    if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '/' || c == ':') return false;
  return true;
}

std::string nft_rule(const Filter& f) {
  const bool out = is_outbound(f.layer);
  const bool v6 = is_v6(f.layer);
  const std::string ip = v6 ? "ip6" : "ip";
  const std::string remote_addr = out ? "daddr" : "saddr";
  const std::string remote_port = out ? "dport" : "sport";
  const std::string local_port = out ? "sport" : "dport";

  // Grouped per field, in the order the rule tests them.
  bool loopback = false;
  std::vector<std::string> ifaces, addrs, protocols, remote_ports, local_ports;
  for (const auto& c : f.conditions)
    std::visit(Overload{
                   [&](const cond::Loopback&) { loopback = true; },
                   [&](const cond::LocalInterface& x) { ifaces.push_back(fmt::format("\"{}\"", x.name)); },
                   [&](const cond::RemoteAddress& x) { addrs.push_back(x.addr.to_string()); },
                   [&](const cond::RemoteNetwork& x) { addrs.push_back(x.network.to_string()); },
                   [&](const cond::RemotePort& x) { remote_ports.push_back(std::to_string(x.port)); },
                   [&](const cond::LocalPort& x) { local_ports.push_back(std::to_string(x.port)); },
                   [&](const cond::Protocol& x) { protocols.push_back(std::to_string(x.number)); },
               },
               c);

  std::string rule = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  const std::string dir = out ? "oifname" : "iifname";
  if (loopback) rule += fmt::format(" {} \"lo\"", dir);
  if (!ifaces.empty()) rule += fmt::format(" {} {}", dir, one_or_set(ifaces));
  if (!addrs.empty()) rule += fmt::format(" {} {} {}", ip, remote_addr, one_or_set(addrs));
  // ICMPv6 carries its type where other protocols carry the local port.
  const bool icmp = protocols.size() == 1 && protocols.front() == "58";
  if (!protocols.empty()) rule += fmt::format(" meta l4proto {}", one_or_set(protocols));
  if (icmp && !local_ports.empty()) {
    rule += fmt::format(" icmpv6 type {}", one_or_set(local_ports));
  } else {
    if (!local_ports.empty()) rule += fmt::format(" th {} {}", local_port, one_or_set(local_ports));
    if (!remote_ports.empty()) rule += fmt::format(" th {} {}", remote_port, one_or_set(remote_ports));
  }
  rule += f.action == Action::Permit ? " accept" : " drop";
  return rule;
}

NftScript nft_install_script(const FilterPlan& plan, std::string_view table) {
  NftScript s;
  int line = 0;
  const auto put = [&](const std::string& text) {
    s.text += text;
    s.text += '\n';
    ++line;
  };
  // Adding first makes the delete valid when no table exists yet.
  put(fmt::format("add table inet {}", table));
  put(fmt::format("delete table inet {}", table));
  put(fmt::format("table inet {} {{", table));
  for (const bool outbound : {true, false}) {
    const char* chain = outbound ? "output" : "input";
    put(fmt::format("\tchain {} {{", chain));
    put(fmt::format("\t\ttype filter hook {} priority 0; policy drop;", chain));
    for (const auto& f : plan) {
      if (is_outbound(f.layer) != outbound) continue;
      put(fmt::format("\t\t{} comment \"{}\"", nft_rule(f), f.name));
      s.rule_lines.emplace_back(line, f.name);
    }
    put("\t}");
  }
  put("}");
  return s;
}

std::string nft_remove_script(std::string_view table) {
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

}  // namespace qel::client::firewall
