/*
 * Applies a session's routes and name servers to the host by way of the client functions of the
 * same names. The methods that use session state copy or take it under session.mu and release the
 * lock before waiting; a route batch then locks again to store what is installed.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/system_host.hpp"

#include "qel-client/firewall/kill_switch_lock.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/system/routes.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {
// Empties the lists in a copy of the settings, because the networks and servers to apply arrive
// with each call.
TunnelSettings route_inputs(const TunnelSettings& settings) {
  TunnelSettings out = settings;
  out.allowed_networks.clear();
  out.addresses.clear();
  out.name_servers.clear();
  return out;
}
}  // namespace

SystemHost::SystemHost(NameServerHost host, const TunnelSettings& settings,
                       std::shared_ptr<const std::string> interface_name)
    : host_(std::move(host)), routes_of_(route_inputs(settings)), interface_name_(std::move(interface_name)) {}

asio::awaitable<void> SystemHost::apply_route_batch(std::vector<IpNetwork> routes, SessionRecord& session) {
  SessionRoutes installed{interface_name_, {}};
  {
    // Scoped so that the mutex is not held across the co_await, where the coroutine might resume
    // on another thread.
    std::lock_guard lock(session.mu);
    installed.installed = session.installed_routes;
  }
  auto applying = client::apply_route_batch(*host_.runner, std::move(routes), routes_of_, installed);
  co_await std::move(applying);
  std::lock_guard lock(session.mu);
  // Replaces the whole list read before the wait, so batches of one session must run one after
  // another.
  session.installed_routes = std::move(installed.installed);
}

asio::awaitable<void> SystemHost::dns_fallback(SessionRecord& session) {
  SessionNameServers servers{interface_name_, std::nullopt, false};
  {
    std::lock_guard lock(session.mu);
    // Moving the task out gives it a single owner. settled receives the flag as it was before this
    // call sets it, so a later call sees true.
    servers.task = std::exchange(session.name_server_task, std::nullopt);
    servers.settled = session.dns_started;
    session.dns_started = true;
  }
  auto falling_back = client::dns_fallback(host_, servers);
  co_await std::move(falling_back);
}

bool SystemHost::filters_engaged() const { return firewall::firewall_engaged_here(); }

asio::awaitable<bool> SystemHost::apply_tunnel_dns(std::vector<IpAddr> servers) {
  auto applying = client::apply_tunnel_dns(host_, std::move(servers), interface_name_);
  co_return co_await std::move(applying);
}

}  // namespace qel::client
