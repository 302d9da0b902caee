// Subtraction, intersection and aggregation of networks, and the canonical
// form of the kill switch's allowances.
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-client/firewall/killswitch_networks.hpp"

namespace qel::client {
namespace {

using test::nets;

// Joins the networks with single spaces in the order given, so comparing the result checks order
// as well as content. An empty list gives an empty string, which is how the tables express that
// nothing remains.
std::string text(const std::vector<IpNetwork>& list) {
  std::string out;
  for (const auto& n : list) {
    if (!out.empty()) out += ' ';
    out += n.to_string();
  }
  return out;
}

TEST(KillSwitchNetworks, SubtractTable) {
  struct Case {
    std::string_view network;
    std::vector<IpNetwork> excluded;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0/0", nets({"10.0.0.0/8"}),
       "0.0.0.0/5 8.0.0.0/7 11.0.0.0/8 12.0.0.0/6 16.0.0.0/4 32.0.0.0/3 64.0.0.0/2 128.0.0.0/1"},
      {"10.0.0.0/8", nets({"10.0.0.0/8"}), ""},
      {"10.1.0.0/16", nets({"10.0.0.0/8"}), ""},
      {"10.0.0.0/8", nets({"192.168.0.0/16"}), "10.0.0.0/8"},
      {"10.0.0.0/8", nets({"::/0"}), "10.0.0.0/8"},
      {"10.1.2.3/8", {}, "10.0.0.0/8"},
      // Two exclusions whose gaps meet again are merged back.
      {"10.0.0.0/8", nets({"10.0.0.0/10", "10.192.0.0/10"}), "10.64.0.0/10 10.128.0.0/10"},
      {"::/0", nets({"2000::/3", "fc00::/7"}), "::/3 4000::/2 8000::/2 c000::/3 e000::/4 f000::/5 f800::/6 fe00::/7"},
      {"192.0.2.0/24", nets({"192.0.2.7/32"}),
       "192.0.2.0/30 192.0.2.4/31 192.0.2.6/32 192.0.2.8/29 192.0.2.16/28 192.0.2.32/27 192.0.2.64/26 "
       "192.0.2.128/25"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace is what ties a failure to its row.
    SCOPED_TRACE(std::string(c.network) + " minus " + text(c.excluded));
    EXPECT_EQ(text(subtract_networks(*IpNetwork::parse(c.network), c.excluded)), c.want);
  }
}

TEST(KillSwitchNetworks, IntersectTable) {
  struct Case {
    std::vector<IpNetwork> a, b;
    std::string want;
  };
  const Case cases[] = {
      {nets({"0.0.0.0/0", "::/0"}), nets({"10.0.0.0/8", "fc00::/7"}), "10.0.0.0/8 fc00::/7"},
      {nets({"10.0.0.0/8"}), nets({"10.1.0.0/16", "10.1.0.0/16", "192.168.0.0/16"}), "10.1.0.0/16"},
      {nets({"10.0.0.0/9", "10.128.0.0/9"}), nets({"10.0.0.0/8"}), "10.0.0.0/8"},
      {{}, nets({"10.0.0.0/8"}), ""},
      {nets({"10.0.0.0/8"}), {}, ""},
      {nets({"10.0.0.0/8"}), nets({"::/0"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.a) + " and " + text(c.b));
    EXPECT_EQ(text(intersect_networks(c.a, c.b)), c.want);
  }
}

TEST(KillSwitchNetworks, AggregateTable) {
  struct Case {
    std::vector<IpNetwork> in;
    std::string want;
  };
  const Case cases[] = {
      {nets({"10.0.0.0/9", "10.128.0.0/9"}), "10.0.0.0/8"},
      {nets({"10.0.0.0/8", "10.1.0.0/16"}), "10.0.0.0/8"},
      {nets({"fe80::/10", "10.0.0.0/8", "10.0.0.0/8"}), "10.0.0.0/8 fe80::/10"},
      {nets({"0.0.0.0/1", "128.0.0.0/1"}), "0.0.0.0/0"},
      {nets({"::/1", "8000::/1"}), "::/0"},
      {nets({"255.255.255.255/32", "255.255.255.254/32"}), "255.255.255.254/31"},
      {nets({"10.0.0.1/32", "10.0.0.2/32"}), "10.0.0.1/32 10.0.0.2/32"},
      {nets({"10.1.2.3/8"}), "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.in));
    EXPECT_EQ(text(aggregate_networks(c.in)), c.want);
  }
}

TEST(KillSwitchNetworks, NormalizeAndMergeAllowances) {
  records::Allow a;
  a.tunnel_interface = "A";
  a.hosts = {*IpAddr::parse("192.0.2.1")};
  records::Allow b;
  b.hosts = {*IpAddr::parse("192.0.2.1"), *IpAddr::parse("192.0.2.0"), *IpAddr::parse("2001:db8::1")};
  // Given out of order and with a duplicate; ports must sort as numbers, since as text "443" would
  // precede "80".
  b.endpoints = {*SocketAddr::parse("[2001:db8::5]:443"), *SocketAddr::parse("192.0.2.9:443"),
                 *SocketAddr::parse("192.0.2.9:80"), *SocketAddr::parse("192.0.2.9:443")};
  b.local_networks = nets({"10.0.0.0/9", "10.128.0.0/9"});
  merge_allow(a, b);
  // b names no interface, so merging it must keep the one a already had.
  EXPECT_EQ(a.tunnel_interface, "A");
  EXPECT_EQ(a.serialize(),
            R"({"tunnel_interface":"A","endpoints":["192.0.2.9:80","192.0.2.9:443","[2001:db8::5]:443"],)"
            R"("hosts":["192.0.2.0","192.0.2.1","2001:db8::1"],"local_networks":["10.0.0.0/8"]})");

  records::Allow c;
  c.tunnel_interface = "B";
  // A name that is set in the second argument replaces the earlier one.
  merge_allow(a, c);
  EXPECT_EQ(a.tunnel_interface, "B");
}

}  // namespace
}  // namespace qel::client
