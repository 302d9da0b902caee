// Host tests: route batches, the default-route lookup and host-route pins
// inside network namespaces of the test's own.
#include "qel-platform/coro_warnings.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ip_text.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "support/netns.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

using test::NetNs;
using test::run_sync;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

using qel::test::net;
using qel::test::addr;

// Gives each test a namespace of its own, so routes never touch the host's tables, and a runner
// whose commands work inside it.
class HostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error().display();
    ns_ = std::move(*ns);
    runner_.emplace(ns_->runner());
  }
  // An ASSERT leaves only the function it stands in, so after a failure here the calling test is
  // marked failed but goes on.
  void must(Result<std::string> r) { ASSERT_TRUE(r) << r.error().display(); }
  // Destinations of the routes on a device, e.g. "192.0.2.0/24".
  std::vector<std::string> routes(const std::string& dev, bool v6) {
    // A failed command yields an empty list, the same as a device without routes.
    auto out = ns_->ip({"-j", v6 ? "-6" : "-4", "route", "show", "dev", dev});
    std::vector<std::string> dsts;
    if (!out) return dsts;
    for (const auto& r : nlohmann::json::parse(*out)) {
      std::string dst = r["dst"];
      // The kernel adds link-local routes by itself when a device comes up; they are not part of
      // what the tests install.
      if (v6 && dst.starts_with("fe80")) continue;
      dsts.push_back(dst);
    }
    return dsts;
  }
  // Declared before runner_ so that it is destroyed after it.
  std::unique_ptr<NetNs> ns_;
  std::optional<ProcessRunner> runner_;
};

TEST_F(HostRoutes, BatchInstallsAndRemoves) {
  ASSERT_TRUE(ns_->add_veth("qd0", "qd0p"));
  // Covers the special cases: a default network, a network with host bits set (77 in a /24), a
  // plain one and an IPv6 one in the same call.
  std::vector<IpNetwork> nets{net("0.0.0.0/0"), net("192.0.2.77/24"), net("203.0.113.0/25"), net("2001:db8:5::/48")};

  auto added = run_sync(run_route_batch(*runner_, nets, "qd0", "add"));
  // One outcome for each network asked for, even though the default network turns into two routes.
  ASSERT_EQ(added.size(), 4u);
  for (const auto& o : added) EXPECT_FALSE(o.error) << o.network.to_string() << ": " << o.error->display();
  EXPECT_THAT(routes("qd0", false), UnorderedElementsAre("0.0.0.0/1", "128.0.0.0/1", "192.0.2.0/24", "203.0.113.0/25"));
  EXPECT_THAT(routes("qd0", true), UnorderedElementsAre("2001:db8:5::/48"));

  // Adding again is no failure: the routes are as wanted.
  for (const auto& o : run_sync(run_route_batch(*runner_, nets, "qd0", "add"))) EXPECT_FALSE(o.error);

  // One route already gone: the batch stops there, the one-by-one pass
  // counts the missing route as removed and removes the rest.
  must(ns_->ip({"route", "del", "192.0.2.0/24", "dev", "qd0"}));
  auto removed = run_sync(run_route_batch(*runner_, nets, "qd0", "delete"));
  for (const auto& o : removed) EXPECT_FALSE(o.error) << o.network.to_string() << ": " << o.error->display();
  EXPECT_TRUE(routes("qd0", false).empty());
  EXPECT_TRUE(routes("qd0", true).empty());
}

TEST_F(HostRoutes, FailureOfOneNetworkLeavesTheOthers) {
  // Left down: routes on it are refused.
  must(ns_->ip({"link", "add", "qd1", "type", "veth", "peer", "name", "qd1p"}));
  std::vector<IpNetwork> nets{net("192.0.2.0/24"), net("203.0.113.0/24")};
  auto result = run_sync(run_route_batch(*runner_, nets, "qd1", "add"));
  ASSERT_EQ(result.size(), 2u);
  ASSERT_TRUE(result[0].error);
  // The error quotes the single command that failed. It uses "replace", which is why adding a
  // route twice is no failure.
  EXPECT_THAT(result[0].error->display(), ::testing::HasSubstr("ip route replace 192.0.2.0/24 dev qd1 metric 1 failed"));
  ASSERT_TRUE(result[1].error);
}

// Adds a second namespace that plays the gateway, linked by a veth pair: qv0 at .2 on the test's
// side, qv1 at .1 on the far side.
class HostPin : public HostRoutes {
 protected:
  void SetUp() override {
    HostRoutes::SetUp();
    // A skip or failed ASSERT in the base only ends the base's SetUp; without this check the code
    // below would use a null ns_.
    if (IsSkipped() || HasFatalFailure()) return;
    auto gw = NetNs::create();
    ASSERT_TRUE(gw) << gw.error().display();
    gw_ = std::move(*gw);
    ASSERT_TRUE(ns_->add_veth("qv0", "qv1", gw_.get()));
    must(ns_->ip({"addr", "add", "198.51.100.2/24", "dev", "qv0"}));
    // With nodad the address is usable at once instead of staying tentative during duplicate
    // address detection.
    must(ns_->ip({"-6", "addr", "add", "2001:db8:1::2/64", "dev", "qv0", "nodad"}));
    must(gw_->ip({"addr", "add", "198.51.100.1/24", "dev", "qv1"}));
    must(gw_->ip({"-6", "addr", "add", "2001:db8:1::1/64", "dev", "qv1", "nodad"}));
  }
  std::unique_ptr<NetNs> gw_;
};

TEST_F(HostPin, PinsThroughTheDefaultRoute) {
  EXPECT_EQ(run_sync(query_default_route(*runner_, false)).error().display(), "no default route");
  must(ns_->ip({"route", "add", "default", "via", "198.51.100.1", "dev", "qv0", "metric", "100"}));
  must(ns_->ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "qv0"}));
  EXPECT_EQ(run_sync(query_default_route(*runner_, false)).value(), (RouteHop{"qv0", addr("198.51.100.1")}));
  EXPECT_EQ(run_sync(query_default_route(*runner_, true)).value(), (RouteHop{"qv0", addr("2001:db8:1::1")}));

  // The address is on no local network, so its pin has to take over the gateway and device of the
  // default route.
  auto hop = run_sync(pin_host_route(*runner_, addr("203.0.113.5")));
  ASSERT_TRUE(hop) << hop.error().display();
  EXPECT_EQ(*hop, (RouteHop{"qv0", addr("198.51.100.1")}));
  auto got = ns_->ip({"-j", "route", "show", "203.0.113.5/32"});
  ASSERT_TRUE(got);
  auto j = nlohmann::json::parse(*got);
  // Exactly one /32 route must exist for the address.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["gateway"], "198.51.100.1");
  EXPECT_EQ(j[0]["dev"], "qv0");
  // Pinning again replaces the pin, it does not fail.
  EXPECT_TRUE(run_sync(pin_host_route(*runner_, addr("203.0.113.5"))));

  auto hop6 = run_sync(pin_host_route(*runner_, addr("2001:db8:9::5")));
  ASSERT_TRUE(hop6) << hop6.error().display();
  auto got6 = ns_->ip({"-j", "-6", "route", "show", "2001:db8:9::5/128"});
  ASSERT_TRUE(got6);
  EXPECT_EQ(nlohmann::json::parse(*got6)[0]["gateway"], "2001:db8:1::1");
}

TEST_F(HostPin, FallsBackToTheRouteLookup) {
  must(ns_->ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1", "dev", "qv0"}));
  auto hop = run_sync(pin_host_route(*runner_, addr("203.0.113.5")));
  ASSERT_TRUE(hop) << hop.error().display();
  EXPECT_EQ(*hop, (RouteHop{"qv0", addr("198.51.100.1")}));
  EXPECT_EQ(nlohmann::json::parse(*ns_->ip({"-j", "route", "show", "203.0.113.5/32"})).size(), 1u);

  // No route at all: the lookup's own error.
  auto none = run_sync(pin_host_route(*runner_, addr("192.0.2.5")));
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().display(), ::testing::HasSubstr("ip -j route get 192.0.2.5 failed"));
}

}  // namespace
}  // namespace qel::platform
