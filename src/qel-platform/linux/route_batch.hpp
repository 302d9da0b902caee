#pragma once
// Route changes on the host: the default-route lookup, host-route pinning
// and lists of routes applied as one batch, or one by one when the batch
// does not go through. Linux backend: iproute2 through a CommandRunner.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/routes.hpp"

namespace qel::platform {

boost::asio::awaitable<Result<RouteHop>> query_default_route(CommandRunner& runner, bool ipv6);

// Sets a host route to the destination through the host's current gateway
// and returns the hop used, so the caller can remove the same route later.
boost::asio::awaitable<Result<RouteHop>> pin_host_route(CommandRunner& runner, IpAddr destination);

// Two or more networks go to the route tool as one batch; on failure or
// trouble in its output every network is applied on its own.
boost::asio::awaitable<RouteBatchResult> run_route_batch(CommandRunner& runner, std::vector<IpNetwork> networks,
                                                         std::string interface, std::string verb);

// One command per normalized network, up to kRouteGroupSize at once.
// A route already as wanted ("add" of one that exists, "delete" of one that
// is gone) counts as done.
boost::asio::awaitable<RouteBatchResult> route_change_one_by_one(CommandRunner& runner,
                                                                 std::vector<IpNetwork> networks,
                                                                 std::string interface, std::string verb);

}  // namespace qel::platform
