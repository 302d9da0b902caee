#pragma once
// netsh command lines and batch scripts for routes, and the readers of what
// netsh prints back. Pure text: running netsh is the Windows backend's job.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/ip.hpp"
#include "qel-platform/routes.hpp"

namespace qel::platform {

inline constexpr std::string_view kDefaultRouteV4 = "0.0.0.0/0";
inline constexpr std::string_view kDefaultRouteV6 = "::/0";
inline constexpr std::string_view kNetshPrompt = "netsh>";

// Arguments of one "netsh interface ipvX <verb> route ..." command.
std::vector<std::string> route_command(std::string_view verb, const IpNetwork& network, std::string_view interface,
                                       const std::optional<IpAddr>& next_hop);

// One command per normalized network, each line ending in CR LF.
std::string route_script(std::string_view interface, std::string_view verb, std::span<const IpNetwork> networks);

// Whether every reply netsh printed for a batch is blank or an acknowledgement.
bool netsh_output_ok(std::string_view output);

struct RouteLine {
  std::uint32_t metric = 0;
  RouteHop hop;
};
// One line of "netsh interface ipvX show route" (Publish Type Met Prefix Idx
// Gateway/Interface) when its prefix is the one wanted.
std::optional<RouteLine> parse_route_line(std::string_view line, std::string_view prefix);

// The default route with the lowest metric; the earliest line among equals.
std::optional<RouteHop> best_default_route(std::string_view table, bool ipv6);

}  // namespace qel::platform
