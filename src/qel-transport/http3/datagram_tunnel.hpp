#pragma once
// The HTTP/3 datagram tunnel: a QUIC connection with its hopping socket, the
// extended CONNECT stream its datagrams belong to (each carries the stream's
// quarter id as a prefix), and the send allowance that bounds what waits in
// the connection's datagram queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/quic/quic_connection.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

class Http3DatagramTunnel final : public Tunnel, public PortHopping {
 public:
  static constexpr std::uint64_t kMinAllowance = 131072;
  static constexpr std::uint64_t kMaxAllowance = 2097152;

  Http3DatagramTunnel(std::shared_ptr<quic::QuicConnection> connection, std::uint64_t stream_id,
                      ControlChannel control = {});
  // Dropping the last reference closes the connection (code 0).
  ~Http3DatagramTunnel() override;

  quic::QuicConnection& connection() const { return *connection_; }
  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t datagram_allowance() const { return allowance_.load(std::memory_order_relaxed); }

  TransportKind transport() const override { return TransportKind::Quic; }
  SocketAddr remote_address() const override;
  std::optional<std::size_t> max_datagram_size() const override;
  // QueueFull while the bytes waiting in the connection exceed the allowance.
  Result<void> send_datagram(ByteView payload) override;
  bool send_blocked() const override;
  asio::awaitable<void> send_room() override;
  asio::awaitable<Result<Bytes>> recv_datagram() override;
  std::optional<Bytes> try_recv_datagram() override;
  void recycle_datagram(Bytes buffer) override;
  void close(core::CloseCode code, std::string_view reason) override;
  asio::awaitable<void> closed() override;
  PathStats path_stats() const override;
  Result<ChannelBinding> export_channel_binding() const override;
  PortHopping* port_hopping() override { return this; }

  Result<bool> set_hop_ports(std::vector<core::PortRange> ranges) override;
  Result<std::optional<std::uint16_t>> hop_now() override;
  Result<bool> rebind_socket() override;

 private:
  std::uint64_t refresh_allowance();
  // Cuts this stream's prefix off `d`; false (and `d` recycled) when it
  // belongs to no stream of ours.
  bool strip_prefix(Bytes& d);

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

// Opens the QUIC kind of tunnel: socket, handshake under the time-out, the
// "h3" check and the HTTP/3 CONNECT.
asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_quic(SocketAddr endpoint, const QuicSettings& settings,
                                                              std::string server_name);

}  // namespace qel::transport
