#pragma once
// The host route that keeps the node reachable outside the tunnel: pinned
// to the physical route the host would use for the node's address, and
// removed again at the end.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/routes.hpp"

namespace qel::client {

struct PinnedRoute {
  std::string interface;            // the route tool's name for the physical interface
  std::optional<IpAddr> next_hop;   // absent: on-link
  IpAddr server;                    // pinned as /32 or /128

  platform::RouteHop hop() const { return {interface, next_hop}; }
  friend bool operator==(const PinnedRoute&, const PinnedRoute&) = default;
};

// The default route with the lowest metric of the server's family, else
// the route lookup for the server; then the host route over it.
boost::asio::awaitable<Result<PinnedRoute>> pin_server_route(platform::CommandRunner& runner, IpAddr server);

// Never fails: a failure is logged at warn level.
boost::asio::awaitable<void> unpin_server_route(platform::CommandRunner& runner, std::optional<PinnedRoute> route);
// Each in list order, one after the other.
boost::asio::awaitable<void> unpin_server_route_fut(platform::CommandRunner& runner, std::vector<PinnedRoute> routes);

}  // namespace qel::client
