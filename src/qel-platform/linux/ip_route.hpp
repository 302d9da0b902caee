#pragma once
// iproute2 command lines for routes and the readers of its JSON answers:
// the Linux counterparts of the netsh texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/routes.hpp"

namespace qel::platform {

inline constexpr std::string_view kIpTool = "ip";

// Arguments after "ip" for one route change. "delete" deletes; any other
// verb replaces, so a route that is already there counts as set.
std::vector<std::string> ip_route_args(std::string_view verb, const IpNetwork& network, std::string_view device,
                                       const std::optional<IpAddr>& next_hop);

// Input for "ip -batch -": one route change per normalized network.
std::string ip_route_batch(std::string_view device, std::string_view verb, std::span<const IpNetwork> networks);

// ip prints nothing for a batch that went through.
bool ip_batch_output_ok(std::string_view output);

std::vector<std::string> ip_default_route_args(bool ipv6);
std::vector<std::string> ip_route_get_args(const IpAddr& destination);

// From "ip -j route show default": the default route with the lowest
// metric, the earliest among equals.
std::optional<RouteHop> parse_ip_default_routes(std::string_view json);
// From "ip -j route get <address>".
std::optional<RouteHop> parse_ip_route_get(std::string_view json);

// Whether a failed route change left the route as wanted anyway: an added
// route that exists, a deleted one that is gone.
bool route_change_already_done(std::string_view verb, const Error& error);

}  // namespace qel::platform
