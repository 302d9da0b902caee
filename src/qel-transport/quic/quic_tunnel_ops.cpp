// Placeholders for the QUIC kind's tunnel operations, so that everything
// links before the QUIC transport exists. No QuicTunnel can be made yet, so
// none of these runs. The QUIC transport replaces this file.

#include "qel-transport/tunnel.hpp"

namespace qel::transport {

SocketAddr quic_remote_address(const QuicTunnel&) { return {}; }
std::optional<std::size_t> quic_max_datagram_size(const QuicTunnel&) { return std::nullopt; }
Result<void> quic_send_datagram(QuicTunnel&, ByteView) { return fail(TransportError::datagram_unsupported()); }
asio::awaitable<Result<Bytes>> quic_recv_datagram(QuicTunnel&) {
  co_return fail(TransportError::connection_lost("connection closed"));
}
void quic_close(QuicTunnel&, core::CloseCode, std::string_view) {}
asio::awaitable<void> quic_closed(QuicTunnel&) { co_return; }
PathStats quic_path_stats(const QuicTunnel&) { return {}; }
Result<ChannelBinding> quic_export_channel_binding(const QuicTunnel&) {
  return fail(TransportError::config("keying material export failed"));
}

}  // namespace qel::transport
