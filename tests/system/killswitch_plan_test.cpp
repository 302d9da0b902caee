// The kill switch's filter plan as data, and the nftables text made from it.
#include <gtest/gtest.h>

#include "qel-client/firewall/filter_plan.hpp"
#include "qel-client/firewall/killswitch_networks.hpp"
#include "qel-client/firewall/nft_text.hpp"

namespace qel::client::firewall {
namespace {

// "layer:name" per filter, in plan order.
std::vector<std::string> names(const FilterPlan& plan) {
  std::vector<std::string> out;
  // The layer goes in as its enum number, which is what the numbers 0 to 7 in the expected tables
  // stand for.
  for (const auto& f : plan) out.push_back(std::to_string(static_cast<int>(f.layer)) + ":" + f.name);
  return out;
}

// Builds allowances from text literals. Each parse result is dereferenced without a check, so a
// literal must be well formed. An endpoint carries its own port, while a host is an address alone;
// the expected filters below give hosts ports 80 and 443.
records::Allow allow_of(std::vector<std::string_view> endpoints, std::vector<std::string_view> hosts,
                        std::vector<std::string_view> networks, std::optional<std::string> tunnel = std::nullopt) {
  records::Allow a;
  a.tunnel_interface = std::move(tunnel);
  for (auto e : endpoints) a.endpoints.push_back(*SocketAddr::parse(e));
  for (auto h : hosts) a.hosts.push_back(*IpAddr::parse(h));
  for (auto n : networks) a.local_networks.push_back(*IpNetwork::parse(n));
  // Runs last, once the lists are filled, because it works on the whole record. An entry pushed
  // after this call would reach the plan unnormalized.
  normalize_allow(a);
  return a;
}

// "layer:name" for each name on one layer, the layers one after another.
std::vector<std::string> layers(std::initializer_list<std::pair<int, std::vector<std::string>>> per_layer) {
  // Produces the same strings as names() does, so the two vectors compare directly. The comparison
  // is by position: layers must be listed in plan order and names in their order within the layer.
  std::vector<std::string> out;
  for (const auto& [layer, list] : per_layer)
    for (const auto& name : list) out.push_back(std::to_string(layer) + ":" + name);
  return out;
}

// Compares the order of filters as well as their presence. Even layers are IPv4 and odd ones IPv6:
// 0 and 1 are outbound from the host, 2 and 3 are received by it, 4 and 5 are routed out, 6 and 7
// routed in. Neighbour discovery therefore shows up on 1 and 3 only.
TEST(KillSwitchPlan, FilterSetsTable) {
  struct Case {
    std::string what;
    records::Allow allow;
    bool tunnel_found;
    std::vector<std::string> want;
  };
  // Spelled out here instead of taken from the k...Filter constants, so changing a constant's text
  // fails this table. The same texts end up as rule comments in the nftables script.
  const std::string lo = "QEL kill switch: loopback", dhcp = "QEL kill switch: DHCP",
                    nd = "QEL kill switch: neighbour discovery", block = "QEL kill switch: block",
                    node = "QEL kill switch: node", cp = "QEL kill switch: control plane",
                    local = "QEL kill switch: local network", tun = "QEL kill switch: tunnel",
                    icmp = "QEL kill switch: ICMP errors";
  // The filters that need no allowance: 4 + 5 + 4 + 5 on the host layers and one on each of the
  // four routed layers, 22 in all. Layers 4 and 5 have no block of their own, because the block on
  // 6 and 7 ends the chain they share.
  const auto empty = layers({{0, {lo, dhcp, icmp, block}},
                             {1, {lo, dhcp, nd, icmp, block}},
                             {2, {lo, dhcp, icmp, block}},
                             {3, {lo, dhcp, nd, icmp, block}},
                             {4, {icmp}},
                             {5, {icmp}},
                             {6, {block}},
                             {7, {block}}});
  const std::vector<Case> cases = {
      {"empty allowances: 22 filters, routed layers only pass ICMP errors", records::Allow{}, false, empty},
      {"IPv4 endpoint on layers 0 and 2, IPv6 host on 1 and 3, neither routed",
       allow_of({"192.0.2.10:4433"}, {"2001:db8::7"}, {}), false,
       layers({{0, {lo, dhcp, icmp, node, block}},
               {1, {lo, dhcp, nd, icmp, cp, block}},
               {2, {lo, dhcp, icmp, node, block}},
               {3, {lo, dhcp, nd, icmp, cp, block}},
               {4, {icmp}},
               {5, {icmp}},
               {6, {block}},
               {7, {block}}})},
      {"duplicates and overlaps give one filter each, routed both ways",
       allow_of({}, {"192.0.2.1", "192.0.2.1"}, {"10.0.0.0/8", "10.1.0.0/16"}), false,
       layers({{0, {lo, dhcp, icmp, cp, local, block}},
               {1, {lo, dhcp, nd, icmp, block}},
               {2, {lo, dhcp, icmp, cp, local, block}},
               {3, {lo, dhcp, nd, icmp, block}},
               {4, {icmp, local}},
               {5, {icmp}},
               {6, {local, block}},
               {7, {block}}})},
      {"tunnel found: second on every host layer, first on the routed ones", allow_of({}, {}, {}, "qeltun0"), true,
       layers({{0, {lo, tun, dhcp, icmp, block}},
               {1, {lo, tun, dhcp, nd, icmp, block}},
               {2, {lo, tun, dhcp, icmp, block}},
               {3, {lo, tun, dhcp, nd, icmp, block}},
               {4, {tun, icmp}},
               {5, {tun, icmp}},
               {6, {tun, block}},
               {7, {tun, block}}})},
      {"tunnel named but not found: no tunnel filter", allow_of({}, {}, {}, "qeltun0"), false, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names(plan_filters(c.allow, c.tunnel_found)), c.want);
  }
}

TEST(KillSwitchPlan, ConditionsAndWeights) {
  const auto plan = plan_filters(allow_of({"192.0.2.10:4433"}, {"192.0.2.20"}, {"0.0.0.0/0", "10.9.9.9/8"}), false);
  // 0.0.0.0/0 swallows 10.0.0.0/8 when aggregated.
  const FilterPlan layer0(plan.begin(), plan.begin() + 7);
  // Permits weigh 15 and the block 0, and the block has no conditions, so it matches whatever the
  // permits leave. Conditions of different kinds must hold together, while several of one kind are
  // alternatives: Protocol 6 and 17 mean TCP or UDP, and RemotePort 80 and 443 mean either port.
  // The order of conditions counts too, since whole filters are compared.
  const FilterPlan want = {
      {"QEL kill switch: loopback", Layer::ConnectV4, Action::Permit, 15, {cond::Loopback{}}},
      {"QEL kill switch: DHCP", Layer::ConnectV4, Action::Permit, 15,
       {cond::Protocol{17}, cond::LocalPort{68}, cond::RemotePort{67}}},
      {"QEL kill switch: ICMP errors", Layer::ConnectV4, Action::Permit, 15, {cond::Protocol{1}, cond::Related{}}},
      {"QEL kill switch: node", Layer::ConnectV4, Action::Permit, 15,
       {cond::RemoteAddress{*IpAddr::parse("192.0.2.10")}, cond::RemotePort{4433}, cond::Protocol{6},
        cond::Protocol{17}}},
      {"QEL kill switch: control plane", Layer::ConnectV4, Action::Permit, 15,
       {cond::RemoteAddress{*IpAddr::parse("192.0.2.20")}, cond::RemotePort{80}, cond::RemotePort{443},
        cond::Protocol{6}, cond::Protocol{17}}},
      {"QEL kill switch: local network", Layer::ConnectV4, Action::Permit, 15,
       {cond::RemoteNetwork{*IpNetwork::parse("0.0.0.0/0")}}},
      {"QEL kill switch: block", Layer::ConnectV4, Action::Block, 0, {}},
  };
  EXPECT_EQ(layer0, want);
  // Index 8 is the second filter of layer 1: layer 0 fills indexes 0 to 6, and index 7 is the IPv6
  // loopback filter. A change to the number of IPv4 filters moves it.
  const auto& dhcp6 = plan[8];
  EXPECT_EQ(dhcp6.layer, Layer::ConnectV6);
  // DHCPv6 clients use port 546 and servers 547, where IPv4 uses 68 and 67.
  EXPECT_EQ(dhcp6.conditions, (std::vector<Condition>{cond::Protocol{17}, cond::LocalPort{546}, cond::RemotePort{547}}));
}

// What answers the host, and what it routes: the node and the control plane
// are answers only; routed traffic from a local network is answers only.
TEST(KillSwitchPlan, ReceiveAndRoutedConditions) {
  const auto plan = plan_filters(allow_of({"192.0.2.10:4433"}, {"192.0.2.20"}, {"198.51.100.0/24"}, "qeltun0"), true);
  // Gives the first filter with this layer and name, or null. The pointer refers into plan, so
  // plan must stay unchanged while it is used.
  const auto find = [&](Layer layer, std::string_view name) -> const Filter* {
    for (const auto& f : plan)
      if (f.layer == layer && f.name == name) return &f;
    return nullptr;
  };
  struct Case {
    Layer layer;
    std::string_view name;
    std::vector<Condition> want;
  };
  const IpAddr node = *IpAddr::parse("192.0.2.10"), host = *IpAddr::parse("192.0.2.20");
  const IpNetwork lan = *IpNetwork::parse("198.51.100.0/24");
  // On the receive layer, Established keeps the node and the control plane from opening
  // connections to the host, while a local network has no such condition and may open them. Routed
  // out to the local network is free too; only the way back in carries Reply. The addresses are
  // IPv4, so the one IPv6 row checks a filter that exists without an allowance, with protocol 58
  // (ICMPv6) in place of 1.
  const Case cases[] = {
      {Layer::ReceiveV4, kNodeFilter,
       {cond::RemoteAddress{node}, cond::RemotePort{4433}, cond::Protocol{6}, cond::Protocol{17}, cond::Established{}}},
      {Layer::ReceiveV4, kControlPlaneFilter,
       {cond::RemoteAddress{host}, cond::RemotePort{80}, cond::RemotePort{443}, cond::Protocol{6}, cond::Protocol{17},
        cond::Established{}}},
      {Layer::ReceiveV4, kLocalNetworkFilter, {cond::RemoteNetwork{lan}}},
      {Layer::ReceiveV6, kIcmpErrorFilter, {cond::Protocol{58}, cond::Related{}}},
      {Layer::RoutedOutV4, kTunnelFilter, {cond::LocalInterface{"qeltun0"}}},
      {Layer::RoutedOutV4, kLocalNetworkFilter, {cond::RemoteNetwork{lan}}},
      {Layer::RoutedInV4, kTunnelFilter, {cond::LocalInterface{"qeltun0"}}},
      {Layer::RoutedInV4, kLocalNetworkFilter, {cond::RemoteNetwork{lan}, cond::Reply{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.layer)) + ":" + std::string(c.name));
    const Filter* f = find(c.layer, c.name);
    // Must be an ASSERT, because the lines after it dereference f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->conditions, c.want);
    EXPECT_EQ(f->action, Action::Permit);
  }
  // The host's own permits are not routed. A family's routed traffic shares
  // one chain, routed in after routed out: its one block ends the routed-in
  // layer, and nothing follows the block on any layer.
  for (const auto& f : plan)
    if (is_routed(f.layer)) {
      EXPECT_NE(f.name, kNodeFilter);
      EXPECT_NE(f.name, kControlPlaneFilter);
      if (is_outbound(f.layer)) {
        EXPECT_NE(f.action, Action::Block);
      }
    }
  for (const Layer layer : kLayers) {
    SCOPED_TRACE(static_cast<int>(layer));
    // Collects the layer's filters in plan order, so the last element is the one a packet meets
    // last.
    std::vector<const Filter*> on;
    for (const auto& f : plan)
      if (f.layer == layer) on.push_back(&f);
    // back() on an empty vector is undefined, so an empty layer has to stop the test here.
    ASSERT_FALSE(on.empty());
    std::size_t blocks = 0;
    for (const Filter* f : on) blocks += f->action == Action::Block;
    // A block at the end of a routed-out layer would drop packets before the routed-in rules of
    // the same chain could accept them, so those layers must have none.
    const bool routed_out = is_routed(layer) && is_outbound(layer);
    EXPECT_EQ(blocks, routed_out ? 0u : 1u);
    if (!routed_out) {
      EXPECT_EQ(*on.back(), (Filter{std::string(kBlockFilter), layer, Action::Block, 0, {}}));
    }
  }
}

TEST(KillSwitchPlan, NftScriptGolden) {
  // The endpoints cover both families, but the host and the network are IPv4 only. The IPv6 rules
  // therefore have a node line and no control plane or local network line.
  const auto plan = plan_filters(
      allow_of({"192.0.2.10:4433", "[2001:db8::10]:443"}, {"198.51.100.7"}, {"192.168.0.0/16"}, "qeltun0"), true);
  const NftScript script = nft_install_script(plan);
  // Adding the table before deleting it lets the delete succeed when no table exists yet. Layers 0
  // and 1 become the output chain, 2 and 3 input, and 4 to 7 forward. The text carries no weights:
  // nft stops at the first accept or drop, so each family's drop must follow its permits. Input
  // mirrors output, with daddr and dport turned into saddr and sport; DHCP's "sport 68 dport 67"
  // becomes "dport 68 sport 67". Alternatives of one kind are written as a named set, such as
  // @port_80_443.
  EXPECT_EQ(script.text,
            "add table inet qel_kill_switch\n"
            "delete table inet qel_kill_switch\n"
            "table inet qel_kill_switch {\n"
            "\tset l4_6_17 { type inet_proto; elements = { 6, 17 }; }\n"
            "\tset port_80_443 { type inet_service; elements = { 80, 443 }; }\n"
            "\tset icmpv6_133_134_135_136 { type icmpv6_type; elements = { 133, 134, 135, 136 }; }\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority 0; policy drop;\n"
            "\t\tmeta nfproto ipv4 oifname \"lo\" accept comment \"QEL kill switch: loopback\"\n"
            "\t\tmeta nfproto ipv4 oifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv4 meta l4proto 17 th sport 68 th dport 67 accept comment \"QEL kill switch: DHCP\"\n"
            "\t\tmeta nfproto ipv4 meta l4proto 1 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv4 ip daddr 192.0.2.10 meta l4proto @l4_6_17 th dport 4433 accept comment \"QEL kill switch: node\"\n"
            "\t\tmeta nfproto ipv4 ip daddr 198.51.100.7 meta l4proto @l4_6_17 th dport @port_80_443 accept comment \"QEL kill switch: control plane\"\n"
            "\t\tmeta nfproto ipv4 ip daddr 192.168.0.0/16 accept comment \"QEL kill switch: local network\"\n"
            "\t\tmeta nfproto ipv4 drop comment \"QEL kill switch: block\"\n"
            "\t\tmeta nfproto ipv6 oifname \"lo\" accept comment \"QEL kill switch: loopback\"\n"
            "\t\tmeta nfproto ipv6 oifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 17 th sport 546 th dport 547 accept comment \"QEL kill switch: DHCP\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 58 icmpv6 type @icmpv6_133_134_135_136 accept comment \"QEL kill switch: neighbour discovery\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 58 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv6 ip6 daddr 2001:db8::10 meta l4proto @l4_6_17 th dport 443 accept comment \"QEL kill switch: node\"\n"
            "\t\tmeta nfproto ipv6 drop comment \"QEL kill switch: block\"\n"
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority 0; policy drop;\n"
            "\t\tmeta nfproto ipv4 iifname \"lo\" accept comment \"QEL kill switch: loopback\"\n"
            "\t\tmeta nfproto ipv4 iifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv4 meta l4proto 17 th dport 68 th sport 67 accept comment \"QEL kill switch: DHCP\"\n"
            "\t\tmeta nfproto ipv4 meta l4proto 1 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv4 ip saddr 192.0.2.10 meta l4proto @l4_6_17 th sport 4433 ct state established,related accept comment \"QEL kill switch: node\"\n"
            "\t\tmeta nfproto ipv4 ip saddr 198.51.100.7 meta l4proto @l4_6_17 th sport @port_80_443 ct state established,related accept comment \"QEL kill switch: control plane\"\n"
            "\t\tmeta nfproto ipv4 ip saddr 192.168.0.0/16 accept comment \"QEL kill switch: local network\"\n"
            "\t\tmeta nfproto ipv4 drop comment \"QEL kill switch: block\"\n"
            "\t\tmeta nfproto ipv6 iifname \"lo\" accept comment \"QEL kill switch: loopback\"\n"
            "\t\tmeta nfproto ipv6 iifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 17 th dport 546 th sport 547 accept comment \"QEL kill switch: DHCP\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 58 icmpv6 type @icmpv6_133_134_135_136 accept comment \"QEL kill switch: neighbour discovery\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 58 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv6 ip6 saddr 2001:db8::10 meta l4proto @l4_6_17 th sport 443 ct state established,related accept comment \"QEL kill switch: node\"\n"
            "\t\tmeta nfproto ipv6 drop comment \"QEL kill switch: block\"\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority 0; policy drop;\n"
            "\t\tmeta nfproto ipv4 oifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv4 meta l4proto 1 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv4 ip daddr 192.168.0.0/16 accept comment \"QEL kill switch: local network\"\n"
            "\t\tmeta nfproto ipv6 oifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv6 meta l4proto 58 ct state related accept comment \"QEL kill switch: ICMP errors\"\n"
            "\t\tmeta nfproto ipv4 iifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv4 ip saddr 192.168.0.0/16 ct direction reply accept comment \"QEL kill switch: local network\"\n"
            "\t\tmeta nfproto ipv4 drop comment \"QEL kill switch: block\"\n"
            "\t\tmeta nfproto ipv6 iifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\"\n"
            "\t\tmeta nfproto ipv6 drop comment \"QEL kill switch: block\"\n"
            "\t}\n"
            "}\n");
  // Each rule's line names its filter.
  ASSERT_EQ(script.rule_lines.size(), plan.size());
  EXPECT_EQ(script.rule_lines.front(), (std::pair<int, std::string>{9, "QEL kill switch: loopback"}));
  EXPECT_EQ(script.rule_lines[4], (std::pair<int, std::string>{13, "QEL kill switch: node"}));
  EXPECT_EQ(script.rule_lines.back(), (std::pair<int, std::string>{54, "QEL kill switch: block"}));
  // The same add and delete pair that opens the install script, so removal also works when the
  // table is not there.
  EXPECT_EQ(nft_remove_script(), "add table inet qel_kill_switch\ndelete table inet qel_kill_switch\n");
}

// The name is written between double quotes in the rules, so a quote or backslash would change how
// the text is read. Linux allows at most 15 bytes in an interface name, and the "sixteen" case has
// 16.
TEST(KillSwitchPlan, InterfaceNamesNftCanCarry) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL case passes its length of 3 explicitly; built from the bare literal, the string would
  // stop at "a" and test nothing new.
  const Case cases[] = {{"qeltun0", true},       {"QEL-hold", true}, {"", false},
                        {"a\"b", false},         {"a b", false},     {"sixteen-chars-xx", false},
                        {std::string("a\0b", 3), false}, {"a\\b", false}};
  for (const auto& c : cases) EXPECT_EQ(nft_interface_name_ok(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace qel::client::firewall
