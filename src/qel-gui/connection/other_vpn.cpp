/*
 * Gathers the names of other VPNs from two sources of text. For interfaces, adapter_lines builds
 * "name|description" lines and vpn_adapter_name judges each by the fragments it contains; for
 * NetworkManager, detect_other_vpn runs nmcli and nmcli_vpn_names selects entries by type. The
 * parsers work on the text alone, without system calls. The PowerShell and rasdial helpers stand
 * apart: detect_other_vpn does not use them.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/connection/other_vpn.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "qel-core/text.hpp"
#include "qel-core/utf8.hpp"

namespace qel::gui {

namespace {

// Searched for in lowered text, so entries must be lower case. Keep the array size equal to the
// number of entries: a spare element would be an empty fragment, which is found in every line and
// would make every foreign adapter a VPN.
constexpr std::array<std::string_view, 29> kFragments{
    "vpn",        "tap-windows", "tap adapter", "wireguard", "wintun",    "openvpn",  "anyconnect", "fortinet",
    "forticlient", "pangp",      "globalprotect", "juniper", "pulse secure", "sangfor", "zerotier",  "tailscale",
    "clash",      "mihomo",      "v2ray",       "sing-box",  "singbox",    "nekoray",  "hamachi",    "nordlynx",
    "expressvpn", "surfshark",   "protonvpn",   "letsvpn",   "astrill"};

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 names pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The views point into text, which must outlive them. Blank lines inside are kept, but a final
// newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// DEVTYPE wins when uevent has it. Otherwise tun_flags is read as hexadecimal: "0x1002" has the
// bit and gives "tap", "0x1001" gives "tun". A device with neither file entry gives an empty
// string, so its line ends in the bar.
std::string device_type(const std::filesystem::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  if (std::filesystem::exists(dir / "tun_flags")) {
    // IFF_TAP is 0x0002.
    auto flags = std::strtoul(first_line(dir / "tun_flags").c_str(), nullptr, 16);
    return flags & 0x2 ? "tap" : "tun";
  }
  return {};
}

}  // namespace

// "wg0|wireguard" gives "wg0", while "eth0|" and "tun0|tun" give nothing, since no fragment occurs
// in them. Our own interface is ruled out first, by its exact name or by its description, as a
// fragment could match it too.
std::optional<std::string> vpn_adapter_name(std::string_view line) {
  line = trim_unicode(line);
  auto bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto name = trim_unicode(line.substr(0, bar));
  auto description = line.substr(bar + 1);
  if (lower(name) == "qel") return std::nullopt;
  if (lower(description).find("qel") != std::string::npos) return std::nullopt;
  std::string both = lower(std::string(line.substr(0, bar)) + " " + std::string(description));
  for (auto f : kFragments)
    if (both.find(f) != std::string::npos) return std::string(name);
  return std::nullopt;
}

std::vector<std::string> adapter_lines(const std::filesystem::path& sys_class_net) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    std::string name = a->ifa_name;
    // getifaddrs lists an interface once per address, so one with IPv4 and IPv6 comes up
    // repeatedly; the first entry stands for it.
    if (!seen.insert(name).second) continue;
    out.push_back(name + "|" + device_type(sys_class_net / name));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> nmcli_vpn_names(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : lines_of(output)) {
    // NAME:TYPE with ':' in a name escaped as "\:".
    std::string name;
    // Stops at the first unescaped colon: "a\:b:vpn" gives the name "a:b" and the type "vpn". If i
    // reaches the end there was no separator, and the line is skipped.
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) name += line[++i];
      else if (line[i] == ':') break;
      else name += line[i];
    }
    if (i >= line.size()) continue;
    auto type = line.substr(i + 1);
    if ((type == "vpn" || type == "wireguard") && !name.empty()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> powershell_adapter_args() {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kAdapterListCommand)};
}

// "Connected to", "Office", "Command completed successfully." gives "Office". Blank lines are
// dropped first, so the last element is the status line even when the output ends in empty ones.
// Without the heading nothing is collected.
std::vector<std::string> rasdial_names(std::string_view output) {
  std::vector<std::string> rest;
  bool found = false;
  for (auto line : lines_of(output)) {
    auto t = trim_unicode(line);
    if (t.empty()) continue;
    if (found) rest.emplace_back(t);
    else if (lower(t).rfind("connected to", 0) == 0) found = true;
  }
  if (!rest.empty()) rest.pop_back();
  return rest;
}

boost::asio::awaitable<std::vector<std::string>> detect_other_vpn(platform::CommandRunner& runner,
                                                                  std::filesystem::path sys_class_net) {
  std::vector<std::string> names;
  for (const auto& line : adapter_lines(sys_class_net))
    if (auto n = vpn_adapter_name(line)) names.push_back(*n);
  auto listing = runner.execute(platform::CommandRequest{"nmcli", {"-t", "-f", "NAME,TYPE", "connection", "show", "--active"}, {}});
  auto out = co_await std::move(listing);
  if (out) {
    // A WireGuard connection can appear both as an interface and in NetworkManager; under the same
    // name it is listed once.
    for (auto& n : nmcli_vpn_names(utf8_lossy(out->out)))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  co_return names;
}

}  // namespace qel::gui
