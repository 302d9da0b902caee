/*
 * Composes PowerShell one-liners and reads the answer of one of them. parse_route_lookup takes the
 * output of route_lookup_script, so the order of the two printed fields must change in both
 * together. nrpt_removal_line is the shared first step of removing and of applying DNS settings,
 * and finds the rule by kNrptComment.
 */
#include "qel-platform/windows_commands/powershell.hpp"

#include <fmt/format.h>

#include "qel-core/utf8.hpp"

namespace qel::platform {

std::string route_lookup_script(const IpAddr& destination) {
  // fmt turns the doubled braces into single ones, which PowerShell needs around the filter block.
  return fmt::format(
      "$r = Find-NetRoute -RemoteIPAddress '{}' | Where-Object {{ $_.NextHop }} | Select-Object -First 1; "
      "Write-Output \"$($r.NextHop) $($r.InterfaceIndex)\"",
      destination.to_string());
}

std::optional<RouteHop> parse_route_lookup(std::string_view answer) {
  auto fields = split_unicode_whitespace(answer);
  // When no route is found the script prints a lone space, which splits into no fields.
  if (fields.size() < 2) return std::nullopt;
  auto addr = IpAddr::parse(fields[0]);
  if (!addr) return std::nullopt;
  auto index = parse_u32_decimal(fields[1]);
  if (!index) return std::nullopt;
  RouteHop hop{std::to_string(*index), std::nullopt};
  // An unspecified next hop means the destination is on-link: the hop keeps its interface and has
  // no gateway.
  if (!addr->is_unspecified()) hop.gateway = *addr;
  return hop;
}

std::string nrpt_removal_line() {
  return fmt::format(
      "Get-DnsClientNrptRule | Where-Object {{ $_.Comment -eq '{}' }} | Remove-DnsClientNrptRule -Force", kNrptComment);
}

std::string nrpt_removal_script() {
  // With 'Stop' a failing removal ends the script instead of running on to the cache flush.
  return fmt::format("$ErrorActionPreference = 'Stop'; {}; Clear-DnsClientCache", nrpt_removal_line());
}

std::string powershell_single_quoted_body(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        // Steps over two of the three bytes; the loop's own increment takes the last.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string dns_apply_script(std::string_view adapter_alias, std::span<const IpAddr> servers) {
  std::string list;
  for (const auto& server : servers) {
    if (!list.empty()) list += ',';
    list += '\'';
    list += server.to_string();
    list += '\'';
  }
  // The old rule goes first, so applying twice leaves one rule. The cache is cleared last, so
  // names are looked up afresh through the new servers.
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; {0}; Set-DnsClientServerAddress -InterfaceAlias '{1}' -ServerAddresses "
      "@({2}); Add-DnsClientNrptRule -Namespace '.' -NameServers @({2}) -Comment '{3}'; Clear-DnsClientCache",
      nrpt_removal_line(), powershell_single_quoted_body(adapter_alias), list, kNrptComment);
}

}  // namespace qel::platform
