/*
 * Checks the netsh command text for Windows routes and the reading of netsh's answers by plain
 * comparison, so it needs no Windows. A script has its networks split and cleared of host bits
 * first, a single command does not, and the tests pin that difference. For reading, single table
 * lines are tested first, then the choice of the best default route from a whole table.
 */
#include <gtest/gtest.h>

#include "qel-platform/system_tool.hpp"
#include "qel-platform/windows_commands/netsh.hpp"

namespace qel::platform {
namespace {

// The parse result is used unchecked, so pass only literals that parse.
IpNetwork net(std::string_view s) { return *IpNetwork::parse(s); }
IpAddr addr(std::string_view s) { return *IpAddr::parse(s); }
using Args = std::vector<std::string>;

TEST(RouteCommand, ArgumentsPerVerbAndFamily) {
  EXPECT_EQ(route_command("delete", net("fd00::/8"), "7", addr("fe80::1")),
            (Args{"interface", "ipv6", "delete", "route", "prefix=fd00::/8", "interface=7", "nexthop=fe80::1",
                  "store=active"}));
  EXPECT_EQ(route_command("add", net("10.0.0.0/8"), "12", std::nullopt),
            (Args{"interface", "ipv4", "add", "route", "prefix=10.0.0.0/8", "interface=12", "nexthop=0.0.0.0",
                  "store=active", "metric=1"}));
  // Index 6 is the next hop; without a gateway it is the unspecified address of the prefix's own
  // family.
  EXPECT_EQ(route_command("add", net("2001:db8::/32"), "3", std::nullopt)[6], "nexthop=::");
  // Not normalized here.
  EXPECT_EQ(route_command("add", net("10.1.2.3/8"), "1", std::nullopt)[4], "prefix=10.1.2.3/8");
}

TEST(NormalizePrefixes, SplitsDefaultsAndClearsHostBits) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"0.0.0.0/0", {"0.0.0.0/1", "128.0.0.0/1"}},
      {"::/0", {"::/1", "8000::/1"}},
      {"192.168.1.77/24", {"192.168.1.0/24"}},
      {"10.0.0.1/32", {"10.0.0.1/32"}},
      {"10.1.2.3/8", {"10.0.0.0/8"}},
      {"2001:db8::5/32", {"2001:db8::/32"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& n : normalize_prefixes(net(c.in))) got.push_back(n.to_string());
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(RouteScript, OneCrLfLinePerNormalizedNetwork) {
  std::vector<IpNetwork> two{net("10.0.0.0/8"), net("192.0.2.9/24")};
  EXPECT_EQ(route_script("12", "add", two),
            "interface ipv4 add route prefix=10.0.0.0/8 interface=12 nexthop=0.0.0.0 store=active metric=1\r\n"
            "interface ipv4 add route prefix=192.0.2.0/24 interface=12 nexthop=0.0.0.0 store=active metric=1\r\n");
  // One default network gives two lines, and a deletion must name the same halves the addition
  // made.
  std::vector<IpNetwork> dflt{net("::/0")};
  EXPECT_EQ(route_script("4", "delete", dflt),
            "interface ipv6 delete route prefix=::/1 interface=4 nexthop=:: store=active\r\n"
            "interface ipv6 delete route prefix=8000::/1 interface=4 nexthop=:: store=active\r\n");
  EXPECT_EQ(route_script("4", "add", {}), "");
}

// Once leading netsh> prompts are taken off, a line must be blank or Ok. in any letter case, full
// stop included. One other line makes the whole output fail, even after an Ok.
TEST(NetshOutputOk, AcceptsOnlyAcknowledgements) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},
      {"netsh>Ok.\r\n", true},
      {"netsh>netsh>   OK.\r\n\r\n", true},
      {"\r\n  \r\nnetsh>ok.\nnetsh>\n", true},
      {"netsh>oK.", true},
      {"netsh>The object already exists.\r\n", false},
      {"netsh>Ok.\r\nElement not found.\r\n", false},
      {"Ok\r\n", false},
      {"netsh>Ok.!\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh_output_ok(c.text), c.ok) << c.text;
}

TEST(ParseRouteLine, ReadsColumns) {
  // The numbers are parsed, not copied: +25 gives metric 25 and +07 gives interface 7.
  auto line = parse_route_line("No       Manual    +25  0.0.0.0/0                  +07  192.168.1.1", "0.0.0.0/0");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->metric, 25u);
  EXPECT_EQ(line->hop, (RouteHop{"7", addr("192.168.1.1")}));
  // An interface name or the unspecified address: on-link.
  EXPECT_EQ(parse_route_line("No Manual 0 0.0.0.0/0 3 Ethernet", "0.0.0.0/0")->hop, (RouteHop{"3", std::nullopt}));
  // Fields after the sixth are ignored.
  EXPECT_EQ(parse_route_line("No Manual 0 ::/0 3 :: extra fields", "::/0")->hop, (RouteHop{"3", std::nullopt}));
  // Unicode white space separates fields (U+3000 here).
  EXPECT_TRUE(parse_route_line("No\xE3\x80\x80Manual 1 0.0.0.0/0 3 10.0.0.1", "0.0.0.0/0"));
  EXPECT_FALSE(parse_route_line("No Manual 1 0.0.0.0/0 3", "0.0.0.0/0"));            // five fields
  EXPECT_FALSE(parse_route_line("No Manual 1 10.0.0.0/8 3 10.0.0.1", "0.0.0.0/0"));  // other prefix
  EXPECT_FALSE(parse_route_line("No Manual -1 0.0.0.0/0 3 10.0.0.1", "0.0.0.0/0"));
  // 4294967296 is 2^32, one more than 32 bits can hold.
  EXPECT_FALSE(parse_route_line("No Manual 1 0.0.0.0/0 4294967296 10.0.0.1", "0.0.0.0/0"));
  EXPECT_FALSE(parse_route_line("No Manual + 0.0.0.0/0 3 10.0.0.1", "0.0.0.0/0"));
  // The table's heading has words where numbers belong, so it is not taken for a route.
  EXPECT_FALSE(parse_route_line("Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name",
                                "0.0.0.0/0"));
}

TEST(BestDefaultRoute, LowestMetricThenEarliest) {
  std::string table =
      "\r\nPublish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
      "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
      "No       Manual    25   0.0.0.0/0                  11  192.168.1.1\r\n"
      "No       Manual    5    0.0.0.0/0                  12  10.1.1.1\r\n"
      "No       System    256  ::/0                       13  fe80::1\r\n";
  EXPECT_EQ(best_default_route(table, false), (RouteHop{"12", addr("10.1.1.1")}));
  EXPECT_EQ(best_default_route(table, true), (RouteHop{"13", addr("fe80::1")}));
  std::string equal =
      "No Manual 5 0.0.0.0/0 11 192.168.1.1\n"
      "No Manual 5 0.0.0.0/0 12 10.1.1.1\n";
  // At equal metrics the first row stays, so a later one must be strictly lower to replace it.
  EXPECT_EQ(best_default_route(equal, false), (RouteHop{"11", addr("192.168.1.1")}));
  EXPECT_EQ(best_default_route("No Manual 5 10.0.0.0/8 11 192.168.1.1\n", false), std::nullopt);
  EXPECT_EQ(best_default_route("", false), std::nullopt);
}

TEST(WindowsSystemTool, PathUnderSystem32) {
  // Without a given Windows folder, C:\Windows is assumed.
  EXPECT_EQ(windows_system_tool_path(std::nullopt, "netsh.exe"), "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(windows_system_tool_path(std::string("D:\\Win"), "WindowsPowerShell\\v1.0\\powershell.exe"),
            "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace
}  // namespace qel::platform
