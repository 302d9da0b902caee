#pragma once
// One host route (/32 or /128) to a destination over a given hop: the
// server pin and its watch add and remove it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/routes.hpp"

namespace qel::platform {

// Adds the route, or sets it when one to the destination is there.
boost::asio::awaitable<Result<void>> add_host_route(CommandRunner& runner, IpAddr destination, RouteHop hop);
boost::asio::awaitable<Result<void>> remove_host_route(CommandRunner& runner, IpAddr destination, RouteHop hop);

}  // namespace qel::platform
