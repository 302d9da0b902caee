#pragma once
// PowerShell scripts for name servers, the name resolution policy rule and
// route lookup, and the reader of the lookup's answer. Pure text.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel-core/ip.hpp"
#include "qel-platform/routes.hpp"

namespace qel::platform {

// Marks the one policy rule the program owns.
inline constexpr std::string_view kNrptComment = "QEL tunnel";

// Prints "<next hop> <interface index>" for the route to one address.
std::string route_lookup_script(const IpAddr& destination);
std::optional<RouteHop> parse_route_lookup(std::string_view answer);

std::string nrpt_removal_line();
std::string nrpt_removal_script();

// Points the adapter and all name resolution at the given servers.
std::string dns_apply_script(std::string_view adapter_alias, std::span<const IpAddr> servers);

// Text safe inside one single-quoted PowerShell string: every quote
// character PowerShell accepts (' and U+2018 to U+201B) is doubled.
std::string powershell_single_quoted_body(std::string_view text);

}  // namespace qel::platform
