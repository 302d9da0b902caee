#pragma once
// The routes on the tunnel adapter brought in line with what a session
// wants: stale ones removed in one batch, missing ones added in another,
// and what is installed remembered in the session.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/config/tunnel_settings.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::client {

// The part of a session's record the route batches read and write.
struct SessionRoutes {
  std::shared_ptr<const std::string> interface_name;
  // Added by this session and not removed; only apply_route_batch writes it.
  std::vector<IpNetwork> installed;
};

// Every address of the routes outside the taken-away networks, route by
// route in order: a route inside one disappears, a route holding one is
// split into the largest networks around it.
std::vector<IpNetwork> subtract_routes(std::span<const IpNetwork> routes, std::span<const IpNetwork> taken_away);

// wanted less the settings' excluded networks, plus their extra networks
// when anything is left.
std::vector<IpNetwork> desired_routes(std::span<const IpNetwork> wanted, const TunnelSettings& settings);

// Never fails: per-route failures are logged and forgotten (a failed add is
// tried again by the next call that still wants it).
boost::asio::awaitable<void> apply_route_batch(platform::CommandRunner& runner, std::vector<IpNetwork> wanted,
                                               const TunnelSettings& settings, SessionRoutes& session);

// Sorted (IPv4 first, by address, then prefix length), exact duplicates
// removed; nothing truncated.
std::vector<IpNetwork> dedup_prefixes(std::span<const IpNetwork> networks);

// IPv4 and IPv6 networks, each truncated, each in input order.
std::pair<std::vector<IpNetwork>, std::vector<IpNetwork>> split_by_family(std::span<const IpNetwork> networks);

}  // namespace qel::client
