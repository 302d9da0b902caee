#include "qel-transport/tunnel.hpp"

#include "qel-transport/tls/tls_tunnel.hpp"

namespace qel::transport {

std::string_view transport_kind_name(std::uint8_t kind) {
  static constexpr std::string_view kNames[] = {"quic", "tls_tcp", "split_http", "native_udp"};
  return kind < std::size(kNames) ? kNames[kind] : std::string_view("unknown");
}

Tunnel::Tunnel(std::shared_ptr<TlsTunnel> tls, ControlChannel control)
    : kind_(std::move(tls)), control_(std::move(control)) {}
Tunnel::Tunnel(std::shared_ptr<QuicTunnel> quic, ControlChannel control)
    : kind_(std::move(quic)), control_(std::move(control)) {}
Tunnel::~Tunnel() = default;

TransportKind Tunnel::transport() const { return kind_.index() == 0 ? TransportKind::TlsTcp : TransportKind::Quic; }

TlsTunnel* Tunnel::tls() const {
  const auto* p = std::get_if<0>(&kind_);
  return p ? p->get() : nullptr;
}
QuicTunnel* Tunnel::quic() const {
  const auto* p = std::get_if<1>(&kind_);
  return p ? p->get() : nullptr;
}

SocketAddr Tunnel::remote_address() const {
  if (auto* t = tls()) return t->node_address();
  return quic_remote_address(*quic());
}

std::optional<std::size_t> Tunnel::max_datagram_size() const {
  if (tls()) return kTlsMaxDatagram;
  return quic_max_datagram_size(*quic());
}

Result<void> Tunnel::send_datagram(ByteView payload) {
  if (auto* t = tls()) return t->send_datagram(payload);
  return quic_send_datagram(*quic(), payload);
}

asio::awaitable<Result<Bytes>> Tunnel::recv_datagram() {
  if (auto* t = tls()) return t->recv_datagram();
  return quic_recv_datagram(*quic());
}

void Tunnel::recycle_datagram(Bytes buffer) {
  if (auto* t = tls()) return t->recycle_datagram(std::move(buffer));
  quic_recycle_datagram(*quic(), std::move(buffer));
}

asio::awaitable<Result<ControlChannel>> Tunnel::take_tunnel_value() {
  std::optional<ControlChannel> taken;
  {
    std::lock_guard lock(control_mu_);
    taken.swap(control_);
  }
  if (!taken) co_return fail(TransportError::stream_closed());
  co_return std::move(*taken);
}

void Tunnel::close(core::CloseCode code, std::string_view reason) {
  if (auto* t = tls()) return t->close(code, reason);
  quic_close(*quic(), code, reason);
}

asio::awaitable<void> Tunnel::closed() {
  if (auto* t = tls()) return t->closed();
  return quic_closed(*quic());
}

PathStats Tunnel::path_stats() const {
  if (auto* t = tls()) return t->path_stats();
  return quic_path_stats(*quic());
}

Result<ChannelBinding> Tunnel::export_channel_binding() const {
  if (auto* t = tls()) return t->channel_binding();
  return quic_export_channel_binding(*quic());
}

}  // namespace qel::transport
