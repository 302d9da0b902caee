#pragma once
// Other VPN software that is connected beside ours: network interfaces that
// are up and belong to another VPN, and NetworkManager's active VPN
// connections. It only reads; it changes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-platform/command_runner.hpp"

namespace qel::gui {

// The interface's name when the "name|description" line names another
// VPN's interface; never our own.
std::optional<std::string> vpn_adapter_name(std::string_view line);

// "name|description" of every interface that is up, the description from
// sysfs (its device type, or "tun"/"tap" for a TUN device).
std::vector<std::string> adapter_lines(const std::filesystem::path& sys_class_net = "/sys/class/net");

// Names of active VPN connections in `nmcli -t -f NAME,TYPE connection show --active` output.
std::vector<std::string> nmcli_vpn_names(std::string_view output);

// The listing command on the other platform, kept as its text.
inline constexpr std::string_view kAdapterListCommand =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object { $_.Name + '|' + $_.InterfaceDescription }";
std::vector<std::string> powershell_adapter_args();
// Connection names in rasdial's output: the lines after "Connected to", less
// the closing status line.
std::vector<std::string> rasdial_names(std::string_view output);

// Both sources, adapters first; a connection name already listed is not
// repeated. A failing source adds nothing.
boost::asio::awaitable<std::vector<std::string>> detect_other_vpn(
    qel::platform::CommandRunner& runner, std::filesystem::path sys_class_net = "/sys/class/net");

}  // namespace qel::gui
