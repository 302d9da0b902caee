#pragma once
// One open tunnel to a node: a datagram path for IP packets, a reliable
// control channel, a close with a code, a wait for the end, statistics and
// the channel binding. Shared by reference counting (std::shared_ptr<Tunnel>)
// among its owner's tasks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Optional capability of a tunnel whose path can move between local
// sockets and node ports (port hopping, rebinding).
class PortHopping {
 public:
  virtual ~PortHopping() = default;
  // Whether hopping is on now; an empty list turns it off.
  virtual Result<bool> set_hop_ports(std::vector<core::PortRange> ranges) = 0;
  // The new node port, or nothing when nothing moved.
  virtual Result<std::optional<std::uint16_t>> hop_now() = 0;
  // Moves the path to a fresh local socket.
  virtual Result<bool> rebind_socket() = 0;
};

// Each transport implements this in its own folder (tls/, http3/) and is
// opened through connect_any (any.hpp).
class Tunnel {
 public:
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  virtual ~Tunnel();

  virtual TransportKind transport() const = 0;
  // The node's address: the QUIC connection's view of it (the node's own
  // port, also while hopping), or the TLS kind's TCP peer.
  virtual SocketAddr remote_address() const = 0;
  // Largest payload send_datagram accepts now; nothing when the path has no
  // datagrams. TLS: always kTlsMaxDatagram.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  // Queues one datagram; never waits.
  virtual Result<void> send_datagram(ByteView payload) = 0;
  // Whether send_datagram would refuse with QueueFull now.
  virtual bool send_blocked() const { return false; }
  // Completes when send_datagram has room again: at once when it has room
  // now, or when the tunnel ended.
  virtual asio::awaitable<void> send_room();
  // The next datagram from the node; after the end, the end's error.
  virtual asio::awaitable<Result<Bytes>> recv_datagram() = 0;
  // A datagram that is already here, or nothing; never waits. A reader
  // takes a burst this way after one recv_datagram, and learns of the end
  // from its next recv_datagram.
  virtual std::optional<Bytes> try_recv_datagram() { return std::nullopt; }
  // Hands back a buffer recv_datagram returned, so that a later datagram
  // reuses it instead of a fresh allocation. Optional; never waits.
  virtual void recycle_datagram(Bytes buffer) = 0;
  // The control channel, once; StreamClosed on every later call.
  asio::awaitable<Result<ControlChannel>> take_tunnel_value();
  // Closes with a code and a reason; never waits.
  virtual void close(core::CloseCode code, std::string_view reason) = 0;
  // Completes when the tunnel has ended.
  virtual asio::awaitable<void> closed() = 0;
  virtual PathStats path_stats() const = 0;
  virtual Result<ChannelBinding> export_channel_binding() const = 0;

  // Port hopping when the transport can move its path, else null.
  virtual PortHopping* port_hopping() { return nullptr; }

 protected:
  explicit Tunnel(ControlChannel control);

 private:
  std::mutex control_mu_;
  std::optional<ControlChannel> control_;
};

}  // namespace qel::transport
