/*
 * Turns the user's options and the server's grant into tunnel settings, and those settings into
 * the kill switch's allowances. connection_options_from reduces the stored options,
 * tunnel_config_from_admission joins them with the enrolled addresses and routes, and route_plan
 * works out from the allowed, blocked and excluded networks what may pass outside the tunnel. The
 * functions change nothing on the host, so routes and firewall agree only when both are built from
 * the same TunnelSettings.
 */
#include "qel-client/system/route_plan.hpp"

#include <algorithm>

#include "qel-client/firewall/killswitch_networks.hpp"
#include "qel-core/prefix_set.hpp"

namespace qel::client {

namespace {

// For constant texts only: the parse result is used without a check.
IpNetwork net(std::string_view text) { return *IpNetwork::parse(text); }

// Only these ranges are ever let past the kill switch as local networks.
std::vector<IpNetwork> allowance_ranges() {
  return {net("0.0.0.0/0"), net("2000::/3"), net("fc00::/7"), net("fe80::/10"), net("ff00::/8")};
}

}  // namespace

transport::TransportMode transport_mode_of(records::Transport t) {
  switch (t) {
    case records::Transport::Udp:
      return transport::TransportMode::Udp;
    case records::Transport::Tcp:
      return transport::TransportMode::Tcp;
    case records::Transport::Auto:
      break;
  }
  return transport::TransportMode::Auto;
}

std::vector<IpNetwork> tunnel_routes(const std::vector<IpNetwork>& granted, const ConnectionOptions& options) {
  // An Include split with an empty list counts as no split, so the whole grant is routed.
  if (options.split != records::SplitMode::Include || options.networks.empty()) return core::without_host_bits(granted);
  std::vector<IpNetwork> routes;
  for (const auto& wanted : core::without_host_bits(options.networks))
    if (std::any_of(granted.begin(), granted.end(), [&](const IpNetwork& r) { return r.network().contains(wanted); }))
      routes.push_back(wanted);
  return routes;
}

ConnectionOptions connection_options_from(const records::Options& options) {
  ConnectionOptions out;
  out.split = options.split;
  // The list has a meaning only with a split, so a full tunnel does not carry it along.
  if (options.split != records::SplitMode::Full) out.networks = options.networks;
  out.local_networks = options.local_networks;
  out.connections = 3;
  out.bypass_local = options.bypass_local;
  out.keep_dns = options.keep_dns;
  out.allow_ipv6 = options.allow_ipv6;
  out.adblock = options.adblock;
  out.port_forward = options.port_forward;
  out.transport = options.transport;
  return out;
}

TunnelSettings tunnel_config_from_admission(const TunnelTarget& target, const SocketAddr& server,
                                            const core::Identity& identity,
                                            const transport::TransportOptions& transport,
                                            const ConnectionOptions& options, const EnrollmentCache& enrollment,
                                            records::StatusTx status) {
  const auto& granted = enrollment.routes;
  bool assigned_v6 = std::any_of(enrollment.addresses.begin(), enrollment.addresses.end(),
                                 [](const IpNetwork& n) { return n.is_v6(); });
  bool routes_v6 = std::any_of(granted.begin(), granted.end(), [](const IpNetwork& n) { return n.is_v6(); });
  bool routes_all_v4 =
      std::any_of(granted.begin(), granted.end(), [](const IpNetwork& n) { return n.is_v4() && n.prefix_len() == 0; });
  bool whole = routes_all_v4 && options.split != records::SplitMode::Include;

  std::uint16_t minimum_mtu = kMinimumMtuV4;
  bool catch_all = false;
  // The IPv6 minimum applies when the tunnel has an IPv6 address, and also when global IPv6 is
  // drawn in just to be dropped. In the remaining cases the IPv4 minimum stays.
  if (assigned_v6) {
    minimum_mtu = kMinimumMtuV6;
  } else if (!routes_v6 && whole && !options.allow_ipv6) {
    // No IPv6 in the tunnel: global IPv6 goes into it and dies there rather
    // than leaking past it.
    minimum_mtu = kMinimumMtuV6;
    catch_all = true;
  }

  std::vector<IpNetwork> routes = tunnel_routes(granted, options);

  std::vector<IpNetwork> excluded;
  if (options.split == records::SplitMode::Exclude) excluded = core::without_host_bits(options.networks);
  // A list of local networks from the user replaces the built-in ranges and is not added to them.
  // An Include split leaves excluded empty.
  if (options.split == records::SplitMode::Full && options.bypass_local) {
    auto local = options.local_networks.empty() ? core::local_ranges() : core::without_host_bits(options.local_networks);
    excluded.insert(excluded.end(), local.begin(), local.end());
  }

  // Designated initializers must follow the order in which TunnelSettings declares its members. In
  // preference adblock is bit 0 and port_forward bit 1, so both together give 3. The connection
  // count is held to 1 through 4, so the 3 from connection_options_from passes unchanged.
  TunnelSettings s{.server_name = target.server_name,
                   .transport = transport,
                   .identity = identity,
                   .allowed_networks = std::move(routes),
                   .addresses = enrollment.addresses,
                   .excluded_networks = std::move(excluded),
                   .blocked_networks = {},
                   .name_servers = {},
                   .probe_interval = std::chrono::milliseconds(3000),
                   .server_address = server,
                   .trust = trust::Pinned{target.pin},
                   .status = std::move(status),
                   .fail_threshold = 3,
                   .recover_threshold = 5,
                   .connections = std::clamp<std::uint64_t>(options.connections, 1, 4),
                   .preference = (options.adblock ? 1u : 0u) | (options.port_forward ? 2u : 0u),
                   .mtu = std::nullopt,
                   .padding_enabled = true,
                   .padding_budget_percent = 8,
                   .minimum_mtu = minimum_mtu,
                   .transport_mode = transport_mode_of(options.transport)};
  if (catch_all) s.blocked_networks.push_back(net("2000::/3"));
  // These servers are set only when the tunnel takes all of IPv4, since a partial set of routes
  // may not lead to them.
  if (whole && !options.keep_dns) s.name_servers = {*IpAddr::parse("1.1.1.1"), *IpAddr::parse("8.8.8.8")};
  return s;
}

records::Allow route_plan(const TunnelSettings& settings, std::optional<std::string> interface_name,
                          std::vector<IpAddr> hosts) {
  std::vector<IpNetwork> inside = core::without_host_bits(settings.allowed_networks);
  // Blocked networks count as inside the tunnel. Otherwise 2000::/3 would turn up in the remainder
  // below and be let past the kill switch as a local network.
  for (const auto& n : settings.blocked_networks) inside.push_back(n.network());

  std::vector<IpNetwork> outside;
  for (const auto& whole : {net("0.0.0.0/0"), net("::/0")}) {
    auto left = subtract_networks(whole, inside);
    outside.insert(outside.end(), left.begin(), left.end());
  }
  auto local = intersect_networks(outside, allowance_ranges());
  for (const auto& n : settings.excluded_networks) local.push_back(n.network());

  records::Allow allow;
  allow.tunnel_interface = std::move(interface_name);
  allow.endpoints = {settings.server_address};
  allow.hosts = std::move(hosts);
  allow.local_networks = std::move(local);
  normalize_allow(allow);
  return allow;
}

}  // namespace qel::client
