/*
 * Writes a filter plan as the text of an nftables script; nothing is run here. Each filter becomes
 * one rule line, and port, protocol or ICMPv6 type lists with several values are moved into named
 * sets that rules can share. The chains are built in memory first, because the sets they turn out
 * to need must be declared above them. While writing, the script records the line each rule lands
 * on, which lets the backend trace an nft error to its filter.
 */
#include "qel-client/firewall/nft_text.hpp"

#include <fmt/format.h>

#include <map>

namespace qel::client::firewall {
namespace {

// Joins the lambdas into one visitor; a condition type without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// "x" or "{ x, y }".
std::string one_or_set(const std::vector<std::string>& items) {
  // Callers test for an empty list first, as an empty pair of braces would match nothing useful.
  if (items.size() == 1) return items.front();
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " }";
}

// The named sets a script declares, in order of first use.
class Sets {
 public:
  // "x" for one value, else "@name" of the set holding them.
  std::string ref(std::string_view kind, std::string_view type, const std::vector<std::string>& values) {
    // The name is made from the kind and the values, so ports 53 and 443 give port_53_443 and a
    // second rule with the same list reuses that set. The order counts: 443 and 53 would declare
    // another set.
    if (values.size() == 1) return values.front();
    std::string name(kind);
    for (const auto& v : values) name += "_" + v;
    for (const auto& d : decls_)
      if (d.name == name) return "@" + name;
    decls_.push_back({name, fmt::format("\tset {} {{ type {}; elements = {}; }}", name, type, one_or_set(values))});
    return "@" + name;
  }
  struct Decl {
    std::string name;
    std::string text;
  };
  const std::vector<Decl>& decls() const { return decls_; }

 private:
  std::vector<Decl> decls_;
};

std::string_view chain_of(Layer layer) {
  // Routed layers are tested first; direction only chooses between the other two chains.
  if (is_routed(layer)) return "forward";
  return is_outbound(layer) ? "output" : "input";
}

std::string rule_text(const Filter& f, Sets& sets) {
  const bool out = is_outbound(f.layer);
  const bool v6 = is_v6(f.layer);
  const std::string ip = v6 ? "ip6" : "ip";
  // The remote side is the destination of outbound packets and the source of inbound ones, so
  // remote port 443 is dport going out and sport coming in.
  const std::string remote_addr = out ? "daddr" : "saddr";
  const std::string remote_port = out ? "dport" : "sport";
  const std::string local_port = out ? "sport" : "dport";

  // Grouped per field, in the order the rule tests them.
  bool loopback = false;
  std::string state;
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
                   [&](const cond::Established&) { state = " ct state established,related"; },
                   [&](const cond::Related&) { state = " ct state related"; },
                   [&](const cond::Reply&) { state = " ct direction reply"; },
               },
               c);

  // An inet table sees both families, so without this test a rule with only a port would also
  // match the other one.
  std::string rule = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  const std::string dir = out ? "oifname" : "iifname";
  if (loopback) rule += fmt::format(" {} \"lo\"", dir);
  if (!ifaces.empty()) rule += fmt::format(" {} {}", dir, one_or_set(ifaces));
  if (!addrs.empty()) rule += fmt::format(" {} {} {}", ip, remote_addr, one_or_set(addrs));
  // ICMPv6 carries its type where other protocols carry the local port.
  const bool icmp = protocols.size() == 1 && protocols.front() == "58";
  if (!protocols.empty()) rule += fmt::format(" meta l4proto {}", sets.ref("l4", "inet_proto", protocols));
  if (icmp && !local_ports.empty()) {
    rule += fmt::format(" icmpv6 type {}", sets.ref("icmpv6", "icmpv6_type", local_ports));
  } else {
    if (!local_ports.empty()) rule += fmt::format(" th {} {}", local_port, sets.ref("port", "inet_service", local_ports));
    if (!remote_ports.empty())
      rule += fmt::format(" th {} {}", remote_port, sets.ref("port", "inet_service", remote_ports));
  }
  rule += state;
  rule += f.action == Action::Permit ? " accept" : " drop";
  return rule;
}

}  // namespace

// The limit of 15 is the Linux maximum without the closing null. Quotes and backslashes are
// refused because rule_text writes names between double quotes. Bytes outside ASCII fail one of
// the two range tests, whether char is signed or not.
bool nft_interface_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name)
    if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '/' || c == ':') return false;
  return true;
}

NftScript nft_install_script(const FilterPlan& plan, std::string_view table) {
  NftScript s;
  int line = 0;
  // Counts one line per call, so the text passed in must hold no line break; otherwise the
  // recorded rule lines would drift from those nft reports.
  const auto put = [&](const std::string& text) {
    s.text += text;
    s.text += '\n';
    ++line;
  };
  // Adding first makes the delete valid when no table exists yet.
  put(fmt::format("add table inet {}", table));
  put(fmt::format("delete table inet {}", table));
  put(fmt::format("table inet {} {{", table));
  // Rules first, to learn the sets they use; the sets go before the chains.
  Sets sets;
  std::vector<std::string> chains;
  std::vector<std::pair<std::size_t, std::string>> rules;  // index in chains, filter name
  // All three chains are written even for an empty plan, and their drop policy then blocks
  // everything that passes these hooks.
  for (const char* chain : {"output", "input", "forward"}) {
    chains.push_back(fmt::format("\tchain {} {{", chain));
    chains.push_back(fmt::format("\t\ttype filter hook {} priority 0; policy drop;", chain));
    // Rules keep the plan's order within a chain, which matters because the first accept or drop
    // that matches ends the chain.
    for (const auto& f : plan) {
      if (chain_of(f.layer) != chain) continue;
      // The size before the push is the index the rule line is about to get.
      rules.emplace_back(chains.size(), f.name);
      chains.push_back(fmt::format("\t\t{} comment \"{}\"", rule_text(f, sets), f.name));
    }
    chains.push_back("\t}");
  }
  // rule_text has filled the sets by now, and they must stand before the chains that refer to
  // them.
  for (const auto& d : sets.decls()) put(d.text);
  const int first_chain_line = line + 1;
  for (const auto& c : chains) put(c);
  for (const auto& [index, name] : rules) s.rule_lines.emplace_back(first_chain_line + static_cast<int>(index), name);
  put("}");
  return s;
}

// The leading add makes the delete succeed even when the table does not exist.
std::string nft_remove_script(std::string_view table) {
  return fmt::format("add table inet {0}\ndelete table inet {0}\n", table);
}

}  // namespace qel::client::firewall
