#pragma once
// The run-time settings of one tunnel run, built from the configuration file
// or from a node's admission, and consumed by the bring-up and the session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel-records/status.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/options.hpp"

namespace qel::client {

// How the transports check the node's certificate: SystemRoots,
// Certificates (DER, file order) or Pinned (32 bytes). Kept with the
// transports' data so that they need nothing of the client.
using ServerTrust = transport::ServerTrust;
namespace trust = transport::trust;

// A copy shares the status publisher with the original and holds its own
// copy of the identity.
struct TunnelSettings {
  std::string server_name;
  transport::TransportOptions transport;
  core::Identity identity;
  // Networks routed through the tunnel, host bits cleared.
  std::vector<IpNetwork> allowed_networks;
  // The tunnel's own addresses.
  std::vector<IpNetwork> addresses;
  std::vector<IpNetwork> excluded_networks;
  std::vector<IpNetwork> blocked_networks;
  std::vector<IpAddr> name_servers;
  std::chrono::milliseconds probe_interval{3000};
  SocketAddr server_address;
  ServerTrust trust;
  // Shared with everyone holding a copy of these settings.
  records::StatusTx status;
  std::uint32_t fail_threshold = 3;
  std::uint32_t recover_threshold = 5;
  std::uint64_t connections = 1;
  // Body of the PREFS the session sends: bit 0 ad blocking, bit 1 port
  // forwarding.
  std::uint64_t preference = 0;
  std::optional<std::uint16_t> mtu;
  bool padding_enabled = true;
  std::uint8_t padding_budget_percent = 8;
  std::uint16_t minimum_mtu = 576;
  transport::TransportMode transport_mode = transport::TransportMode::Auto;
};

}  // namespace qel::client
