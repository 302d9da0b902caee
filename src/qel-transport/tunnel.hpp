#pragma once
// One open tunnel to a node: a datagram path for IP packets, a reliable
// control channel, a close with a code, a wait for the end, statistics and
// the channel binding. A tunnel is either the TLS kind (TLS over TCP behind
// an HTTP CONNECT) or the QUIC kind (HTTP/3 extended CONNECT); each
// operation looks at the kind and runs that kind's branch. Shared by
// reference counting (std::shared_ptr<Tunnel>) among its owner's tasks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/errors.hpp"

namespace qel::transport {

namespace asio = boost::asio;

// The carrier of a tunnel; the byte values are the wire and metric values.
enum class TransportKind : std::uint8_t { Quic = 0, TlsTcp = 1 };
// "quic", "tls_tcp"; the table goes on with 2 "split_http" and 3
// "native_udp", which no tunnel here reports.
std::string_view transport_kind_name(std::uint8_t kind);
inline std::string_view transport_kind_name(TransportKind kind) {
  return transport_kind_name(static_cast<std::uint8_t>(kind));
}

using ChannelBinding = std::array<std::uint8_t, 32>;

// Largest datagram payload the TLS kind carries.
inline constexpr std::size_t kTlsMaxDatagram = 1361;

struct PathStats {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  // TLS: bytes written, bytes read, datagrams written, datagrams read.
  // QUIC: the connection's datagram and byte counts.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint16_t mtu = 0;
  friend bool operator==(const PathStats&, const PathStats&) = default;
};

// The tunnel's control operations, taken out of the tunnel once. Each
// callable owns its state and runs one operation at a time; the two may run
// at the same time.
struct ControlChannel {
  // Sends one message.
  std::move_only_function<asio::awaitable<Result<void>>(const core::ControlMessage&)> send;
  // The next message with a body of at most `limit` bytes (the handshake
  // passes 1024, the main loop 16384); nothing when the control stream ended
  // quietly (the TLS kind always reports its end as an error).
  std::move_only_function<asio::awaitable<Result<std::optional<core::ControlMessage>>>(std::uint64_t limit)> recv;
};

class TlsTunnel;   // tls/tls_tunnel.hpp
class QuicTunnel;  // quic/, with the QUIC transport

class Tunnel {
 public:
  Tunnel(std::shared_ptr<TlsTunnel> tls, ControlChannel control);
  Tunnel(std::shared_ptr<QuicTunnel> quic, ControlChannel control);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  TransportKind transport() const;
  // The node's address: the QUIC connection's view of it (the node's own
  // port, also while hopping), or the TLS kind's TCP peer.
  SocketAddr remote_address() const;
  // Largest payload send_datagram accepts now; nothing when the path has no
  // datagrams. TLS: always kTlsMaxDatagram.
  std::optional<std::size_t> max_datagram_size() const;
  // Queues one datagram; never waits.
  Result<void> send_datagram(ByteView payload);
  // The next datagram from the node; after the end, the end's error.
  asio::awaitable<Result<Bytes>> recv_datagram();
  // Hands back a buffer recv_datagram returned, so that a later datagram
  // reuses it instead of a fresh allocation. Optional; never waits.
  void recycle_datagram(Bytes buffer);
  // The control channel, once; StreamClosed on every later call.
  asio::awaitable<Result<ControlChannel>> take_tunnel_value();
  // Closes with a code and a reason; never waits.
  void close(core::CloseCode code, std::string_view reason);
  // Completes when the tunnel has ended.
  asio::awaitable<void> closed();
  PathStats path_stats() const;
  Result<ChannelBinding> export_channel_binding() const;

  // The kind's own object (hop operations live on the QUIC kind); null for
  // the other kind.
  TlsTunnel* tls() const;
  QuicTunnel* quic() const;

 private:
  std::variant<std::shared_ptr<TlsTunnel>, std::shared_ptr<QuicTunnel>> kind_;
  std::mutex control_mu_;
  std::optional<ControlChannel> control_;
};

// The QUIC kind's side of each operation, defined with the QUIC transport
// (quic/). Until it is built, src/qel-transport/quic/quic_tunnel_ops.cpp
// holds placeholders.
SocketAddr quic_remote_address(const QuicTunnel& t);
std::optional<std::size_t> quic_max_datagram_size(const QuicTunnel& t);
Result<void> quic_send_datagram(QuicTunnel& t, ByteView payload);
asio::awaitable<Result<Bytes>> quic_recv_datagram(QuicTunnel& t);
void quic_recycle_datagram(QuicTunnel& t, Bytes buffer);
void quic_close(QuicTunnel& t, core::CloseCode code, std::string_view reason);
asio::awaitable<void> quic_closed(QuicTunnel& t);
PathStats quic_path_stats(const QuicTunnel& t);
Result<ChannelBinding> quic_export_channel_binding(const QuicTunnel& t);

}  // namespace qel::transport
