// The QUIC tunnel against the test node's QUIC face (ngtcp2 server with
// nghttp3's HTTP/3 server) over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-core/control.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"
#include "qel-transport/tls_trust.hpp"
#include "lossy_udp_proxy.hpp"
#include "run_sync.hpp"
#include "test_node/quic_face.hpp"
#include "room_for.hpp"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using testnode::QuicFace;
using testnode::QuicFaceOptions;
using testnode::QuicMisbehaviour;

// The tunnel's sockets and timers keep the context busy for as long as the
// tunnel lives, so every run goes until its task is done and no further.
using test::run_sync;

const testnode::TestCertificates& certs() {
  static const auto c = *testnode::TestCertificates::generate();
  return c;
}

QuicSettings settings_for(ServerTrust trust, std::vector<std::string> alpn = {"h3"}) {
  QuicSettings s;
  auto config = TlsClientConfig::make(trust, {TlsVersion::Tls13});
  EXPECT_TRUE(config.has_value());
  (*config)->set_alpn(std::move(alpn));
  s.client_config = *config;
  s.handshake_timeout = std::chrono::milliseconds(3000);
  return s;
}

QuicSettings pinned_settings() { return settings_for(trust::Pinned{certs().leaf_spki_sha256()}); }

SocketAddr loopback(std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, 1), port, 0}; }

std::unique_ptr<QuicFace> start_face(QuicFaceOptions o = {}) {
  auto face = QuicFace::start(std::move(o), certs());
  EXPECT_TRUE(face.has_value()) << (face ? "" : face.error().display());
  return std::move(*face);
}

Result<std::shared_ptr<Tunnel>> connect(asio::io_context& io, std::uint16_t port, const QuicSettings& s,
                                        std::string name = "localhost") {
  return run_sync(io, connect_quic(loopback(port), s, std::move(name)));
}

std::string error_text(const Result<std::shared_ptr<Tunnel>>& r) { return r ? "" : r.error().display(); }

Bytes encoded(const core::ControlMessage& m) {
  Bytes b;
  core::encode_control(m, b);
  return b;
}

// Runs an awaitable with a limit, so that a broken path fails the test
// instead of hanging it.
// (The value travels by pointer: g++ 12 misreads an empty optional passed
// through co_spawn as uninitialised.)
template <class T>
asio::awaitable<std::unique_ptr<T>> limited(std::chrono::milliseconds limit, asio::awaitable<T> aw) {
  auto r = co_await core::with_timeout(core::system_clock(), limit, std::move(aw));
  if (!r) co_return nullptr;
  co_return std::make_unique<T>(std::move(*r));
}
template <class T>
std::unique_ptr<T> run_for(asio::io_context& io, std::chrono::milliseconds limit, asio::awaitable<T> aw) {
  return run_sync(io, limited(limit, std::move(aw)));
}

TEST(QuicTunnel, ConnectsAndSendsTheExtendedConnect) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  EXPECT_EQ((*tunnel)->transport(), TransportKind::Quic);
  EXPECT_EQ((*tunnel)->remote_address(), loopback(face->port()));

  // The request reaches nghttp3's server in the field order we send it.
  auto ch = run_sync(io, (*tunnel)->take_tunnel_value());
  ASSERT_TRUE(ch);
  auto sent = run_for(io, std::chrono::seconds(3), ch->send(core::PING{42}));
  ASSERT_TRUE(sent && *sent);
  face->send_control(encoded(core::PONG{42}));
  auto got = run_for(io, std::chrono::seconds(3), ch->recv(1024));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().display();
  ASSERT_TRUE(got->value());
  ASSERT_TRUE(std::holds_alternative<core::PONG>(*got->value()));
  EXPECT_EQ(std::get<core::PONG>(*got->value()).value, 42u);

  // The send completes once the bytes are queued; the node records them
  // when its own thread has read them.
  test::run_until(io, [&] { return !face->record().control.empty(); });
  const auto rec = face->record();
  const std::vector<std::pair<std::string, std::string>> want{{":method", "CONNECT"},
                                                              {":scheme", "https"},
                                                              {":authority", "localhost"},
                                                              {":path", "/.well-known/qel/v1"},
                                                              {":protocol", "qel"}};
  EXPECT_EQ(rec.request_headers, want);
  EXPECT_EQ(rec.control, encoded(core::PING{42}));

  auto second = run_sync(io, (*tunnel)->take_tunnel_value());
  EXPECT_TRUE(!second && is_transport_error(second.error(), TransportError::Kind::StreamClosed));
}

TEST(QuicTunnel, ConnectFailures) {
  struct Case {
    std::string name;
    QuicFaceOptions face;
    bool wrong_pin = false;
    std::chrono::milliseconds handshake_timeout{3000};
    std::string want;  // display text
  };
  QuicFaceOptions no_alpn;
  no_alpn.alpn = "";
  QuicFaceOptions old_alpn;
  old_alpn.alpn = "h3-29";
  QuicFaceOptions silent;
  silent.silent = true;
  const std::vector<Case> cases{
      {"no ALPN", no_alpn, false, std::chrono::milliseconds(3000), "connect failed: peer did not negotiate HTTP/3 h3 ALPN"},
      {"h3-29 only", old_alpn, false, std::chrono::milliseconds(3000),
       "connect failed: peer did not negotiate HTTP/3 h3 ALPN"},
      {"silent node", silent, false, std::chrono::milliseconds(300), "connect failed: handshake timed out"},
      {"wrong pin", {}, true, std::chrono::milliseconds(3000),
       "connect failed: the cryptographic handshake failed: Error in the certificate verification."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto face = start_face(c.face);
    asio::io_context io;
    auto pin = certs().leaf_spki_sha256();
    if (c.wrong_pin) pin[0] ^= 1;
    auto s = settings_for(trust::Pinned{pin});
    s.handshake_timeout = c.handshake_timeout;
    auto tunnel = connect(io, face->port(), s);
    ASSERT_FALSE(tunnel);
    EXPECT_TRUE(is_transport_error(tunnel.error(), TransportError::Kind::Connect));
    EXPECT_EQ(tunnel.error().display(), c.want);
    // No request went out when the handshake or the ALPN failed.
    EXPECT_TRUE(face->record().request_headers.empty());
  }
}

TEST(QuicTunnel, ConnectResponseIsReadByTheFirstReceive) {
  struct Case {
    int status;
    std::string want;
  };
  const std::vector<Case> cases{{403, "connect failed: HTTP/3 CONNECT rejected with 403 Forbidden"},
                                {204, "connect failed: HTTP/3 CONNECT rejected with 204 No Content"},
                                {599, "connect failed: HTTP/3 CONNECT rejected with 599 <unknown status code>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    QuicFaceOptions o;
    o.connect_status = c.status;
    auto face = start_face(o);
    asio::io_context io;
    auto tunnel = connect(io, face->port(), pinned_settings());
    ASSERT_TRUE(tunnel) << error_text(tunnel);
    auto ch = run_sync(io, (*tunnel)->take_tunnel_value());
    ASSERT_TRUE(ch);
    auto got = run_for(io, std::chrono::seconds(3), ch->recv(1024));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().display(), c.want);
  }
}

TEST(QuicTunnel, DatagramsEchoAndCarryTheStreamPrefix) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  auto& t = **tunnel;
  auto limit = t.max_datagram_size();
  ASSERT_TRUE(limit);
  EXPECT_GE(*limit, 1100u);
  const Bytes payload{0x10, 0x20, 0x30};
  ASSERT_TRUE(t.send_datagram(payload));
  auto back = run_for(io, std::chrono::seconds(3), t.recv_datagram());
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back) << back->error().display();
  EXPECT_EQ(**back, payload);
  EXPECT_EQ(face->record().datagrams, 1u);

  limit = t.max_datagram_size();
  const Bytes too_big(*limit + 1, 0xab);
  auto r = t.send_datagram(too_big);
  EXPECT_TRUE(!r && is_transport_error(r.error(), TransportError::Kind::DatagramTooLarge));
  const auto stats = t.path_stats();
  EXPECT_GE(stats.sent_packets, 3u);
  EXPECT_EQ(stats.datagrams_sent, 1u);
  EXPECT_EQ(stats.datagrams_received, 1u);
  EXPECT_GT(stats.cwnd, 0u);
  // A known departure: the window starts at the library's own size, as
  // ngtcp2 0.12 cannot be given BBR's 240000 bytes.
  EXPECT_LT(stats.cwnd, 240000u);
  EXPECT_GT(stats.rtt.count(), 0);
}

TEST(QuicTunnel, NodeWithoutDatagramsGivesUnsupported) {
  QuicFaceOptions o;
  o.datagrams = false;
  auto face = start_face(o);
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  EXPECT_FALSE((*tunnel)->max_datagram_size());
  auto r = (*tunnel)->send_datagram(Bytes{1});
  EXPECT_TRUE(!r && is_transport_error(r.error(), TransportError::Kind::DatagramUnsupported));
}

// Resident memory of this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Polls the node's record until `done` holds or 3 s have passed.
template <class F>
QuicFace::Record wait_record(const QuicFace& face, F done) {
  auto r = face.record();
  for (int i = 0; i < 300 && !done(r); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = face.record();
  }
  return r;
}

constexpr std::size_t kMemorySlack = 16 << 20;

TEST(QuicTunnel, NodeBreachesAndClosesEndThePendingReceive) {
  struct Case {
    std::string name;
    QuicMisbehaviour what;
    std::string want;
    std::optional<std::pair<bool, std::uint64_t>> client_close;
  };
  const std::vector<Case> cases{
      {"second control stream", QuicMisbehaviour::SecondControlStream, "connection lost: closed",
       std::make_pair(true, std::uint64_t{0x103})},
      {"server bidi stream", QuicMisbehaviour::ServerBidiStream, "connection lost: closed",
       std::make_pair(true, std::uint64_t{0x103})},
      {"application close", QuicMisbehaviour::ApplicationClose, "closed by peer: Superseded x", std::nullopt},
      {"stream reset", QuicMisbehaviour::ResetStream, "control stream closed", std::nullopt},
      // Frames over what we hold, announcing 2^40 bytes and sending on.
      {"response HEADERS of 2^40 bytes", QuicMisbehaviour::HugeResponseHeaders,
       "connect failed: HTTP/3 CONNECT response: connection lost: closed", std::make_pair(true, std::uint64_t{0x106})},
      {"SETTINGS of 2^40 bytes", QuicMisbehaviour::HugeSettings,
       "connect failed: HTTP/3 CONNECT response: connection lost: closed", std::make_pair(true, std::uint64_t{0x106})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicFaceOptions o;
    o.misbehaviour = c.what;
    auto face = start_face(o);
    const std::size_t before = resident_bytes();
    asio::io_context io;
    auto tunnel = connect(io, face->port(), pinned_settings());
    ASSERT_TRUE(tunnel) << error_text(tunnel);
    auto ch = run_sync(io, (*tunnel)->take_tunnel_value());
    ASSERT_TRUE(ch);
    auto got = run_for(io, std::chrono::seconds(3), ch->recv(1024));
    ASSERT_TRUE(got) << "the receive still waits";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().display(), c.want);
    if (c.client_close) {
      // The close reaches the node.
      const auto rec = wait_record(*face, [](const auto& r) { return r.client_close.has_value(); });
      EXPECT_EQ(rec.client_close, c.client_close);
    }
    // A flooding node got nowhere near its 64 MiB in, and we held none of it.
    EXPECT_LT(face->record().flooded, std::uint64_t{4} << 20);
    EXPECT_LT(resident_bytes(), before + kMemorySlack);
  }
}

TEST(QuicTunnel, CloseSendsTheCodeAndEndsTheTunnel) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  (*tunnel)->close(core::CloseCode::Shutdown, "bye");
  auto wait_closed = [](std::shared_ptr<Tunnel> t) -> asio::awaitable<bool> {
    co_await t->closed();
    co_return true;
  };
  auto ended = run_for(io, std::chrono::seconds(1), wait_closed(*tunnel));
  EXPECT_TRUE(ended);
  for (int i = 0; i < 100 && !face->record().client_close; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(face->record().client_close, std::make_pair(true, std::uint64_t{6}));
  auto r = (*tunnel)->send_datagram(Bytes{1});
  EXPECT_TRUE(!r && is_transport_error(r.error(), TransportError::Kind::ConnectionLost));
  auto binding = (*tunnel)->export_channel_binding();
  EXPECT_TRUE(binding);
}

TEST(QuicTunnel, HopMovesTheTrafficToAHopPort) {
  QuicFaceOptions o;
  o.hop_port_count = 2;
  auto face = start_face(o);
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  auto* q = (*tunnel)->port_hopping();
  ASSERT_NE(q, nullptr);
  const auto hops = face->hop_ports();
  const core::PortRange range{hops.front(), hops.back()};
  auto on = q->set_hop_ports({range});
  ASSERT_TRUE(on && *on);
  auto moved = q->hop_now();
  ASSERT_TRUE(moved && *moved);
  auto ch = run_sync(io, (*tunnel)->take_tunnel_value());
  ASSERT_TRUE(ch);
  ASSERT_TRUE(run_for(io, std::chrono::seconds(3), ch->send(core::PING{7})));
  face->send_control(encoded(core::PONG{7}));
  auto got = run_for(io, std::chrono::seconds(3), ch->recv(1024));
  ASSERT_TRUE(got && *got && got->value());
  const auto rec = face->record();
  EXPECT_TRUE(rec.local_ports.contains(**moved));
  EXPECT_GE(rec.client_ports.size(), 2u);
  EXPECT_EQ(rec.connections, 1u);
  // The tunnel still names the node's own port.
  EXPECT_EQ((*tunnel)->remote_address(), loopback(face->port()));
}

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

// Sends datagrams for a while, as the uplink would, and reads the echoes.
void pump_datagrams(asio::io_context& io, Tunnel& t, int rounds, int per_round, std::uint64_t& queue_full) {
  const Bytes payload(1000, 0x5a);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < per_round; ++i) {
      auto s = t.send_datagram(payload);
      if (!s && is_transport_error(s.error(), TransportError::Kind::QueueFull)) ++queue_full;
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

using testing::room_for;

// A hop the main loop asks for restarts the schedule: the old one must not
// move the path again while the new port is on trial, and the socket left
// behind retires 10 s after the move, not at the old schedule's next hop.
TEST(QuicTunnel, HopNowRestartsTheHopSchedule) {
  using namespace std::chrono_literals;
  QuicFaceOptions o;
  o.hop_port_count = 2;
  auto face = start_face(o);
  core::ManualClock clock;
  auto s = pinned_settings();
  s.clock = &clock;
  s.hop_schedule = HopSchedule{20000ms, 40000ms, true};
  asio::io_context io;
  auto tunnel = connect(io, face->port(), s);
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  const auto& socket = *dynamic_cast<Http3DatagramTunnel&>(**tunnel).connection().socket();
  auto* q = (*tunnel)->port_hopping();
  const auto hops = face->hop_ports();
  auto on = q->set_hop_ports({core::PortRange{hops.front(), hops.back()}});
  ASSERT_TRUE(on && *on);
  auto settle = [&] {
    io.restart();
    io.run_for(30ms);
  };
  auto settle_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) settle();
    return done();
  };
  settle();  // the task parks until its first hop, 20 s away
  clock.advance(18s);
  settle();
  ASSERT_EQ(socket.hop_counter(), 0u);

  auto moved = q->hop_now();
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(socket.hop_counter(), 1u);
  EXPECT_EQ(socket.retiring_count(), 1u);
  settle();
  clock.advance(3s);  // past the old schedule's hop, within the 4 s trial
  settle();
  EXPECT_EQ(socket.hop_counter(), 1u);
  clock.advance(7s);  // 10 s after the move
  EXPECT_TRUE(settle_until([&] { return socket.retiring_count() == 0; }));
  EXPECT_EQ(socket.hop_counter(), 1u);
  clock.advance(10s);  // a full delay after the move
  EXPECT_TRUE(settle_until([&] { return socket.hop_counter() == 2; }));
}

TEST(QuicTunnel, ASpentAllowanceRefusesSendsUntilTheRoomWaitEnds) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  auto& t = **tunnel;
  EXPECT_FALSE(t.send_blocked());
  // With the io_context idle nothing drains: queue until the allowance is spent.
  const Bytes payload(1000, 0x5a);
  int queued = 0;
  while (!t.send_blocked() && queued < 10000) {
    ASSERT_TRUE(t.send_datagram(payload));
    ++queued;
  }
  ASSERT_TRUE(t.send_blocked());
  // Each datagram carries a one-byte stream prefix as well.
  EXPECT_GT(queued * (payload.size() + 1), Http3DatagramTunnel::kMinAllowance);
  auto refused = t.send_datagram(payload);
  EXPECT_TRUE(!refused && is_transport_error(refused.error(), TransportError::Kind::QueueFull));

  // The wait ends once the connection wrote the queue down, not before.
  ASSERT_TRUE(run_for(io, std::chrono::seconds(5), room_for(t))) << "the room wait never ended";
  EXPECT_FALSE(t.send_blocked());
  EXPECT_TRUE(t.send_datagram(payload));

  // A closed tunnel ends the wait at once, with room or not.
  t.close(core::CloseCode{}, "");
  ASSERT_TRUE(run_for(io, std::chrono::seconds(1), room_for(t)));
}

TEST(QuicTunnel, LossOnThePathIsCounted) {
  auto face = start_face();
  test::LossyUdpProxy proxy(udp_endpoint(asio::ip::make_address("127.0.0.1"), face->port()));
  asio::io_context io;
  auto tunnel = connect(io, proxy.port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  std::uint64_t full = 0;
  pump_datagrams(io, **tunnel, 20, 20, full);
  const auto clean = (*tunnel)->path_stats();
  EXPECT_EQ(clean.lost_packets, 0u);

  proxy.set_drop(0.2, 0.0);
  // Until enough packets went out, whatever the machine's load: a busy
  // machine moves fewer of them in a second (one such run moved 11 a
  // second: with one packet in flight each loss waits for a probe, whose
  // time-out grows with every late round-trip sample).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    pump_datagrams(io, **tunnel, 50, 20, full);
  } while ((*tunnel)->path_stats().sent_packets < clean.sent_packets + 400 && std::chrono::steady_clock::now() < limit);
  proxy.set_drop(0.0, 0.0);
  pump_datagrams(io, **tunnel, 40, 1, full);
  const auto lossy = (*tunnel)->path_stats();
  // Enough packets for the share of losses to mean something. Not a speed
  // check: at 20 % loss on loopback the window sits at one or two packets
  // and each loss the peer's delayed acknowledgement does not reveal waits
  // for a probe, so a second of it moves only a few hundred packets.
  EXPECT_GT(lossy.sent_packets, clean.sent_packets + 300)
      << "refused as full: " << full << ", lost: " << lossy.lost_packets << ", cwnd: " << lossy.cwnd
      << ", forwarded and dropped by the proxy: " << proxy.forwarded() << ", " << proxy.dropped()
      << ", blocked: " << (*tunnel)->send_blocked();
  EXPECT_GT(lossy.lost_packets, (lossy.sent_packets - clean.sent_packets) / 10);
  EXPECT_LT(lossy.lost_packets, (lossy.sent_packets - clean.sent_packets) / 2);
  EXPECT_GT(lossy.congestion_events, 0u);
  EXPECT_GT(proxy.dropped(), 0u);
}

TEST(QuicTunnel, BlackholedPathTimesOutTheHandshake) {
  auto face = start_face();
  test::LossyUdpProxy proxy(udp_endpoint(asio::ip::make_address("127.0.0.1"), face->port()));
  proxy.set_blackhole(true);
  asio::io_context io;
  auto s = pinned_settings();
  s.handshake_timeout = std::chrono::milliseconds(200);
  auto tunnel = connect(io, proxy.port(), s);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().display(), "connect failed: handshake timed out");
  EXPECT_EQ(face->record().connections, 0u);
}

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

using RecvResult = Result<std::optional<core::ControlMessage>>;

struct Opened {
  std::unique_ptr<QuicFace> face;
  std::shared_ptr<Tunnel> tunnel;
  std::optional<ControlChannel> control;
};

RecvResult recv(asio::io_context& io, ControlChannel& ch, std::uint64_t limit = 16384);

// The response has been read once a first message came through.
void settle(asio::io_context& io, Opened& o) {
  o.face->send_control(encoded(core::PING{1}));
  auto r = recv(io, *o.control);
  EXPECT_TRUE(r && *r);
}

Opened open_tunnel(asio::io_context& io, QuicFaceOptions o = {}, QuicSettings s = pinned_settings()) {
  Opened out;
  out.face = start_face(std::move(o));
  auto t = connect(io, out.face->port(), s);
  EXPECT_TRUE(t) << error_text(t);
  if (!t) return out;
  out.tunnel = *t;
  auto ch = run_sync(io, out.tunnel->take_tunnel_value());
  if (ch) out.control.emplace(std::move(*ch));
  return out;
}

RecvResult recv(asio::io_context& io, ControlChannel& ch, std::uint64_t limit) {
  auto r = run_for(io, std::chrono::seconds(3), ch.recv(limit));
  if (!r) return std::unexpected(Error("receive did not finish"));
  return std::move(*r);
}

TEST(QuicControl, MessagesAcrossAndWithinDataFrames) {
  asio::io_context io;
  auto o = open_tunnel(io);
  ASSERT_TRUE(o.control);
  auto& ch = *o.control;

  // One message split over two DATA frames comes back whole.
  const Bytes ping = encoded(core::PING{0x1234567});
  o.face->send_control(Bytes(ping.begin(), ping.begin() + 2));
  o.face->send_control(Bytes(ping.begin() + 2, ping.end()));
  auto a = recv(io, ch);
  ASSERT_TRUE(a && *a) << (a ? "" : a.error().display());
  EXPECT_EQ(**a, core::ControlMessage(core::PING{0x1234567}));

  // Two messages in one DATA frame: two receives.
  Bytes two = encoded(core::PONG{1});
  const Bytes second = encoded(core::MTU{1400});
  two.insert(two.end(), second.begin(), second.end());
  o.face->send_control(two);
  auto b = recv(io, ch);
  auto c = recv(io, ch);
  ASSERT_TRUE(b && *b && c && *c);
  EXPECT_EQ(**b, core::ControlMessage(core::PONG{1}));
  EXPECT_EQ(**c, core::ControlMessage(core::MTU{1400}));

  // A 10,000-byte message in one DATA frame.
  o.face->send_control(encoded(core::PADDING{9997}));
  auto d = recv(io, ch);
  ASSERT_TRUE(d && *d) << (d ? "" : d.error().display());
  ASSERT_TRUE(std::holds_alternative<core::PADDING>(**d));
  EXPECT_EQ(std::get<core::PADDING>(**d).len, 9997u);

  // A body above the caller's limit is a frame error.
  o.face->send_control(encoded(core::PADDING{2000}));
  auto e = recv(io, ch, 1024);
  ASSERT_FALSE(e);
  EXPECT_TRUE(is_transport_error(e.error(), TransportError::Kind::Frame));
}

TEST(QuicControl, MoreThanTheStreamWindowPassesAsItIsRead) {
  asio::io_context io;
  auto o = open_tunnel(io);
  ASSERT_TRUE(o.control);
  // 200 messages of 16,000 bytes: more than twice what the stream's window
  // takes, so the credit must come back as the receiver reads.
  for (int i = 0; i < 200; ++i) o.face->send_control(encoded(core::PADDING{16000}));
  for (int i = 0; i < 200; ++i) {
    auto r = recv(io, *o.control);
    ASSERT_TRUE(r && *r) << "message " << i << ": " << (r ? "stream ended" : r.error().display());
    ASSERT_EQ(std::get<core::PADDING>(**r).len, 16000u);
  }
}

TEST(QuicControl, EndOfTheNodesStream) {
  {
    asio::io_context io;
    auto o = open_tunnel(io);
    ASSERT_TRUE(o.control);
    settle(io, o);
    o.face->end_stream();
    auto r = recv(io, *o.control);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r);
  }
  {
    asio::io_context io;
    auto o = open_tunnel(io);
    ASSERT_TRUE(o.control);
    settle(io, o);
    const Bytes ping = encoded(core::PING{77});
    o.face->send_control(Bytes(ping.begin(), ping.begin() + 2));
    o.face->end_stream();
    auto r = recv(io, *o.control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "control stream closed");
  }
  {
    // A clean end followed by the node's close: the close is the answer.
    asio::io_context io;
    auto o = open_tunnel(io);
    ASSERT_TRUE(o.control);
    settle(io, o);
    o.face->end_stream();
    o.face->close_connection(5, "busy");
    auto r = recv(io, *o.control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "closed by peer: ResourceLimit busy");
  }
}

TEST(QuicControl, ResponseTimesOutAfterFiveSecondsPerReceive) {
  core::ManualClock clock;
  auto s = pinned_settings();
  s.clock = &clock;
  QuicFaceOptions o;
  o.never_answer = true;
  asio::io_context io;
  auto opened = open_tunnel(io, o, s);
  ASSERT_TRUE(opened.control);
  auto& ch = *opened.control;

  // A receive given up after 3 s ...
  auto first = [&]() -> asio::awaitable<bool> {
    auto r = co_await core::with_timeout(clock, std::chrono::seconds(3), ch.recv(1024));
    co_return r.has_value();
  };
  std::unique_ptr<bool> gave_up;
  asio::co_spawn(io, first(), [&](std::exception_ptr, bool v) { gave_up = std::make_unique<bool>(v); });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  clock.advance(std::chrono::seconds(3));
  test::run_until(io, [&] { return gave_up != nullptr; });
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);

  // ... and the next one gets a fresh 5 s.
  std::unique_ptr<RecvResult> second;
  asio::co_spawn(io, ch.recv(1024), [&](std::exception_ptr, RecvResult r) {
    second = std::make_unique<RecvResult>(std::move(r));
  });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  clock.advance(std::chrono::seconds(4));
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second);
  clock.advance(std::chrono::seconds(1));
  test::run_until(io, [&] { return second != nullptr; });
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().display(), "connect failed: HTTP/3 CONNECT response timed out");
}

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

TEST(QuicTunnel, Ipv6NodeNamedByItsAddress) {
  QuicFaceOptions o;
  o.address = "::1";
  auto face = start_face(o);
  asio::io_context io;
  const SocketAddr node{*IpAddr::parse("::1"), face->port(), 0};
  auto tunnel = run_sync(io, connect_quic(node, pinned_settings(), "::1"));
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  EXPECT_EQ((*tunnel)->remote_address(), node);
  // The literal is bracketed in the request, or the URI would not parse.
  test::run_until(io, [&] { return face->record().request_headers.size() >= 5; });
  const auto headers = face->record().request_headers;
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{":authority", "[::1]"}));
  // No hopping towards IPv6 nodes.
  auto on = (*tunnel)->port_hopping()->set_hop_ports({{1000, 1001}});
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
}

}  // namespace
}  // namespace qel::transport

namespace qel::transport {
namespace {

TEST(QuicTunnel, StrayDatagramsOnTheClientSocketLeaveTheTunnelUp) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  const auto ports = face->record().client_ports;
  ASSERT_EQ(ports.size(), 1u);
  const udp_endpoint client(asio::ip::make_address("127.0.0.1"), *ports.begin());
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);

  // Another socket on loopback sends what a forger on the path could.
  asio::io_context stray_io;
  asio::ip::udp::socket stray(stray_io, udp_endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Bytes short_unknown{0x40};
  short_unknown.resize(60, 0x77);
  const std::vector<Bytes> strays = {
      Bytes{}, Bytes(1200, 0), Bytes{0xc0, 0, 0, 0, 1, 17, 0x77}, short_unknown, Bytes(1200, 0xff),
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : strays) stray.send_to(asio::buffer(s), client);
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
  }

  // Control and datagrams still go both ways.
  auto ch = run_sync(io, (*tunnel)->take_tunnel_value());
  ASSERT_TRUE(ch);
  auto sent = run_for(io, std::chrono::seconds(3), ch->send(core::PING{9}));
  ASSERT_TRUE(sent && *sent);
  face->send_control(encoded(core::PONG{9}));
  auto got = run_for(io, std::chrono::seconds(3), ch->recv(1024));
  ASSERT_TRUE(got && *got && got->value()) << (got && !*got ? got->error().display() : "no answer");
  EXPECT_EQ(std::get<core::PONG>(*got->value()).value, 9u);
  const Bytes payload{0x42, 1, 2, 3};
  ASSERT_TRUE((*tunnel)->send_datagram(payload));
  auto echoed = run_for(io, std::chrono::seconds(3), (*tunnel)->recv_datagram());
  ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->error().display() : "no echo");
  EXPECT_EQ(**echoed, payload);
  EXPECT_EQ(face->record().connections, 1u);
  // They reached the connection and were dropped there, said at debug.
  std::set<std::string> reasons;
  for (const auto& e : capture.events())
    if (e.level == observe::Level::Debug && e.message == "stray packet dropped") reasons.insert(e.field("reason").value_or(""));
  EXPECT_EQ(reasons, (std::set<std::string>{"unknown connection id", "unreadable header"}));
}

TEST(QuicControl, UnreadDataWaitsInTheNodesFlowControl) {
  // The frame heads are credited back at once; our window for the node's
  // side of the stream bounds the DATA payload bytes we keep, and what they
  // cost us, however the node cuts them into frames.
  constexpr std::uint64_t kWindow = 1250000;
  struct Case {
    const char* name;
    QuicMisbehaviour how;
    std::uint64_t most;  // stream bytes the node gets to send
  } cases[] = {
      {"one DATA frame of 2^40 bytes", QuicMisbehaviour::HugeData, kWindow + 5 + 9},
      {"DATA frames of one byte", QuicMisbehaviour::TinyData, 3 * kWindow + 5 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicFaceOptions o;
    o.misbehaviour = c.how;
    auto face = start_face(o);
    const std::size_t before = resident_bytes();
    asio::io_context io;
    auto tunnel = connect(io, face->port(), pinned_settings());
    ASSERT_TRUE(tunnel) << error_text(tunnel);
    // The connection runs until the node is held back; nobody reads the
    // control stream.
    std::uint64_t flooded = 0;
    for (int i = 0; i < 40; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(250));
      const auto now = face->record().flooded;
      if (now > 0 && now == flooded) break;
      flooded = now;
    }
    EXPECT_GE(flooded, kWindow) << "the node was held back before the window was spent";
    EXPECT_LE(flooded, c.most);
    EXPECT_LT(resident_bytes(), before + kMemorySlack);
    EXPECT_FALSE(face->record().client_close);
  }
}

}  // namespace
}  // namespace qel::transport
