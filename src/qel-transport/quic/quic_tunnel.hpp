#pragma once
// The QUIC kind of a tunnel: the connection with its hopping socket, the
// CONNECT stream that its datagrams belong to, and the datagram allowance.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/quic/quic_connection.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

class QuicTunnel {
 public:
  static constexpr std::uint64_t kMinAllowance = 131072;
  static constexpr std::uint64_t kMaxAllowance = 2097152;

  QuicTunnel(std::shared_ptr<quic::QuicConnection> connection, std::uint64_t stream_id);
  // Dropping the last reference closes the connection (code 0).
  ~QuicTunnel();

  quic::QuicConnection& connection() const { return *connection_; }
  const std::shared_ptr<quic::QuicConnection>& connection_handle() const { return connection_; }
  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t datagram_allowance() const { return allowance_.load(std::memory_order_relaxed); }

  // Hop operations on the tunnel's socket.
  Result<bool> set_hop_ports(std::vector<core::PortRange> ranges);
  Result<std::optional<std::uint16_t>> hop_now();
  Result<bool> rebind_socket();

 private:
  friend Result<void> quic_send_datagram(QuicTunnel& t, ByteView payload);
  std::shared_ptr<quic::QuicConnection> connection_;
  std::uint64_t stream_id_;
  std::atomic<std::uint64_t> allowance_{kMinAllowance};
  std::atomic<std::uint32_t> sends_{0};
  Bytes prefix_;  // the quarter stream id, written once at creation
};

// The datagram's payload after the quarter-stream-id prefix of `stream_id`;
// nothing for a datagram of another stream or a cut prefix.
std::optional<ByteView> strip_datagram_context(std::uint64_t stream_id, ByteView datagram);
// Appends the quarter stream id as a varint of the length chosen from the
// stream id itself.
void append_datagram_prefix(std::uint64_t stream_id, Bytes& out);
// Length of the prefix chosen from the stream id: 1, 2, 4 or 8.
std::size_t datagram_prefix_len(std::uint64_t stream_id);
// Half the window within [131072, 2097152].
std::uint64_t allowance_for_window(std::uint64_t cwnd);

SocketAddr to_socket_addr(const udp_endpoint& ep);
udp_endpoint to_udp_endpoint(const SocketAddr& a);

// Opens the QUIC kind of tunnel: socket, handshake under the time-out, the
// "h3" check and the HTTP/3 CONNECT.
asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_quic(SocketAddr endpoint, const QuicSettings& settings,
                                                              std::string server_name);

}  // namespace qel::transport
