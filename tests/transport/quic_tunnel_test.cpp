// The QUIC tunnel against the test node's QUIC face (ngtcp2 server with
// nghttp3's HTTP/3 server) over loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-core/control.hpp"
#include "qel-transport/quic/quic_tunnel.hpp"
#include "qel-transport/tls_trust.hpp"
#include "test_node/quic_face.hpp"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using testnode::QuicFace;
using testnode::QuicFaceOptions;
using testnode::QuicMisbehaviour;

// Runs the io_context until the task is done and no further: the tunnel's
// sockets and timers keep it busy for as long as the tunnel lives.
template <class T>
T run_until(asio::io_context& io, asio::awaitable<T> task) {
  std::unique_ptr<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) out = std::make_unique<T>(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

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
  return run_until(io, connect_quic(loopback(port), s, std::move(name)));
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
  return run_until(io, limited(limit, std::move(aw)));
}

TEST(QuicTunnel, ConnectsAndSendsTheExtendedConnect) {
  auto face = start_face();
  asio::io_context io;
  auto tunnel = connect(io, face->port(), pinned_settings());
  ASSERT_TRUE(tunnel) << error_text(tunnel);
  EXPECT_EQ((*tunnel)->transport(), TransportKind::Quic);
  EXPECT_EQ((*tunnel)->remote_address(), loopback(face->port()));

  // The request reaches nghttp3's server in the field order we send it.
  auto ch = run_until(io, (*tunnel)->take_tunnel_value());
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

  const auto rec = face->record();
  const std::vector<std::pair<std::string, std::string>> want{{":method", "CONNECT"},
                                                              {":scheme", "https"},
                                                              {":authority", "localhost"},
                                                              {":path", "/.well-known/qel/v1"},
                                                              {":protocol", "qel"}};
  EXPECT_EQ(rec.request_headers, want);
  EXPECT_EQ(rec.control, encoded(core::PING{42}));

  auto second = run_until(io, (*tunnel)->take_tunnel_value());
  EXPECT_TRUE(!second && is_transport_error(second.error(), TransportError::Kind::StreamClosed));
}

}  // namespace
}  // namespace qel::transport
