/*
 * Adds and removes a route to a single address by running the ip tool. Both entry points pass
 * their verb to one shared coroutine, which builds the arguments, awaits the command and drops its
 * output, keeping only success or the error.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/host_route.hpp"

#include "qel-platform/linux/ip_route.hpp"

namespace qel::platform {

namespace {
// verb is only a view and the coroutine starts when awaited, so its text must live until then;
// both callers pass literals.
boost::asio::awaitable<Result<void>> change(CommandRunner& runner, std::string_view verb, IpAddr destination,
                                            RouteHop hop) {
  auto args = ip_route_args(verb, IpNetwork::host(destination), hop.interface, hop.gateway);
  auto running = run_command(runner, std::string(kIpTool), std::move(args));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>{};
}
}  // namespace

boost::asio::awaitable<Result<void>> add_host_route(CommandRunner& runner, IpAddr destination, RouteHop hop) {
  auto adding = change(runner, "add", destination, std::move(hop));
  co_return co_await std::move(adding);
}

boost::asio::awaitable<Result<void>> remove_host_route(CommandRunner& runner, IpAddr destination, RouteHop hop) {
  auto removing = change(runner, "delete", destination, std::move(hop));
  co_return co_await std::move(removing);
}

}  // namespace qel::platform
