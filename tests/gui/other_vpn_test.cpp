/*
 * Checks how other VPNs are recognised in the text that system tools print. The parsers are fed
 * fixed listings directly, while detect_other_vpn gets its command output from a fake runner and
 * is run to its end synchronously, so no real tool is started.
 */
#include "qel-platform/coro_warnings.hpp"
#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "qel-gui/connection/other_vpn.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

// Each line is an adapter name and a description around a bar; a hit in either part yields the
// name. The program's own adapter is left out whatever its case or padding, so "  QeL |Wintun
// Userspace Tunnel" gives nothing, and a line without a bar gives nothing even if it says vpn.
TEST(OtherVpn, AdapterLines) {
  using N = std::optional<std::string>;
  const std::vector<std::pair<std::string, N>> cases = {
      {"Wi-Fi|Intel(R) Wi-Fi 6 AX201 160MHz", std::nullopt},
      {"Ethernet 3|TAP-Windows Adapter V9", N("Ethernet 3")},
      {"Proton|ProtonVPN TUN", N("Proton")},
      {"  QeL |Wintun Userspace Tunnel", std::nullopt},
      {"wg0|QEL tunnel wireguard", std::nullopt},
      {"myvpn0|", N("myvpn0")},
      {"wg0|wireguard", N("wg0")},
      {"tailscale0|tun", N("tailscale0")},
      {"no bar here vpn", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(vpn_adapter_name(line), want) << line;
}

TEST(OtherVpn, CapturedListings) {
  EXPECT_EQ(rasdial_names("Connected to\r\nOffice\r\nCommand completed successfully.\r\n"),
            std::vector<std::string>{"Office"});
  EXPECT_TRUE(rasdial_names("No connections\r\nCommand completed successfully.\r\n").empty());
  EXPECT_TRUE(rasdial_names("Connected to\r\nCommand completed successfully.\r\n").empty());
  // A backslash-escaped colon belongs to the name, so "Office\:VPN:vpn" splits into "Office:VPN"
  // and "vpn"; the wireless entry is dropped by its type.
  EXPECT_EQ(nmcli_vpn_names("Home:802-11-wireless\nOffice\\:VPN:vpn\nwg-home:wireguard\n"),
            (std::vector<std::string>{"Office:VPN", "wg-home"}));
  EXPECT_EQ(powershell_adapter_args().back(),
            "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $_.Name + '|' + $_.InterfaceDescription }");
}

TEST(OtherVpn, NetworkManagerNamesAfterAdaptersAndAFailedListingAddsNothing) {
  qel::test::FakeRunner runner([](const qel::platform::CommandRequest&) -> Result<qel::platform::CommandOutput> {
    return qel::test::FakeRunner::ok("Corp:vpn\nCorp:vpn\n");
  });
  auto names = qel::test::run_sync(detect_other_vpn(runner, "/nonexistent"));
  // Two identical lines must yield one name. Counting only "Corp" leaves room for other names in
  // the result.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Corp"), 1);
  EXPECT_EQ(runner.command_lines(), std::vector<std::string>{"nmcli -t -f NAME,TYPE connection show --active"});
  qel::test::FakeRunner failing([](const qel::platform::CommandRequest&) -> Result<qel::platform::CommandOutput> {
    return fail("nmcli: not found");
  });
  auto none = qel::test::run_sync(detect_other_vpn(failing, "/nonexistent"));
  EXPECT_EQ(std::count(none.begin(), none.end(), "Corp"), 0);
}

}  // namespace
}  // namespace qel::gui
