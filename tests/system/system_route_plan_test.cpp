// Route plans: the tunnel settings made from a node's grant and the user's
// options, and the kill switch's allowance while that tunnel is up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-client/system/route_plan.hpp"

namespace qel::client {
namespace {

using test::addr;
using test::nets;
using test::texts;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two inputs the tests vary, the user's options and the node's grant; settings_for keeps all
// the others fixed.
struct Plan {
  ConnectionOptions options;
  EnrollmentCache grant;
};

TunnelSettings settings_for(const Plan& p) {
  static const auto identity = *core::Identity::generate();
  TunnelTarget target{"node.example", {}};
  // A value that is not zero, so the test can see that this pin arrives as the key in the trust
  // settings.
  target.pin[0] = 7;
  return tunnel_config_from_admission(target, *SocketAddr::parse("198.51.100.9:443"), identity,
                                      transport::TransportOptions::defaults(), p.options, p.grant, records::StatusTx{});
}

// The base most cases start from: the whole of IPv4 through the tunnel, no IPv6 address or route
// granted, and local networks kept outside.
Plan full_v4() {
  Plan p;
  p.options.split = records::SplitMode::Full;
  p.options.bypass_local = true;
  p.grant.addresses = nets({"10.66.0.2/32"});
  p.grant.routes = nets({"0.0.0.0/0"});
  return p;
}

TEST(TunnelConfig, FullIpv4TunnelWithBypass) {
  auto s = settings_for(full_v4());
  EXPECT_THAT(texts(s.allowed_networks), ElementsAre("0.0.0.0/0"));
  // With the bypass on and no local networks given by the user, these two ranges are the default.
  EXPECT_THAT(texts(s.excluded_networks), ElementsAre("10.0.0.0/8", "192.168.0.0/16"));
  // The tunnel takes all of IPv4 while IPv6 is neither granted nor allowed, so the IPv6 range is
  // blocked. The same fact raises the lowest MTU to 1280, the minimum IPv6 requires of a link.
  EXPECT_THAT(texts(s.blocked_networks), ElementsAre("2000::/3"));
  EXPECT_THAT(s.name_servers, ElementsAre(addr("1.1.1.1"), addr("8.8.8.8")));
  EXPECT_EQ(s.minimum_mtu, 1280);
  EXPECT_EQ(s.server_name, "node.example");
  ASSERT_TRUE(std::holds_alternative<trust::Pinned>(s.trust));
  EXPECT_EQ(std::get<trust::Pinned>(s.trust).key[0], 7);
  EXPECT_EQ(s.server_address, *SocketAddr::parse("198.51.100.9:443"));
  EXPECT_EQ(s.connections, 3u);
  EXPECT_EQ(s.probe_interval, std::chrono::milliseconds(3000));
  EXPECT_EQ(s.fail_threshold, 3u);
  EXPECT_EQ(s.recover_threshold, 5u);
  EXPECT_TRUE(s.padding_enabled);
  EXPECT_EQ(s.padding_budget_percent, 8);
  EXPECT_FALSE(s.mtu);

  auto allow = route_plan(s, "qel0", {addr("203.0.113.7")});
  // What may pass outside the tunnel: the excluded networks and the local IPv6 ranges. The blocked
  // 2000::/3 is missing from the list.
  EXPECT_THAT(texts(allow.local_networks),
              ElementsAre("10.0.0.0/8", "192.168.0.0/16", "fc00::/7", "fe80::/10", "ff00::/8"));
  EXPECT_THAT(allow.endpoints, ElementsAre(*SocketAddr::parse("198.51.100.9:443")));
  EXPECT_THAT(allow.hosts, ElementsAre(addr("203.0.113.7")));
  EXPECT_EQ(allow.tunnel_interface, "qel0");
}

TEST(TunnelConfig, Ipv6FactsDecideTheCatchAllAndTheMtuFloor) {
  struct Case {
    const char* name;
    bool allow_ipv6;
    std::vector<IpNetwork> addresses;
    std::vector<IpNetwork> routes;
    std::uint16_t mtu;
    std::vector<std::string> extra;
  };
  std::vector<Case> cases{
      {"ipv6 allowed", true, nets({"10.66.0.2/32"}), nets({"0.0.0.0/0"}), 576, {}},
      {"ipv6 assigned", false, nets({"10.66.0.2/32", "fd00::2/128"}), nets({"0.0.0.0/0"}), 1280, {}},
      {"ipv6 assigned and allowed", true, nets({"fd00::2/128"}), nets({"0.0.0.0/0"}), 1280, {}},
      {"ipv6 routed", false, nets({"10.66.0.2/32"}), nets({"0.0.0.0/0", "2000::/3"}), 576, {}},
      {"partial ipv4", false, nets({"10.66.0.2/32"}), nets({"10.0.0.0/8"}), 576, {}},
      {"any address with length 0", false, nets({"10.66.0.2/32"}), nets({"10.1.2.3/0"}), 1280, {"2000::/3"}},
  };
  for (const auto& c : cases) {
    Plan p = full_v4();
    p.options.allow_ipv6 = c.allow_ipv6;
    p.grant.addresses = c.addresses;
    p.grant.routes = c.routes;
    auto s = settings_for(p);
    EXPECT_EQ(s.minimum_mtu, c.mtu) << c.name;
    EXPECT_EQ(texts(s.blocked_networks), c.extra) << c.name;
  }

  Plan p = full_v4();
  p.options.allow_ipv6 = true;
  // With IPv6 allowed, 2000::/3 moves from the blocked networks to those that may pass outside.
  auto allow = route_plan(settings_for(p), std::nullopt, {});
  EXPECT_THAT(texts(allow.local_networks),
              ElementsAre("10.0.0.0/8", "192.168.0.0/16", "2000::/3", "fc00::/7", "fe80::/10", "ff00::/8"));
  EXPECT_FALSE(allow.tunnel_interface);
}

TEST(TunnelConfig, SplitModes) {
  Plan include;
  include.options.split = records::SplitMode::Include;
  include.options.bypass_local = true;
  include.options.networks = nets({"10.8.1.2/16", "172.16.0.0/12"});
  include.grant.addresses = nets({"10.66.0.2/32"});
  include.grant.routes = nets({"10.0.0.0/8"});
  auto s = settings_for(include);
  EXPECT_THAT(texts(s.allowed_networks), ElementsAre("10.8.0.0/16"));
  EXPECT_THAT(s.name_servers, IsEmpty());
  // The bypass is switched on, yet it excludes nothing in this mode, as only the listed networks
  // enter the tunnel anyway.
  EXPECT_THAT(s.excluded_networks, IsEmpty());
  // Everything of IPv4 outside the included network, and the IPv6 ranges.
  auto allow = route_plan(s, "", {});
  EXPECT_EQ(allow.tunnel_interface, "");
  EXPECT_THAT(texts(allow.local_networks),
              ElementsAre("0.0.0.0/5", "8.0.0.0/7", "10.0.0.0/13", "10.9.0.0/16", "10.10.0.0/15", "10.12.0.0/14",
                          "10.16.0.0/12", "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9", "11.0.0.0/8", "12.0.0.0/6",
                          "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "2000::/3", "fc00::/7",
                          "fe80::/10", "ff00::/8"));

  // An empty include list routes the whole grant, but the tunnel is not whole.
  Plan empty_include = full_v4();
  empty_include.options.split = records::SplitMode::Include;
  auto e = settings_for(empty_include);
  EXPECT_THAT(texts(e.allowed_networks), ElementsAre("0.0.0.0/0"));
  EXPECT_THAT(e.name_servers, IsEmpty());
  EXPECT_THAT(e.blocked_networks, IsEmpty());
  EXPECT_THAT(e.excluded_networks, IsEmpty());

  // An include list with no grant routes at all carries nothing.
  Plan no_routes = include;
  no_routes.grant.routes.clear();
  EXPECT_THAT(settings_for(no_routes).allowed_networks, IsEmpty());

  Plan exclude = full_v4();
  exclude.options.split = records::SplitMode::Exclude;
  exclude.options.networks = nets({"192.0.2.0/24"});
  exclude.options.local_networks = nets({"172.16.0.0/12"});
  auto x = settings_for(exclude);
  // Only the user's exclude list counts in this mode. Neither the default local ranges nor the
  // user's own local networks are added, although the bypass is on.
  EXPECT_THAT(texts(x.excluded_networks), ElementsAre("192.0.2.0/24"));
  EXPECT_THAT(x.name_servers, ElementsAre(addr("1.1.1.1"), addr("8.8.8.8")));

  Plan own_local = full_v4();
  own_local.options.local_networks = nets({"172.16.5.5/12"});
  EXPECT_THAT(texts(settings_for(own_local).excluded_networks), ElementsAre("172.16.0.0/12"));

  Plan keep = full_v4();
  keep.options.keep_dns = true;
  EXPECT_THAT(settings_for(keep).name_servers, IsEmpty());
}

TEST(TunnelConfig, CountsFeaturesAndTransport) {
  struct Case {
    std::uint32_t asked;
    std::uint64_t got;
  };
  // The number of connections is held between 1 and 4: 0 is raised to 1 and 9 is lowered to 4.
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{9, 4}}) {
    Plan p = full_v4();
    p.options.connections = c.asked;
    EXPECT_EQ(settings_for(p).connections, c.got) << c.asked;
  }
  Plan p = full_v4();
  p.options.adblock = true;
  p.options.port_forward = true;
  p.options.transport = records::Transport::Tcp;
  auto s = settings_for(p);
  EXPECT_EQ(s.preference, 3u);
  EXPECT_EQ(s.transport_mode, transport::TransportMode::Tcp);

  records::Options wire;
  wire.split = records::SplitMode::Full;
  wire.networks = nets({"192.0.2.0/24"});
  wire.transport = records::Transport::Udp;
  auto options = connection_options_from(wire);
  // In the full mode the list of networks has no meaning and is dropped; the same record in the
  // exclude mode below keeps it.
  EXPECT_THAT(options.networks, IsEmpty());
  // The record leaves the number of connections unset and the result is 3.
  EXPECT_EQ(options.connections, 3u);
  EXPECT_EQ(options.transport, records::Transport::Udp);
  wire.split = records::SplitMode::Exclude;
  EXPECT_THAT(texts(connection_options_from(wire).networks), ElementsAre("192.0.2.0/24"));
}

TEST(RoutePlan, TunnelCarryingBothFamiliesLeavesNothingOutside) {
  Plan p = full_v4();
  p.options.bypass_local = false;
  // Both families are routed whole and the bypass is off, so not even the local IPv6 ranges remain
  // outside.
  p.grant.routes = nets({"0.0.0.0/0", "::/0"});
  auto allow = route_plan(settings_for(p), "qel0", {addr("203.0.113.9"), addr("192.0.2.1"), addr("192.0.2.1")});
  EXPECT_THAT(allow.local_networks, IsEmpty());
  EXPECT_THAT(allow.hosts, ElementsAre(addr("192.0.2.1"), addr("203.0.113.9")));
}

}  // namespace
}  // namespace qel::client
