/*
 * Brings the routes on the tunnel interface in line with a wanted list. The desired set is the
 * wanted networks minus the excluded ones, plus the blocked ones, and it is compared with what the
 * session has recorded as installed. Stale routes are deleted, then missing ones are added, and
 * the record is rewritten from what was kept or added. The remaining helpers order and sort
 * network lists without touching the system.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-client/system/routes.hpp"

#include <algorithm>

#include "qel-client/firewall/killswitch_networks.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "qel-client/manager/log_target.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {


bool listed(std::span<const IpNetwork> list, const IpNetwork& n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace

std::vector<IpNetwork> subtract_routes(std::span<const IpNetwork> routes, std::span<const IpNetwork> taken_away) {
  std::vector<IpNetwork> out;
  for (const auto& route : routes) {
    auto left = subtract_networks(route, taken_away);
    out.insert(out.end(), left.begin(), left.end());
  }
  return out;
}

std::vector<IpNetwork> desired_routes(std::span<const IpNetwork> wanted, const TunnelSettings& settings) {
  auto desired = subtract_routes(wanted, settings.excluded_networks);
  // An empty result stays empty: the blocked networks are not added alone, so wanting nothing
  // removes every installed route.
  if (desired.empty()) return desired;
  for (const auto& extra : settings.blocked_networks)
    if (!listed(desired, extra)) desired.push_back(extra);
  return desired;
}

asio::awaitable<void> apply_route_batch(platform::CommandRunner& runner, std::vector<IpNetwork> wanted,
                                        const TunnelSettings& settings, SessionRoutes& session) {
  auto desired = desired_routes(wanted, settings);
  auto interface_name = session.interface_name;
  std::string interface = interface_name ? *interface_name : std::string();

  std::vector<IpNetwork> kept, stale;
  // Takes the session's list and leaves it empty until the last line stores the new one.
  for (auto& route : std::exchange(session.installed, {}))
    (listed(desired, route) ? kept : stale).push_back(route);
  std::vector<IpNetwork> missing;
  for (const auto& route : desired)
    if (!listed(kept, route)) missing.push_back(route);

  if (!stale.empty()) {
    auto removing = platform::run_route_batch(runner, stale, interface, "delete");
    auto outcomes = co_await std::move(removing);
    auto done = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.error; });
    observe::log_info(kManagerTarget, {observe::field("routes", done)}, "routes removed");
    // Advanced even if some routes failed. ControlPlane::renew_client compares this number to
    // decide whether its HTTP client must be rebuilt.
    control::advance_route_generation();
    for (const auto& o : outcomes)
      if (o.error)
        observe::log_warn(kManagerTarget, {observe::field("route", o.network), observe::Field{"error", o.error->display()}},
                          "removing route failed");
  }

  if (!missing.empty()) {
    auto adding = platform::run_route_batch(runner, missing, interface, "add");
    auto outcomes = co_await std::move(adding);
    std::size_t done = 0;
    for (auto& o : outcomes) {
      if (!o.error) {
        ++done;
        observe::log_debug(kManagerTarget, {observe::field("route", o.network)}, "route installed");
        // Only routes that were really added are recorded; a failed one is therefore missing again
        // at the next call.
        kept.push_back(o.network);
      } else {
        observe::log_warn(kManagerTarget, {observe::field("route", o.network), observe::Field{"error", o.error->display()}},
                          "installing route failed");
      }
    }
    observe::log_info(kManagerTarget, {observe::field("routes", done)}, "routes installed");
    control::advance_route_generation();
  }

  session.installed = std::move(kept);
}

std::vector<IpNetwork> dedup_prefixes(std::span<const IpNetwork> networks) {
  std::vector<IpNetwork> out(networks.begin(), networks.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// IPv4 goes into first, IPv6 into second. Truncating can make two entries equal, and they are not
// merged here.
std::pair<std::vector<IpNetwork>, std::vector<IpNetwork>> split_by_family(std::span<const IpNetwork> networks) {
  std::pair<std::vector<IpNetwork>, std::vector<IpNetwork>> out;
  for (const auto& n : networks) (n.is_v4() ? out.first : out.second).push_back(n.network());
  return out;
}

}  // namespace qel::client
