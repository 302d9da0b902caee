/*
 * Gives tunnels their shared parts: the kind's name, a send_room that completes at once, and the
 * one-time handover of the control channel.
 */
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

std::string_view transport_kind_name(std::uint8_t kind) {
  static constexpr std::string_view kNames[] = {"quic", "tls_tcp", "split_http", "native_udp"};
  return kind < std::size(kNames) ? kNames[kind] : std::string_view("unknown");
}

Tunnel::Tunnel(ControlChannel control) : control_(std::move(control)) {}
Tunnel::~Tunnel() = default;

asio::awaitable<void> Tunnel::send_room() { co_return; }

asio::awaitable<Result<ControlChannel>> Tunnel::take_tunnel_value() {
  std::optional<ControlChannel> taken;
  {
    // Swapping under the lock lets just one of several concurrent callers get the channel.
    std::lock_guard lock(control_mu_);
    taken.swap(control_);
  }
  if (!taken) co_return fail(TransportError::stream_closed());
  co_return std::move(*taken);
}

}  // namespace qel::transport
