// Turning a checked configuration into the settings of one tunnel run.

#include <chrono>
#include <limits>

#include "qel-client/config/load.hpp"
#include "qel-core/prefix_set.hpp"

namespace qel::client {
namespace {

// Both millisecond settings pass through here, the idle time-out and the probe interval.
std::chrono::milliseconds from_millis(std::uint64_t ms) {
  // Larger values than the duration holds are kept as its maximum; the
  // transports refuse such a time-out anyway.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // The comparison comes before the cast because a value above the signed maximum would wrap to a
  // negative count: 2^64 - 1 would turn into -1 ms instead of the longest duration.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > max ? max : ms));
}

// Every value other than Bbr maps to Cubic, so a new CongestionControl enumerator silently gets
// Cubic until it has a case here.
transport::Congestion congestion_of(CongestionControl c) {
  return c == CongestionControl::Bbr ? transport::Congestion::Bbr : transport::Congestion::Cubic;
}

}  // namespace

// The fallible steps run in a fixed order, trust, transport mode, private key, and the first error
// is returned as it is. The settings object is put together only after all three succeeded, so a
// caller gets either complete settings or an error.
Result<TunnelSettings> client_settings_from_config(const ClientConfig& c, const SocketAddr& server_address) {
  std::string server_name = c.peer.server_name;
  auto trust = load_server_trust(c);
  if (!trust) return std::unexpected(std::move(trust.error()));

  // Only the ALPN, idle time-out and congestion control come from the configuration; the other
  // transport options keep their defaults.
  auto options = transport::TransportOptions::defaults();
  options.alpn = c.transport.alpn;
  options.idle_timeout = from_millis(c.transport.idle_timeout_ms);
  options.congestion = congestion_of(c.transport.congestion);

  auto mode = select_transport_mode(c.transport);
  if (!mode) return std::unexpected(std::move(mode.error()));

  auto identity = load_private_key(c);
  if (!identity) return std::unexpected(std::move(identity.error()));

  // Designated initialisers must follow the declaration order of TunnelSettings, so a field added
  // there belongs at the same place here. The addresses start empty and the preference at 0, since
  // neither is read from the configuration.
  return TunnelSettings{
      .server_name = std::move(server_name),
      .transport = std::move(options),
      .identity = std::move(*identity),
      .allowed_networks = core::without_host_bits(c.peer.allowed_ips),
      .addresses = {},
      .excluded_networks = core::without_host_bits(c.peer.excluded_ips),
      .blocked_networks = core::without_host_bits(c.peer.blocked_ips),
      .name_servers = c.interface.dns,
      .probe_interval = from_millis(c.health.probe_interval_ms),
      .server_address = server_address,
      .trust = std::move(*trust),
      .status = records::watch_channel(),
      .fail_threshold = c.health.fail_threshold,
      .recover_threshold = c.health.recover_threshold,
      .connections = c.transport.connections,
      .preference = 0,
      .mtu = c.interface.mtu.value(),
      .padding_enabled = c.transport.padding.enabled,
      .padding_budget_percent = c.transport.padding.budget_percent,
      .minimum_mtu = minimum_mtu(c),
      .transport_mode = *mode,
  };
}

}  // namespace qel::client
