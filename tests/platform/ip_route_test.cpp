/*
 * Checks the text sent to and read from Linux's ip tool, without running it. One half compares the
 * arguments and batch lines built for a route change with exact strings; the other feeds literal
 * JSON and error text to the parsers and compares the hop or verdict they return. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/linux/ip_route.hpp"

namespace qel::platform {
namespace {

using qel::test::net;
using qel::test::addr;
using Args = std::vector<std::string>;

TEST(IpRouteArgs, ReplaceOrDelete) {
  EXPECT_EQ(ip_route_args("add", net("10.0.0.0/8"), "tun0", std::nullopt),
            (Args{"route", "replace", "10.0.0.0/8", "dev", "tun0", "metric", "1"}));
  // An unknown verb is not an error: it becomes replace, the same as add.
  EXPECT_EQ(ip_route_args("anything", net("10.0.0.0/8"), "tun0", std::nullopt)[1], "replace");
  EXPECT_EQ(ip_route_args("delete", net("203.0.113.5/32"), "eth0", addr("198.51.100.1")),
            (Args{"route", "del", "203.0.113.5/32", "via", "198.51.100.1", "dev", "eth0"}));
}

TEST(IpRouteBatch, OneLinePerNormalizedNetwork) {
  std::vector<IpNetwork> nets{net("0.0.0.0/0"), net("2001:db8::7/32")};
  EXPECT_EQ(ip_route_batch("tun0", "add", nets),
            "route replace 0.0.0.0/1 dev tun0 metric 1\n"
            "route replace 128.0.0.0/1 dev tun0 metric 1\n"
            "route replace 2001:db8::/32 dev tun0 metric 1\n");
  // The first 29 characters are exactly the first line with its newline, so this also shows that
  // no metric follows the device.
  EXPECT_EQ(ip_route_batch("tun0", "delete", nets).substr(0, 29), "route del 0.0.0.0/1 dev tun0\n");
  EXPECT_TRUE(ip_batch_output_ok(""));
  EXPECT_TRUE(ip_batch_output_ok(" \n"));
  EXPECT_FALSE(ip_batch_output_ok("RTNETLINK answers: File exists\nCommand failed -:1\n"));
}

TEST(ParseIpDefaultRoutes, LowestMetricThenEarliest) {
  // Shapes as "ip -j route show default" prints them.
  const char* json = R"([{"dst":"default","gateway":"198.51.100.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]},
    {"dst":"default","gateway":"192.0.2.1","dev":"wlan0","metric":50,"flags":[]},
    {"dst":"default","gateway":"192.0.2.9","dev":"wlan1","metric":50,"flags":[]},
    {"type":"unreachable","dst":"default","metric":1,"flags":[]}])";
  // The unreachable entry has the lowest metric, 1, but no device, so it is passed over; wlan0 and
  // wlan1 tie at 50 and the earlier one wins.
  EXPECT_EQ(parse_ip_default_routes(json), (RouteHop{"wlan0", addr("192.0.2.1")}));
  // No metric is metric 0; no gateway is on-link.
  EXPECT_EQ(parse_ip_default_routes(R"([{"dst":"default","gateway":"192.0.2.1","dev":"a","metric":5},
                                        {"dst":"default","dev":"ppp0","scope":"link","flags":[]}])"),
            (RouteHop{"ppp0", std::nullopt}));
  // Each input gives no route: wrong JSON shapes, another destination, a default without a device,
  // and a metric of -1, which is refused and not read as 0.
  for (const char* none : {"", "[]", "{}", "[{\"dst\":\"10.0.0.0/8\",\"dev\":\"x\"}]", "[1,2]", "[{\"dst\":\"default\"}]",
                           "not json", "[{\"dst\":\"default\",\"dev\":\"x\",\"metric\":-1}]"})
    EXPECT_EQ(parse_ip_default_routes(none), std::nullopt) << none;
}

TEST(ParseIpRouteGet, FirstAnswer) {
  EXPECT_EQ(parse_ip_route_get(R"([{"dst":"203.0.113.5","gateway":"198.51.100.1","dev":"veth0","prefsrc":"198.51.100.2","flags":[],"uid":0,"cache":[]}])"),
            (RouteHop{"veth0", addr("198.51.100.1")}));
  EXPECT_EQ(parse_ip_route_get(R"([{"dst":"198.51.100.7","dev":"veth0","prefsrc":"198.51.100.2"}])"),
            (RouteHop{"veth0", std::nullopt}));
  // The unspecified address as gateway counts as no gateway.
  EXPECT_EQ(parse_ip_route_get(R"([{"dst":"198.51.100.7","gateway":"::","dev":"v"}])"), (RouteHop{"v", std::nullopt}));
  EXPECT_EQ(parse_ip_route_get("[]"), std::nullopt);
  EXPECT_EQ(parse_ip_route_get(R"([{"dst":"1.2.3.4","dev":7}])"), std::nullopt);
}

TEST(RouteChangeAlreadyDone, OnlyTheMatchingFailure) {
  auto failed = [](std::string err) {
    return Error::typed(CommandFailed{"ip", 2, "", std::move(err)}, "ip ... failed");
  };
  EXPECT_TRUE(route_change_already_done("add", failed("RTNETLINK answers: File exists")));
  EXPECT_TRUE(route_change_already_done("delete", failed("RTNETLINK answers: No such process")));
  // The text has to fit the verb: a missing route means a deletion is done, but not an addition.
  EXPECT_FALSE(route_change_already_done("add", failed("RTNETLINK answers: No such process")));
  EXPECT_FALSE(route_change_already_done("delete", failed("RTNETLINK answers: File exists")));
  EXPECT_FALSE(route_change_already_done("add", failed("Cannot find device \"tun0\"")));
  EXPECT_FALSE(route_change_already_done("add", Error("File exists")));  // not a tool's answer
}

}  // namespace
}  // namespace qel::platform
