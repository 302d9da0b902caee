// TLS-over-TCP connects against the test node on loopback: both CONNECT
// forms, the three kinds of trust, version and ALPN checks, the node's
// CONNECT answers and its misbehaviour, and the first traffic through the
// tunnel.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_test_support.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/base64.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/tls/tls_connect.hpp"
#include "qel-transport/tls/tls_tunnel.hpp"
#include "test_node/test_node.hpp"
#include "room_for.hpp"

namespace qel::transport {
namespace {

using core::testing::run_sync;
using core::testing::run_until;
using namespace std::chrono_literals;

// Generation failure throws instead of asserting, because ASSERT macros only work in functions
// that return void; gtest reports the exception as a failure of the running test. The set is const
// and shared, so several faces can serve it.
std::shared_ptr<const testnode::TestCertificates> make_certs(testnode::CertificateOptions options = {}) {
  auto c = testnode::TestCertificates::generate(options);
  if (!c) throw std::runtime_error(c.error().display());
  return std::make_shared<const testnode::TestCertificates>(std::move(*c));
}

// The function-local static generates the set on the first call and hands out the same one from
// then on, so tests that don't care about certificates pay for generation once per process.
const std::shared_ptr<const testnode::TestCertificates>& default_certs() {
  static auto certs = make_certs();
  return certs;
}

// A test calls start_node first, since pin() and endpoint() read the running node, and then
// connect or connect_and_advance. The client side makes progress only while a helper such as
// run_sync or run_until drives `io`; between those calls its queues and timers stand still, and
// some tests rely on that.
class TlsConnectTest : public ::testing::Test {
 protected:
  // Both arguments are taken by value, so filling in the default certificates changes only this
  // node's face. A caller that sets certificates itself keeps them.
  void start_node(testnode::ConnectionScript script = {}, testnode::TlsFace face = {}) {
    testnode::Config config;
    if (!face.certificates) face.certificates = default_certs();
    config.tls = std::move(face);
    config.scripts = {std::move(script)};
    auto started = testnode::TestNode::start(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    node = std::move(*started);
  }
  // Derived from the certificate the node is serving, so it matches whichever set start_node was
  // given.
  ServerTrust pin() const { return trust::Pinned{node->certificates().leaf_spki_sha256()}; }
  SocketAddr endpoint() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), node->port()}; }

  // With no trust given, the node's own pin is used. A connector that can't be made comes back as
  // the same kind of Result as a failed connect, so tests check both alike. Only the connector's
  // TLS settings are used: connect_tls is called directly, with no other transport in play.
  Result<std::shared_ptr<Tunnel>> connect(std::optional<ServerTrust> trust = std::nullopt,
                                          std::string server_name = "localhost", core::Clock* with_clock = nullptr) {
    TransportOptions options;
    auto connector = Connector::make(trust ? *trust : pin(), options, TransportMode::Tcp,
                                     with_clock ? *with_clock : core::system_clock());
    if (!connector) return std::unexpected(connector.error());
    // Kept in the fixture because the connector is a local and is gone when this method returns.
    settings = connector->tls;
    return run_sync(io, connect_tls(endpoint(), settings, server_name));
  }

  // A connect whose clock the test moves once the node has seen `ready`.
  Result<std::shared_ptr<Tunnel>> connect_and_advance(const std::function<bool(const testnode::ConnectionRecord&)>& ready,
                                                      core::Clock::Duration step) {
    // Time limits measured on this clock can't run out through a slow machine; they pass only
    // through the advance() below.
    core::ManualClock clock;
    auto connector = Connector::make(pin(), TransportOptions{}, TransportMode::Tcp, clock);
    EXPECT_TRUE(connector.has_value());
    settings = connector->tls;
    // Empty means the connect is still running, which differs from a finished connect that holds
    // an error.
    std::optional<Result<std::shared_ptr<Tunnel>>> out;
    auto run = [&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await connect_tls(endpoint(), settings, "localhost"));
    };
    // Spawned rather than run with run_sync, so that the test can act while the connect is still
    // in flight. The coroutine uses `run`'s captures and `out` by reference, so both have to last
    // until it ends.
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    // Also stops when the connect finishes early, so that an unexpected result is returned at once
    // instead of waiting for a `ready` that may not come. The connection record is empty until the
    // node has one.
    bool seen = run_until(io, [&] {
      auto c = node->recorder().connection(0);
      return out.has_value() || (c && ready(*c));
    });
    EXPECT_TRUE(seen);
    if (!out) {
      // Let the exchange park on its deadline first.
      for (int i = 0; i < 20; ++i) core::testing::run_ready(io);
      // The order matters: a deadline set after this step would count from the moved time and
      // never pass, as nothing moves the clock again.
      clock.advance(step);
    }
    EXPECT_TRUE(run_until(io, [&] { return out.has_value(); }));
    return out ? std::move(*out) : Result<std::shared_ptr<Tunnel>>(qel::fail("no result"));
  }

  // Uses EXPECT because the function returns a value, which rules out ASSERT.
  ControlChannel take_control(Tunnel& t) {
    auto c = run_sync(io, t.take_tunnel_value());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  boost::asio::io_context io;
  std::unique_ptr<testnode::TestNode> node;
  TlsSettings settings;
};

// Gives both outcomes a text, so a tunnel that opens against expectation shows up as "connected"
// in a comparison with an error message.
std::string connect_text(const Result<std::shared_ptr<Tunnel>>& r) { return r ? "connected" : r.error().display(); }

TEST_F(TlsConnectTest, Http2ClassicConnectWithItsSettingsAndTraffic) {
  start_node();
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  // The node fills its record on its own side, so the test waits for the CONNECT to appear there
  // before it copies the record.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.connect.has_value(); }));
  auto rec = *node->recorder().connection(0);
  EXPECT_EQ(rec.alpn, "h2");
  EXPECT_EQ(rec.tls_version, "TLS1.3");
  EXPECT_EQ(rec.sni, "localhost");
  // Refers into the copy `rec`, not into the recorder, so later traffic can't change what is
  // checked here.
  const auto& req = *rec.connect;
  std::string authority = fmt::format("localhost:{}", node->port());
  EXPECT_EQ(req.form, testnode::ConnectForm::Http2);
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.authority, authority);
  EXPECT_EQ(req.host, authority);
  // A classic CONNECT carries neither scheme nor path, and a :protocol field would make it an
  // extended CONNECT.
  EXPECT_FALSE(req.scheme || req.path || req.protocol);
  // END_STREAM on the request would close our sending half before any tunnel bytes.
  EXPECT_FALSE(req.end_stream);
  EXPECT_TRUE(req.violations.empty()) << req.violations.front();
  std::vector<std::string> names;
  for (const auto& f : req.fields) names.push_back(f.name);
  // Compares the whole list, so an extra field or another order fails as well.
  EXPECT_EQ(names, (std::vector<std::string>{":method", ":authority", "host"}));

  ASSERT_FALSE(rec.h2_settings.empty());
  using Entries = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  // Pairs of HTTP/2 setting identifier and value: push off, a stream window of 2 MiB (2097152),
  // frames of at most 16384 bytes and a header list limit of 16384.
  EXPECT_EQ(rec.h2_settings.front().entries, (Entries{{2, 0}, {4, 2097152}, {5, 16384}, {6, 16384}}));
  ASSERT_FALSE(rec.h2_window_updates.empty());
  // Stream 0 is the connection itself. Its window starts at 65535 by the HTTP/2 standard, so the
  // increment brings it to 65535 + 5177345 = 5242880, which is 5 MiB.
  EXPECT_EQ(rec.h2_window_updates.front(), (testnode::Http2WindowUpdate{0, 5177345}));

  // The binding is the one the node exported.
  auto binding = (*tunnel)->export_channel_binding();
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(*binding, rec.channel_binding);

  // Control: our HELLO gets the node's.
  auto control = take_control(**tunnel);
  auto sent = run_sync(io, control.send(core::HELLO{{1}, 1361, core::kFeaturesBase}));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  auto hello = run_sync(io, control.recv(core::kHandshakeBodyLimit));
  ASSERT_TRUE(hello.has_value()) << hello.error().display();
  // recv gives a Result around an optional: the check above rules out an error, this one an absent
  // message. Both must pass before the variant is read.
  ASSERT_TRUE(hello->has_value());
  EXPECT_TRUE(std::holds_alternative<core::HELLO>(**hello));

  // A datagram that is no data frame comes back unchanged.
  Bytes payload{0x42, 1, 2, 3, 4};
  ASSERT_TRUE((*tunnel)->send_datagram(payload).has_value());
  auto echoed = run_sync(io, (*tunnel)->recv_datagram());
  ASSERT_TRUE(echoed.has_value()) << echoed.error().display();
  EXPECT_EQ(*echoed, payload);

  (*tunnel)->close(core::CloseCode::Normal, "done");
  // Driving the io_context until the tunnel is closed also gives the writer its turn, so the close
  // frame can reach the node before the test waits for it there.
  run_sync(io, (*tunnel)->closed());
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.close_frame.has_value(); }));
  auto close = *node->recorder().connection(0)->close_frame;
  EXPECT_EQ(close.code, core::CloseCode::Normal);
  EXPECT_EQ(close.reason, "done");
}

using testing::room_for;

// Fills the queue while the writer can't run, then lets the io_context go and checks that room_for
// returns, first because the writer drained the queue and then because the tunnel was closed.
TEST_F(TlsConnectTest, AFullDatagramQueueRefusesSendsUntilTheRoomWaitEnds) {
  start_node();
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  auto& t = **tunnel;
  EXPECT_FALSE(t.send_blocked());
  // With the io_context idle the writer takes nothing: queue until blocked.
  const Bytes payload(1000, 0x5a);
  std::size_t queued = 0;
  // The bound of 10000 ends the loop with a failed assertion below if the queue never reports
  // itself blocked.
  while (!t.send_blocked() && queued < 10000) {
    ASSERT_TRUE(t.send_datagram(payload).has_value());
    ++queued;
  }
  ASSERT_TRUE(t.send_blocked());
  // The queue blocks exactly at its capacity: the send that fills the last place is still
  // accepted, and the next one is refused.
  EXPECT_EQ(queued, kDatagramOutCapacity);
  auto refused = t.send_datagram(payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(transport_error(refused.error())->kind, TransportError::Kind::QueueFull);

  // The wait ends once the writer wrote the queue down to the node.
  ASSERT_TRUE(run_sync(io, room_for(t))) << "the room wait never ended";
  EXPECT_FALSE(t.send_blocked());
  EXPECT_TRUE(t.send_datagram(payload).has_value());
  // Everything queued reached the node: nothing was dropped on the way.
  auto drained = [&] { return t.path_stats().datagrams_sent == queued + 1; };
  EXPECT_TRUE(core::testing::run_until(io, drained)) << t.path_stats().datagrams_sent;

  // Blocked again, a close leaves nothing to wait for (the writer left out
  // is covered without a node).
  while (!t.send_blocked()) ASSERT_TRUE(t.send_datagram(payload).has_value());
  t.close(core::CloseCode::Normal, "");
  // The queue was full a line earlier and the io_context hasn't run since, so it is the close, not
  // the writer, that lifts the block.
  EXPECT_FALSE(t.send_blocked());
  ASSERT_TRUE(run_sync(io, room_for(t)));
}

// The node offers only http/1.1, which moves the client to the HTTP/1.1 form of CONNECT; the same
// control and datagram exchange then has to work over it.
TEST_F(TlsConnectTest, Http1ConnectWithCaTrust) {
  testnode::TlsFace face;
  face.alpn = {"http/1.1"};
  start_node({}, face);
  auto tunnel = connect(trust::Certificates{{node->certificates().ca_der()}});
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.connect.has_value(); }));
  auto rec = *node->recorder().connection(0);
  EXPECT_EQ(rec.alpn, "http/1.1");
  std::string authority = fmt::format("localhost:{}", node->port());
  // Compared byte for byte, so an added header, a different order or a missing blank line fails.
  EXPECT_EQ(rec.connect->raw_head, fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority));

  auto control = take_control(**tunnel);
  ASSERT_TRUE(run_sync(io, control.send(core::HELLO{{1}, 1361, core::kFeaturesBase})).has_value());
  auto hello = run_sync(io, control.recv(core::kHandshakeBodyLimit));
  ASSERT_TRUE(hello && *hello);
  Bytes payload{0x42, 9};
  ASSERT_TRUE((*tunnel)->send_datagram(payload).has_value());
  auto echoed = run_sync(io, (*tunnel)->recv_datagram());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, payload);
}

// Runs the node with different certificates and the client with different trust. A pin looks only
// at the key, so an expired certificate or one for another name still connects; with CA trust the
// dates, the name and the issuer all count.
TEST_F(TlsConnectTest, CertificateTrust) {
  auto expired = make_certs({.expired = true});
  // The address list is emptied along with the changed name, so nothing in the certificate matches
  // the host the client asks for.
  auto other_name = make_certs({.dns_names = {"elsewhere.example"}, .ip_addresses = {}});
  // Made with the same options as the default set but generated separately, so only its keys, and
  // with them its CA, differ.
  auto stranger = make_certs();
  struct Case {
    const char* what;
    std::shared_ptr<const testnode::TestCertificates> node_certs;
    std::function<ServerTrust(const testnode::TestCertificates&)> trust;
    std::string server_name;
    bool ok;
  };
  // These take the certificates of the case's own node, so the trust in each row is derived from
  // what that node serves.
  auto pin_of = [](const testnode::TestCertificates& c) -> ServerTrust { return trust::Pinned{c.leaf_spki_sha256()}; };
  auto ca_of = [](const testnode::TestCertificates& c) -> ServerTrust { return trust::Certificates{{c.ca_der()}}; };
  std::vector<Case> cases = {
      {"pin", default_certs(), pin_of, "localhost", true},
      {"pin, expired certificate", expired, pin_of, "localhost", true},
      {"pin, certificate for another name", other_name, pin_of, "localhost", true},
      {"pin, one bit different", default_certs(),
       [](const testnode::TestCertificates& c) -> ServerTrust {
         auto p = c.leaf_spki_sha256();
         // Changes the lowest bit of the last of the 32 hash bytes, which a comparison that
         // stopped early would miss.
         p[31] ^= 1;
         return trust::Pinned{p};
       },
       "localhost", false},
      {"CA", default_certs(), ca_of, "localhost", true},
      {"CA, IP address name", default_certs(), ca_of, "127.0.0.1", true},
      {"CA, expired certificate", expired, ca_of, "localhost", false},
      {"CA, another name", other_name, ca_of, "localhost", false},
      {"CA of someone else", default_certs(),
       [&](const testnode::TestCertificates&) -> ServerTrust { return trust::Certificates{{stranger->ca_der()}}; },
       "localhost", false},
      {"system roots", default_certs(), [](const testnode::TestCertificates&) -> ServerTrust { return trust::SystemRoots{}; },
       "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testnode::TlsFace face;
    face.certificates = c.node_certs;
    start_node({}, face);
    auto tunnel = connect(c.trust(*c.node_certs), c.server_name);
    EXPECT_EQ(tunnel.has_value(), c.ok) << connect_text(tunnel);
    if (!tunnel) {
      // Whatever the reason for the refusal, the caller sees it as a failed connect.
      EXPECT_EQ(transport_error(tunnel.error())->kind, TransportError::Kind::Connect);
    }
    // Ends this round's node, so the next case begins with a new node and an empty recorder.
    node.reset();
  }
}

TEST_F(TlsConnectTest, WrongPinIsOneCertificateErrorWithTheReasonInTheDebugLog) {
  start_node();
  observe::CaptureDispatcher capture;
  // Installed before the connect, so that events logged during the handshake are captured.
  observe::ScopedDispatcher scope(capture);
  auto wrong = node->certificates().leaf_spki_sha256();
  wrong[0] ^= 1;
  auto tunnel = connect(trust::Pinned{wrong});
  ASSERT_FALSE(tunnel.has_value());
  // The same text as over QUIC, after its "the cryptographic handshake failed: ".
  EXPECT_EQ(tunnel.error().display(), "connect failed: Error in the certificate verification.");
  // The logged key must be the hash of the node's real key, not the wrong pin, so that someone
  // reading the log can see which key the node presented.
  bool logged = false;
  for (const auto& e : capture.events())
    logged |= e.level == observe::Level::Debug && e.message == "node key does not match the pinned key" &&
              e.field("key") == base64_encode(node->certificates().leaf_spki_sha256());
  EXPECT_TRUE(logged);
}

// Each case breaks one condition only: the first has TLS 1.3 but no agreed protocol, the second
// agrees on h2 but over TLS 1.2.
TEST_F(TlsConnectTest, VersionAndAlpnChecks) {
  struct Case {
    std::vector<std::string> alpn;
    testnode::TlsVersion version;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, testnode::TlsVersion::Tls13, "connect failed: server did not negotiate an HTTP tunnel protocol"},
      {{"h2"}, testnode::TlsVersion::Tls12, "connect failed: server did not negotiate TLS 1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testnode::TlsFace face;
    face.alpn = c.alpn;
    face.version = c.version;
    start_node({}, face);
    auto tunnel = connect();
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().display(), c.error);
    node.reset();
  }
}

// The tunnel opens on an HTTP/1.1 status line with code 200 and on nothing else in the table, not
// even 201 or a lower-case protocol name. A missing reason phrase and a doubled space are
// tolerated.
TEST_F(TlsConnectTest, Http1ConnectAnswers) {
  struct Case {
    const char* what;
    testnode::ConnectReply reply;
    std::string error;  // empty: the tunnel opens
  };
  // Sets the status line as literal text, which allows answers that a numeric status couldn't
  // express.
  auto line = [](std::string l) {
    testnode::ConnectReply r;
    r.status_line = std::move(l);
    return r;
  };
  testnode::ConnectReply status407;
  status407.status = 407;
  testnode::ConnectReply oversize;
  oversize.oversize_head = true;
  testnode::ConnectReply closes;
  closes.close_instead = true;
  testnode::ConnectReply dribble;
  dribble.dribble = true;
  // 13 characters of prefix and 1000 of filler make 1013. The error keeps the first 200, so the
  // prefix and 187 times 'x', and then adds "...".
  std::string long_line = "HTTP/1.1 500 " + std::string(1000, 'x');
  std::vector<Case> cases = {
      {"407", status407, "connect failed: HTTP CONNECT failed: server returned HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.0", line("HTTP/1.0 200 OK"), "connect failed: HTTP CONNECT failed: server returned HTTP/1.0 200 OK"},
      {"201", line("HTTP/1.1 201 Created"), "connect failed: HTTP CONNECT failed: server returned HTTP/1.1 201 Created"},
      {"lower case", line("http/1.1 200 OK"), "connect failed: HTTP CONNECT failed: server returned http/1.1 200 OK"},
      {"no reason phrase", line("HTTP/1.1 200"), ""},
      {"two spaces", line("HTTP/1.1  200 OK"), ""},
      {"control characters escaped", line("HTTP/1.1 403 no\x1b[2Jway"),
       "connect failed: HTTP CONNECT failed: server returned HTTP/1.1 403 no\\x1b[2Jway"},
      {"long line cut", line(long_line),
       "connect failed: HTTP CONNECT failed: server returned " + long_line.substr(0, 200) + "..."},
      {"head over 16 KiB", oversize, "connect failed: HTTP CONNECT failed: CONNECT response headers are too large"},
      {"closed", closes, "connect failed: HTTP CONNECT failed: server closed before CONNECT response"},
      {"one byte per record", dribble, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testnode::TlsFace face;
    face.alpn = {"http/1.1"};
    testnode::ConnectionScript script;
    script.connect = c.reply;
    start_node(script, face);
    auto tunnel = connect();
    // An open tunnel is mapped to the empty string, so one comparison covers both the successes
    // and the exact error texts.
    EXPECT_EQ(tunnel ? std::string() : tunnel.error().display(), c.error);
    node.reset();
  }
}

// Bytes that arrive together with the CONNECT answer belong to the tunnel. The client has to pass
// on what it read beyond the head, or the first frame would be lost.
TEST_F(TlsConnectTest, Http1TunnelBytesAfterTheHeadComeFirst) {
  testnode::TlsFace face;
  face.alpn = {"http/1.1"};
  testnode::ConnectionScript script;
  script.connect.after_head = {1, 0, 2, 0x42, 7};  // a datagram frame in the head's record
  // With the echo off and nothing sent by the client, the datagram received below can only be the
  // one behind the head.
  script.stream.echo = testnode::EchoMode::Off;
  start_node(script, face);
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  auto d = run_sync(io, (*tunnel)->recv_datagram());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Bytes{0x42, 7}));
}

TEST_F(TlsConnectTest, Http2ConnectAnswers) {
  struct Case {
    const char* what;
    testnode::ConnectReply reply;
    std::string error;
  };
  // Sets only the numeric code, as an HTTP/2 answer has no status line. The reason text in the
  // expected errors is added on the client's side, with a placeholder for 599.
  auto status = [](int s) {
    testnode::ConnectReply r;
    r.status = s;
    return r;
  };
  testnode::ConnectReply reset;
  reset.reset = 7;  // REFUSED_STREAM
  testnode::ConnectReply no_settings_flag;
  // Classic CONNECT needs no permission from the server's SETTINGS, so the tunnel must open
  // without the extended CONNECT setting.
  no_settings_flag.h2_settings = {};
  std::vector<Case> cases = {
      {"403", status(403), "connect failed: HTTP/2 CONNECT failed: HTTP/2 CONNECT returned 403 Forbidden"},
      {"204", status(204), "connect failed: HTTP/2 CONNECT failed: HTTP/2 CONNECT returned 204 No Content"},
      {"599", status(599), "connect failed: HTTP/2 CONNECT failed: HTTP/2 CONNECT returned 599 <unknown status code>"},
      {"reset", reset, "connect failed: HTTP/2 CONNECT failed: stream error received: REFUSED_STREAM"},
      {"server SETTINGS without extended CONNECT", no_settings_flag, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testnode::ConnectionScript script;
    script.connect = c.reply;
    start_node(script);
    auto tunnel = connect();
    EXPECT_EQ(tunnel ? std::string() : tunnel.error().display(), c.error);
    node.reset();
  }
}

// Runs both protocols with the answer sharing a segment with the session tickets and with it sent
// apart. A client that handles the tickets and then waits on the socket would overlook an answer
// it has already received.
TEST_F(TlsConnectTest, ConnectAnswerInTheSegmentOfTheSessionTickets) {
  struct Case {
    const char* alpn;
    bool coalesce;
  };
  const std::vector<Case> cases{{"h2", true}, {"h2", false}, {"http/1.1", true}, {"http/1.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.alpn, c.coalesce ? "one segment" : "apart"));
    testnode::TlsFace face;
    face.alpn = {c.alpn};
    face.coalesce_connect_answer = c.coalesce;
    start_node({}, face);
    // The time is checked as well as the result, since a connect that gets going again only after
    // a long wait would still count as connected.
    const auto started = std::chrono::steady_clock::now();
    auto tunnel = connect();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(tunnel.has_value()) << connect_text(tunnel);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(node->recorder().connection(0)->alpn, c.alpn);
    node.reset();
  }
}

// The 200 answer opens the tunnel even though it also ends the stream. As no close frame came
// before that end, it is reported as a lost connection, not a normal close.
TEST_F(TlsConnectTest, Http2EndStreamReadsAsTheEnd) {
  testnode::ConnectionScript script;
  script.connect.end_stream = true;
  start_node(script);
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  run_sync(io, (*tunnel)->closed());
  // The cast to a reference throws if the tunnel is of another type, which fails the test instead
  // of reading through a null pointer.
  auto reason = dynamic_cast<TlsTunnel&>(**tunnel).state()->close_reason();
  EXPECT_EQ(reason.kind, TransportError::Kind::ConnectionLost);
}

// Stops the connect at three stages and moves the clock by 5 s each time. The error text shows
// which stage's limit ran out.
TEST_F(TlsConnectTest, TimeLimits) {
  {
    SCOPED_TRACE("handshake never answered");
    testnode::TlsFace face;
    face.stall_handshake = true;
    start_node({}, face);
    // Ready as soon as the node has a record at all: with the handshake stalled, no later event
    // would come to wait for.
    auto r = connect_and_advance([](const auto&) { return true; }, 5s);
    EXPECT_EQ(connect_text(r), "connect failed: handshake timed out");
    node.reset();
  }
  {
    SCOPED_TRACE("HTTP/2 CONNECT never answered");
    testnode::ConnectionScript script;
    script.connect.never_answer = true;
    start_node(script);
    // Waiting for the CONNECT request makes sure the handshake is over, so the clock step hits the
    // limit of the CONNECT and not the one before it.
    auto r = connect_and_advance([](const auto& c) { return c.connect.has_value(); }, 5s);
    EXPECT_EQ(connect_text(r), "connect failed: HTTP/2 CONNECT timed out");
    node.reset();
  }
  {
    SCOPED_TRACE("HTTP/1.1 head with bare line feeds");
    testnode::TlsFace face;
    face.alpn = {"http/1.1"};
    testnode::ConnectionScript script;
    // Without carriage returns the blank line that ends a head isn't recognised, so the client
    // goes on reading although the node has answered, until its time limit passes.
    script.connect.bare_lf = true;
    start_node(script, face);
    auto r = connect_and_advance([](const auto& c) { return c.answered_status.has_value(); }, 5s);
    EXPECT_EQ(connect_text(r), "connect failed: HTTP CONNECT timed out");
    node.reset();
  }
}

// Has the node vary its framing and add unknown frames, which must not disturb the HELLO, and then
// checks how a close frame sent by the node surfaces on the control channel.
TEST_F(TlsConnectTest, NodeFramingAndEnds) {
  testnode::ConnectionScript script;
  script.stream.control_split = 5;
  script.stream.unknown_frames = true;
  start_node(script);
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  auto control = take_control(**tunnel);
  ASSERT_TRUE(run_sync(io, control.send(core::HELLO{{1}, 1361, core::kFeaturesBase})).has_value());
  auto hello = run_sync(io, control.recv(core::kHandshakeBodyLimit));
  ASSERT_TRUE(hello.has_value()) << hello.error().display();
  ASSERT_TRUE(hello->has_value());
  EXPECT_TRUE(std::holds_alternative<core::HELLO>(**hello));

  node->connection(0).send_close_frame(7, "newer session");
  run_sync(io, (*tunnel)->closed());
  // Messages already received come first, then the end.
  auto end = run_sync(io, control.recv(16384));
  // Makes at most 17 reads, one above and 16 here, so that messages without an end lead to a
  // failed assertion instead of an endless loop.
  for (int i = 0; i < 16 && end.has_value(); ++i) end = run_sync(io, control.recv(16384));
  ASSERT_FALSE(end.has_value());
  // Code 7 from the node's close frame appears as its name, followed by the reason text.
  EXPECT_EQ(end.error().display(), "closed by peer: Superseded newer session");
}

TEST_F(TlsConnectTest, Ipv6NodeByAddressWithCaTrust) {
  // Sets up the node directly, because start_node would treat a failed start as a test failure,
  // while a host without IPv6 loopback should only skip this test.
  testnode::Config config;
  config.listen_address = "::1";
  config.tls.certificates = default_certs();
  auto started = testnode::TestNode::start(std::move(config));
  if (!started) GTEST_SKIP() << "no IPv6 loopback: " << started.error().display();
  node = std::move(*started);
  // Built by hand as well, since connect() uses endpoint(), which is fixed to the IPv4 loopback
  // address.
  auto connector = Connector::make(trust::Certificates{{node->certificates().ca_der()}}, TransportOptions{},
                                   TransportMode::Tcp);
  ASSERT_TRUE(connector.has_value());
  SocketAddr ep{*IpAddr::parse("::1"), node->port()};
  auto tunnel = run_sync(io, connect_tls(ep, connector->tls, "::1"));
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  EXPECT_EQ((*tunnel)->remote_address(), ep);
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.connect.has_value(); }));
  auto rec = *node->recorder().connection(0);
  // The name passed to connect_tls has no brackets; they are added for the authority, where the
  // address's colons would otherwise run into the port.
  EXPECT_EQ(rec.connect->authority, fmt::format("[::1]:{}", node->port()));
  EXPECT_EQ(rec.connect->host, rec.connect->authority);
  EXPECT_EQ(rec.sni, "");  // no SNI for an address
}

TEST_F(TlsConnectTest, DroppingAnHttp2TunnelEndsItsConnection) {
  start_node();
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  // Held separately so that the connection's progress can still be watched once the tunnel object
  // is gone.
  auto state = dynamic_cast<TlsTunnel&>(**tunnel).state();
  // Acts on the shared_ptr inside the Result and releases the test's reference to the tunnel,
  // without calling close() first.
  tunnel->reset();
  ASSERT_TRUE(run_until(io, [&] { return state->finished(); }));
  // The client side finishing doesn't mean the node has noticed, so its record is awaited
  // separately while the io_context keeps running.
  ASSERT_TRUE(run_until(io, [&] {
    auto c = node->recorder().connection(0);
    return c && c->ended;
  }));
  auto rec = *node->recorder().connection(0);
  // The CONNECT stream was ended by us (END_STREAM) or reset, and the
  // connection then closed.
  EXPECT_TRUE(rec.h2_client_end_stream || !rec.h2_rst_streams.empty()) << rec.end_reason;
}

// The owner may drop the tunnel as soon as it reports closed: the close
// frame must already be on its way, not lost to the stream's reset.
TEST_F(TlsConnectTest, CloseFrameReachesTheNodeWhenTheTunnelIsDroppedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {{"HTTP/2", {"h2"}}, {"HTTP/1.1", {"http/1.1"}}};
  // Whether the close frame gets out ahead of the teardown depends on timing, so each protocol is
  // tried ten times.
  constexpr std::size_t kConnects = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testnode::TlsFace face;
    face.alpn = c.alpn;
    start_node({}, face);
    for (std::size_t i = 0; i < kConnects; ++i) {
      auto tunnel = connect();
      ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
      auto control = take_control(**tunnel);
      // Bytes ahead of the close keep the connection's writer busy.
      auto drop = [&]() -> boost::asio::awaitable<void> {
        for (int k = 0; k < 8; ++k) {
          auto sent = co_await control.send(core::PADDING{core::kControlBodyCap});
          EXPECT_TRUE(sent.has_value());
        }
        (*tunnel)->close(core::CloseCode::ProtocolError, "bye");
        co_await (*tunnel)->closed();
        // Dropped inside the coroutine, right after closed() returns. Doing it after run_sync
        // would leave other work a chance to run in between and hide a frame that was still
        // unsent.
        tunnel->reset();
      };
      run_sync(io, drop());
    }
    // Checked only after all the connects are done. The tunnels were opened one after another, so
    // record i belongs to round i.
    for (std::size_t i = 0; i < kConnects; ++i) {
      ASSERT_TRUE(run_until(io, [&] {
        auto r = node->recorder().connection(i);
        return r && r->ended;
      })) << i;
      auto rec = *node->recorder().connection(i);
      ASSERT_TRUE(rec.close_frame.has_value()) << "connection " << i << ": " << rec.end_reason;
      EXPECT_EQ(rec.close_frame->code, core::CloseCode::ProtocolError);
    }
    node.reset();
  }
}

TEST_F(TlsConnectTest, NodeClosingMidFrameIsALoss) {
  start_node();
  auto tunnel = connect();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().display();
  // A connection cut inside a frame carries no close from the node, so it must not be reported as
  // an orderly end.
  node->connection(0).close_mid_frame();
  run_sync(io, (*tunnel)->closed());
  auto reason = dynamic_cast<TlsTunnel&>(**tunnel).state()->close_reason();
  EXPECT_EQ(reason.kind, TransportError::Kind::ConnectionLost) << reason.display();
}

// An IPv6 address is put in brackets so that its colons can't be taken for the one before the
// port; IPv4 addresses and names stay as they are.
TEST(TlsConnect, TunnelAuthority) {
  EXPECT_EQ(tunnel_authority("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(tunnel_authority("192.0.2.7", 443), "192.0.2.7:443");
  EXPECT_EQ(tunnel_authority("node.example", 443), "node.example:443");
}

TEST(TlsConnect, InvalidServerName) {
  boost::asio::io_context io;
  auto connector = Connector::make(trust::Pinned{}, TransportOptions{}, TransportMode::Tcp);
  ASSERT_TRUE(connector.has_value());
  // This test starts no node, so the expected message about the name shows that the name is
  // refused before a failure to reach port 9 could be reported.
  auto r = run_sync(io, connect_tls(SocketAddr{IpAddr::v4(127, 0, 0, 1), 9}, connector->tls, "bad name!"));
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared; the detail after it is left open and printed on failure.
  EXPECT_TRUE(r.error().display().starts_with("connect failed: invalid server name: ")) << r.error().display();
}

}  // namespace
}  // namespace qel::transport
