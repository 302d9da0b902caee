#pragma once
// Which destinations a tunnel carries and which stay on the local network:
// the tunnel settings made from a node's grant and the user's options, and
// the kill switch's allowance while that tunnel is up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-client/config/tunnel_settings.hpp"
#include "qel-records/killswitch_state.hpp"
#include "qel-records/options.hpp"

namespace qel::client {

// The node as the run knows it: TLS server name and key pin.
struct TunnelTarget {
  std::string server_name;
  std::array<std::uint8_t, 32> pin{};
};

// A run's connection options.
struct ConnectionOptions {
  records::SplitMode split = records::SplitMode::Full;
  std::vector<IpNetwork> networks;  // include or exclude list
  std::vector<IpNetwork> local_networks;
  std::uint32_t connections = 3;
  bool bypass_local = false;
  bool keep_dns = false;
  bool allow_ipv6 = false;
  bool adblock = false;
  bool port_forward = false;
  records::Transport transport = records::Transport::Auto;
};

// As the service makes them from a connect request: a full tunnel carries
// no split networks, three connections.
ConnectionOptions connection_options_from(const records::Options& options);

// The one mapping of the user's transport choice onto the transports' mode.
transport::TransportMode transport_mode_of(records::Transport transport);

// What the tunnel carries of a node's granted routes: with an include list,
// the wanted networks that lie inside a granted route; else every granted
// route. Host bits cleared.
std::vector<IpNetwork> tunnel_routes(const std::vector<IpNetwork>& granted, const ConnectionOptions& options);

inline constexpr std::uint16_t kMinimumMtuV4 = 576;
inline constexpr std::uint16_t kMinimumMtuV6 = 1280;

TunnelSettings tunnel_config_from_admission(const TunnelTarget& target, const SocketAddr& server,
                                            const core::Identity& identity,
                                            const transport::TransportOptions& transport,
                                            const ConnectionOptions& options, const EnrollmentCache& enrollment,
                                            records::StatusTx status);

// What the kill switch lets past while the tunnel is up: the tunnel
// interface, the node, the hosts, and every allowed range the tunnel does
// not carry. Normalized.
records::Allow route_plan(const TunnelSettings& settings, std::optional<std::string> interface_name,
                          std::vector<IpAddr> hosts);

}  // namespace qel::client
