/*
 * Checks the PowerShell scripts built for route lookup and DNS setup as exact texts, then the
 * quoting of names put into them and the parsing of what the lookup prints. No PowerShell runs.
 * The lookup script and parse_route_lookup belong together: one writes next hop, space, interface
 * index, and the other reads the two in that order.
 */
#include <gtest/gtest.h>

#include "qel-platform/windows_commands/powershell.hpp"

namespace qel::platform {
namespace {

IpAddr addr(std::string_view s) { return *IpAddr::parse(s); }

// The comment QEL tunnel is the mark that dns_apply_script puts on its own rule, so removal picks
// out those rules and leaves others.
constexpr const char* kRemoval =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'QEL tunnel' } | Remove-DnsClientNrptRule -Force";

TEST(PowerShellScripts, ExactTexts) {
  EXPECT_EQ(route_lookup_script(addr("203.0.113.5")),
            "$r = Find-NetRoute -RemoteIPAddress '203.0.113.5' | Where-Object { $_.NextHop } | Select-Object -First "
            "1; Write-Output \"$($r.NextHop) $($r.InterfaceIndex)\"");
  EXPECT_EQ(nrpt_removal_line(), kRemoval);
  EXPECT_EQ(nrpt_removal_script(), std::string("$ErrorActionPreference = 'Stop'; ") + kRemoval + "; Clear-DnsClientCache");
  std::vector<IpAddr> servers{addr("10.0.0.1"), addr("fd00::1")};
  // Removal comes before the new rule, so applying twice does not pile up rules, and Stop ends the
  // script at the first error.
  EXPECT_EQ(dns_apply_script("QEL", servers),
            std::string("$ErrorActionPreference = 'Stop'; ") + kRemoval +
                "; Set-DnsClientServerAddress -InterfaceAlias 'QEL' -ServerAddresses @('10.0.0.1','fd00::1'); "
                "Add-DnsClientNrptRule -Namespace '.' -NameServers @('10.0.0.1','fd00::1') -Comment 'QEL tunnel'; "
                "Clear-DnsClientCache");
}

TEST(PowerShellScripts, AliasStaysInsideItsQuotes) {
  std::vector<IpAddr> one{addr("10.0.0.1")};
  EXPECT_NE(dns_apply_script("O'Brien", one).find("-InterfaceAlias 'O''Brien' "), std::string::npos);
  // PowerShell also ends a single-quoted string at U+2018..U+201B.
  struct Case {
    // The letter b is a hex digit, so the literals below are split before it; otherwise the escape
    // \x98 would take it in.
    const char* in;
    const char* out;
  } cases[] = {
      {"a\xE2\x80\x98" "b", "a\xE2\x80\x98\xE2\x80\x98" "b"},
      {"\xE2\x80\x99; Remove-Item x; \xE2\x80\x99", "\xE2\x80\x99\xE2\x80\x99; Remove-Item x; \xE2\x80\x99\xE2\x80\x99"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C", "\xE2\x80\x9C"},  // a double quote is harmless here
      {"\xE2\x80", "\xE2\x80"},          // cut sequence kept as it is
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quoted_body(c.in), c.out) << c.in;
}

TEST(ParseRouteLookup, Answers) {
  EXPECT_EQ(parse_route_lookup("  10.1.1.1 \t 12 \r\n"), (RouteHop{"12", addr("10.1.1.1")}));
  EXPECT_EQ(parse_route_lookup("0.0.0.0 12"), (RouteHop{"12", std::nullopt}));
  // A plus sign and leading zeros are dropped from the index, and words after it are ignored.
  EXPECT_EQ(parse_route_lookup("fe80::1 +007 more"), (RouteHop{"7", addr("fe80::1")}));
  EXPECT_EQ(parse_route_lookup("12"), std::nullopt);
  EXPECT_EQ(parse_route_lookup(" 12"), std::nullopt);  // the hop was empty
  EXPECT_EQ(parse_route_lookup("10.1.1 12"), std::nullopt);
  EXPECT_EQ(parse_route_lookup("10.1.1.1 x12"), std::nullopt);
  EXPECT_EQ(parse_route_lookup(""), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
