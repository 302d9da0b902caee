// The HTTP/3 datagram tunnel's operations, and the QUIC connect.

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/protocol_constants.hpp"
#include "qel-transport/http3/h3_tunnel.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"

namespace qel::transport {

namespace {

// Prefers the recorded close reason; the generic "closed" error stands in when the connection has
// none.
TransportError end_error(const quic::QuicConnection& c) {
  auto info = c.close_info();
  return info ? http3::map_quic_error(*info) : TransportError::connection_lost("closed");
}

TransportError io_error(const std::error_code& ec) { return TransportError::io(ec.message()); }

}  // namespace

std::size_t datagram_prefix_len(std::uint64_t stream_id) {
  // The limits are four times what a varint of that length holds, because the value written is the
  // id divided by 4: ids below 256 give at most 63, which fits the 6 free bits of one byte.
  if (stream_id < 256) return 1;
  if (stream_id < 65536) return 2;
  if (stream_id < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

void append_datagram_prefix(std::uint64_t stream_id, Bytes& out) {
  const std::uint64_t q = stream_id / 4;
  const std::size_t len = datagram_prefix_len(stream_id);
  // Indexed by length: the top two bits of the first byte tell the reader how long the varint is.
  // Stream 400 has quarter id 100 and length 2, so the bytes are 0x40 0x64.
  static constexpr std::uint8_t kTag[] = {0, 0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (std::size_t i = 0; i < len; ++i) {
    auto byte = static_cast<std::uint8_t>(q >> (8 * (len - 1 - i)));
    if (i == 0) byte |= kTag[len];
    out.push_back(byte);
  }
}

// The result is a view into `datagram`, not a copy. A datagram that holds just the prefix gives an
// empty view, which differs from nothing.
std::optional<ByteView> strip_datagram_context(std::uint64_t stream_id, ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  const std::size_t len = varint_len_from_first(datagram[0]);
  if (datagram.size() < len) return std::nullopt;
  // The mask removes the length bits. At most 62 bits remain, so the multiplication by 4 below
  // cannot overflow.
  std::uint64_t v = datagram[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | datagram[i];
  if (v * 4 != stream_id) return std::nullopt;
  return datagram.subspan(len);
}

std::uint64_t allowance_for_window(std::uint64_t cwnd) {
  // A window of 200000 is raised to 131072, 1000000 gives 500000, and 10000000 is cut to 2097152.
  return std::clamp<std::uint64_t>(cwnd / 2, Http3DatagramTunnel::kMinAllowance, Http3DatagramTunnel::kMaxAllowance);
}

Http3DatagramTunnel::Http3DatagramTunnel(std::shared_ptr<quic::QuicConnection> connection, std::uint64_t stream_id,
                                         ControlChannel control)
    : Tunnel(std::move(control)), connection_(std::move(connection)), stream_id_(stream_id) {
  append_datagram_prefix(stream_id_, prefix_);
}

Http3DatagramTunnel::~Http3DatagramTunnel() {
  if (connection_) connection_->close(0, "");
}

Result<bool> Http3DatagramTunnel::set_hop_ports(std::vector<core::PortRange> ranges) {
  auto r = connection_->socket()->set_hop_ports(std::move(ranges));
  if (!r) return fail(io_error(r.error()));
  return *r;
}

Result<std::optional<std::uint16_t>> Http3DatagramTunnel::hop_now() {
  auto r = connection_->socket()->hop_now();
  if (!r) return fail(io_error(r.error()));
  return *r;
}

Result<bool> Http3DatagramTunnel::rebind_socket() {
  // Keeps the node port in use and changes only the local socket, unlike a hop.
  auto& socket = *connection_->socket();
  auto r = socket.rebind(socket.port());
  if (!r) return fail(io_error(r.error()));
  return true;
}

SocketAddr Http3DatagramTunnel::remote_address() const { return quic::to_socket_addr(connection_->remote()); }

std::optional<std::size_t> Http3DatagramTunnel::max_datagram_size() const {
  auto room = connection_->max_datagram_payload();
  if (!room) return std::nullopt;
  const std::size_t prefix = prefix_.size();
  // Zero when the prefix leaves no room, since the unsigned subtraction would wrap. Room for 1200
  // bytes with a 1-byte prefix leaves 1199.
  return *room > prefix ? *room - prefix : 0;
}

std::uint64_t Http3DatagramTunnel::refresh_allowance() {
  // Reads the connection's statistics on the first call and then on every 64th; the calls between
  // reuse the stored value. send_datagram() and send_room() share this counter.
  if (sends_.fetch_add(1, std::memory_order_relaxed) % 64 == 0)
    allowance_.store(allowance_for_window(connection_->stats().cwnd), std::memory_order_relaxed);
  return allowance_.load(std::memory_order_relaxed);
}

Result<void> Http3DatagramTunnel::send_datagram(ByteView payload) {
  auto& c = *connection_;
  // Checked before the new datagram is added, so the queue may pass the allowance by one datagram:
  // with both at 131072, another 1200 bytes are still accepted and the next send fails until the
  // queue drains.
  if (c.datagram_bytes_queued() > refresh_allowance()) return fail(TransportError::queue_full());
  // The prefix is at most 8 bytes; the connection copies both into one
  // reused buffer.
  switch (c.queue_datagram(prefix_, payload)) {
    case quic::QuicConnection::DatagramResult::Queued: return {};
    case quic::QuicConnection::DatagramResult::Unsupported: return fail(TransportError::datagram_unsupported());
    case quic::QuicConnection::DatagramResult::TooLarge: return fail(TransportError::datagram_too_large());
    // Leaves the switch for the error below, which carries the reason the connection ended.
    case quic::QuicConnection::DatagramResult::Closed: break;
  }
  return fail(end_error(c));
}

bool Http3DatagramTunnel::send_blocked() const {
  // Same comparison as send_datagram(), but against the last stored allowance, because this method
  // is const and does not refresh it.
  return connection_->datagram_bytes_queued() > allowance_.load(std::memory_order_relaxed);
}

asio::awaitable<void> Http3DatagramTunnel::send_room() {
  // The allowance is taken once, when the wait begins; later changes of the window do not alter a
  // wait in progress.
  auto wait = connection_->datagram_room(refresh_allowance());
  co_await std::move(wait);
}

bool Http3DatagramTunnel::strip_prefix(Bytes& d) {
  auto payload = strip_datagram_context(stream_id_, d);
  if (!payload) {
    // The buffer goes back to the connection, so `d` is moved from and must not be read after
    // false.
    connection_->recycle_datagram(std::move(d));
    return false;
  }
  // Cut the prefix off in place: the buffer goes on to the caller.
  d.erase(d.begin(), d.begin() + (payload->data() - d.data()));
  return true;
}

asio::awaitable<Result<Bytes>> Http3DatagramTunnel::recv_datagram() {
  auto& c = *connection_;
  for (;;) {
    auto d = co_await c.recv_datagram();
    // Datagrams that do not match the stream are skipped and the loop waits again; only the end of
    // the connection produces an error.
    if (!d) co_return fail(end_error(c));
    if (strip_prefix(*d)) co_return std::move(*d);
  }
}

std::optional<Bytes> Http3DatagramTunnel::try_recv_datagram() {
  // Discards datagrams that do not match until one does or nothing more is queued.
  while (auto d = connection_->try_recv_datagram())
    if (strip_prefix(*d)) return d;
  return std::nullopt;
}

void Http3DatagramTunnel::recycle_datagram(Bytes buffer) { connection_->recycle_datagram(std::move(buffer)); }

void Http3DatagramTunnel::close(core::CloseCode code, std::string_view reason) {
  connection_->close(code.wire(), reason);
}

asio::awaitable<void> Http3DatagramTunnel::closed() { return connection_->closed(); }

PathStats Http3DatagramTunnel::path_stats() const {
  const auto s = connection_->stats();
  PathStats p;
  p.rtt = s.rtt;
  p.cwnd = s.cwnd;
  p.congestion_events = s.counters.congestion_events;
  p.sent_packets = s.counters.sent_packets;
  p.lost_packets = s.counters.lost_packets;
  p.bytes_sent = s.counters.bytes_sent;
  p.bytes_received = s.counters.bytes_received;
  p.datagrams_sent = s.counters.datagrams_sent;
  p.datagrams_received = s.counters.datagrams_received;
  p.mtu = s.mtu;
  return p;
}

Result<ChannelBinding> Http3DatagramTunnel::export_channel_binding() const {
  // Both ends must export with the same label to get equal bytes; changing it on one side breaks
  // the binding.
  auto r = connection_->export_keying_material(core::protocol::kChannelBindingExporterLabel);
  if (!r) return fail(TransportError::config("keying material export failed"));
  return *r;
}

// `settings` is a reference held across suspension points, so the caller must keep it alive until
// the awaitable completes.
asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_quic(SocketAddr endpoint, const QuicSettings& settings,
                                                              std::string server_name) {
  auto ex = co_await asio::this_coro::executor;
  // The socket and the connection share this one strand, which is what keeps their work from
  // running concurrently.
  auto strand = core::strand_for(ex);
  const udp_endpoint server = quic::to_udp_endpoint(endpoint);
  // The wildcard address must be of the server's family; port 0 lets the system choose the local
  // port.
  const udp_endpoint bind(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                   : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  // HopSocket stores a reference to this clock, so a clock given in the settings must outlive the
  // socket.
  core::Clock& clock = settings.clock ? *settings.clock : core::system_clock();
  auto socket = HopSocket::create(strand, server, bind, make_udp_socket, settings.hop_schedule, clock);
  if (!socket) co_return fail(io_error(socket.error()));
  auto conn = quic::QuicConnection::start(strand, *socket, server, server_name, settings);
  if (!conn) co_return fail(TransportError::connect(conn.error().display()));
  auto handshake = (*conn)->handshake();
  auto done = co_await core::with_timeout(clock, settings.handshake_timeout, std::move(handshake));
  // Two layers: an empty outer result means the time ran out, while a value inside it is the text
  // of a handshake failure.
  if (!done) co_return fail(TransportError::connect("handshake timed out"));
  if (*done) co_return fail(TransportError::connect(**done));
  // A completed handshake does not prove that HTTP/3 was agreed, so this comes before any request
  // is opened.
  if ((*conn)->alpn() != "h3") {
    (*conn)->close(0x10c /* H3_VERSION_FALLBACK */, "");
    co_return fail(TransportError::connect("peer did not negotiate HTTP/3 h3 ALPN"));
  }
  auto opened = co_await http3::open_http3_tunnel(server_name, *conn, clock);
  if (!opened) co_return std::unexpected(opened.error());
  // From here the tunnel shares ownership of the connection, and its destructor closes it.
  co_return std::make_shared<Http3DatagramTunnel>(*conn, opened->stream_id, std::move(opened->control));
}

}  // namespace qel::transport
