/*
 * Adds the host route to the server and takes it away again. The PinnedRoute that pin_server_route
 * returns has to come back to an unpin call, because the removal names both the server and the
 * hop.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-client/system/route_pin.hpp"

#include "qel-observe/log.hpp"
#include "qel-platform/host_route.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {
}

asio::awaitable<Result<PinnedRoute>> pin_server_route(platform::CommandRunner& runner, IpAddr server) {
  auto pinning = platform::pin_host_route(runner, server);
  auto hop = co_await std::move(pinning);
  if (!hop) co_return std::unexpected(std::move(hop.error()));
  // The hop is kept as it was found, since the host's default route may be another one by the time
  // of the removal.
  co_return PinnedRoute{hop->interface, hop->gateway, server};
}

asio::awaitable<void> unpin_server_route(platform::CommandRunner& runner, std::optional<PinnedRoute> route) {
  if (!route) co_return;
  auto removing = platform::remove_host_route(runner, route->server, route->hop());
  auto removed = co_await std::move(removing);
  if (!removed)
    observe::log_warn(observe::kSystemTarget, {observe::Field{"error", removed.error().display()}}, "removing the server route failed");
}

asio::awaitable<void> unpin_server_route_fut(platform::CommandRunner& runner, std::vector<PinnedRoute> routes) {
  for (auto& route : routes) {
    // A failed removal is logged inside this call and does not stop the ones after it.
    auto removing = unpin_server_route(runner, std::move(route));
    co_await std::move(removing);
  }
}

}  // namespace qel::client
