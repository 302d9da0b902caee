// Transport selection: the head-started race between the QUIC face and the
// TLS face of the test node on one port, and the endpoint memory, on a
// manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-core/async/race.hpp"
#include "qel-transport/any.hpp"
#include "test_node/quic_face.hpp"
#include "test_node/test_node.hpp"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using testnode::QuicFace;
using testnode::QuicFaceOptions;
using testnode::TestNode;

// A node with both faces on one port number (TCP and UDP).
struct Node {
  // The TLS face picks the port and the QUIC face must get the same number for UDP, which
  // something else may hold. A failed try drops both and starts over with a new port. The two
  // pointers are set together, so a node never has just one face.
  explicit Node(QuicFaceOptions quic = {}, testnode::Config tls = {}) {
    for (int attempt = 0; attempt < 20 && !face; ++attempt) {
      auto n = TestNode::start(tls);
      // A constructor cannot use the ASSERT macros, since they return from the function.
      EXPECT_TRUE(n.has_value());
      quic.port = (*n)->port();
      // Both faces present the same certificates, so one pinned key fits whichever transport wins.
      auto f = QuicFace::start(quic, (*n)->certificates());
      if (!f) continue;
      node = std::move(*n);
      face = std::move(*f);
    }
  }
  SocketAddr endpoint() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), node->port(), 0}; }
  std::size_t tls_connections() const { return node->recorder().connection_count(); }
  std::uint64_t quic_connections() const { return face->record().connections; }
  std::unique_ptr<TestNode> node;
  std::unique_ptr<QuicFace> face;
};

// The handshake timeout is measured on the manual clock, so it passes only when a test moves that
// clock, however slow the machine is. The head start is left at its default.
Connector make_connector(const Node& n, core::ManualClock& clock, TransportMode mode = TransportMode::Auto,
                         std::chrono::milliseconds handshake = std::chrono::milliseconds(5000)) {
  TransportOptions options;
  options.handshake_timeout = handshake;
  // Trust rests on the hash of the node's own leaf key, so no certificate authority is involved.
  auto c = Connector::make(trust::Pinned{n.node->certificates().leaf_spki_sha256()}, options, mode, clock);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return std::move(*c);
}

// connect_any running on the test's loop while the test moves the clock.
struct Race {
  // The completion handler stores into this object through `this`, so a Race must stay in place
  // and the loop must not run once it is gone. A null result means the race is still open.
  Race(asio::io_context& io, const Node& n, const Connector& c) : io(io) {
    asio::co_spawn(io, connect_any(n.endpoint(), c, "localhost"), [this](std::exception_ptr, Result<std::shared_ptr<Tunnel>> r) {
      result = std::make_unique<Result<std::shared_ptr<Tunnel>>>(std::move(r));
    });
  }
  // Runs the loop until the race ends or `limit` of real time passed.
  bool run(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    // Sockets need real time while the timeouts follow the manual clock, so this limit is on the
    // real clock. A false return leaves the race going, and a later call picks it up again.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < end) {
      // run_for() does nothing on a loop that has stopped, for instance after running out of work,
      // so each slice restarts it. Short slices let the result be noticed soon after it arrives.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return result != nullptr;
  }
  asio::io_context& io;
  std::unique_ptr<Result<std::shared_ptr<Tunnel>>> result;
};

QuicFaceOptions silent_udp() {
  QuicFaceOptions o;
  o.silent = true;
  return o;
}

TEST(ConnectAny, QuicWinsWithinItsHeadStartAndTlsNeverStarts) {
  Node n;
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  // The other tests advance the clock by this amount, so a changed default shows up here first.
  EXPECT_EQ(c.head_start, std::chrono::milliseconds(2000));
  asio::io_context io;
  Race race(io, n, c);
  ASSERT_TRUE(race.run());
  ASSERT_TRUE(*race.result) << race.result->error().display();
  // The dereferences go through the pointer, then the result, then the shared tunnel; the checks
  // above make them valid.
  EXPECT_EQ((**race.result)->transport(), TransportKind::Quic);
  // The clock never moved, so the head start could not end and TLS had no reason to begin.
  EXPECT_EQ(n.tls_connections(), 0u);
  EXPECT_FALSE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, SilentUdpLetsTlsStartAfterTheHeadStartAndMarksTheEndpoint) {
  Node n(silent_udp());
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  asio::io_context io;
  Race race(io, n, c);
  // With the clock standing still the race has to stay open. This run also lets the selection
  // begin its wait; moved earlier, the clock would not count towards the head start.
  EXPECT_FALSE(race.run(std::chrono::milliseconds(100)));
  EXPECT_EQ(n.tls_connections(), 0u);
  clock.advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(race.run());
  ASSERT_TRUE(*race.result) << race.result->error().display();
  EXPECT_EQ((**race.result)->transport(), TransportKind::TlsTcp);
  EXPECT_TRUE(udp_blocked_recently(n.endpoint(), clock));

  // Marked: 300 s later TLS goes first, and QUIC does not start when TLS
  // makes it within its head start ...
  clock.advance(std::chrono::seconds(300));
  // The clock does not move during this race, so a win shows that TLS went first, without waiting
  // for QUIC.
  Race again(io, n, c);
  ASSERT_TRUE(again.run());
  ASSERT_TRUE(*again.result);
  EXPECT_EQ((**again.result)->transport(), TransportKind::TlsTcp);
  // ... and that win renews the mark for 600 s from then, so the next
  // connect does not wait out the head start again.
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(udp_blocked_recently(n.endpoint(), clock));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, StopsWhenCancelledAfterTheHeadStartPassed) {
  testnode::Config stalled;
  // Together with the silent QUIC face this leaves both attempts hanging, so only the cancel can
  // end the race.
  stalled.tls.stall_handshake = true;
  Node n(silent_udp(), stalled);
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  asio::io_context io;
  core::CancelToken stop;
  // Kept apart from `got`, which is empty both before the end and after a cancel.
  bool ended = false;
  std::optional<Result<std::shared_ptr<Tunnel>>> got;
  // The wrapper yields an empty optional when the token fires before the race has a result.
  asio::co_spawn(io, core::until_cancelled(stop, connect_any(n.endpoint(), c, "localhost")),
                 [&](std::exception_ptr, std::optional<Result<std::shared_ptr<Tunnel>>> r) {
                   ended = true;
                   got = std::move(r);
                 });
  auto run = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  };
  // The wait for the head start must be in place before the clock moves, or the advance would be
  // lost on it.
  run(std::chrono::milliseconds(100));
  // The head start ends: the selection wakes up and starts TLS, which stalls.
  clock.advance(std::chrono::milliseconds(2000));
  run(std::chrono::milliseconds(100));
  ASSERT_FALSE(ended);
  stop.cancel();
  // The clock stays at 2000 ms, short of the 5000 ms handshake timeout, so no timeout can be what
  // ends the race.
  run(std::chrono::milliseconds(2000));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(got.has_value());
}

TEST(ConnectAny, ExpiredMarkPutsQuicFirstAgain) {
  Node n;
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  remember_udp_outcome(n.endpoint(), true, clock);
  EXPECT_TRUE(udp_blocked_recently(n.endpoint(), clock));
  // One second past the 600 s for which a mark holds.
  clock.advance(std::chrono::seconds(601));
  asio::io_context io;
  Race race(io, n, c);
  ASSERT_TRUE(race.run());
  ASSERT_TRUE(*race.result);
  EXPECT_EQ((**race.result)->transport(), TransportKind::Quic);
  // No TLS connection at all shows that QUIC went first and won within its head start.
  EXPECT_EQ(n.tls_connections(), 0u);
  EXPECT_FALSE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, FreshMarkPutsTlsFirstAndQuicOnlyAfterTheHeadStart) {
  testnode::Config tls;
  tls.tls.stall_handshake = true;
  Node n({}, tls);
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  remember_udp_outcome(n.endpoint(), true, clock);
  asio::io_context io;
  Race race(io, n, c);
  EXPECT_FALSE(race.run(std::chrono::milliseconds(100)));
  // The mark swaps the roles: TLS is stalled but has the head start, so QUIC has not been tried
  // yet.
  EXPECT_EQ(n.quic_connections(), 0u);
  clock.advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(race.run());
  ASSERT_TRUE(*race.result) << race.result->error().display();
  EXPECT_EQ((**race.result)->transport(), TransportKind::Quic);
  // A QUIC win clears the mark at once, although it is only 2 s old.
  EXPECT_FALSE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, FailedQuicStartsTlsAtOnce) {
  QuicFaceOptions no_alpn;
  no_alpn.alpn = "";
  Node n(no_alpn);
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  asio::io_context io;
  Race race(io, n, c);
  // The clock stays at zero, so it is the failure of QUIC that starts TLS, not the end of the head
  // start.
  ASSERT_TRUE(race.run());
  ASSERT_TRUE(*race.result) << race.result->error().display();
  EXPECT_EQ((**race.result)->transport(), TransportKind::TlsTcp);
  // A QUIC attempt that fails outright marks the endpoint just as silence does, once TLS has won.
  EXPECT_TRUE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, BothFailingJoinsTheErrorsPrimaryFirst) {
  testnode::Config tls;
  tls.tls.stall_handshake = true;
  Node n(silent_udp(), tls);
  core::ManualClock clock;
  auto c = make_connector(n, clock);
  asio::io_context io;
  Race race(io, n, c);
  // Steps of one second let each timer be set before its time comes. QUIC times out at 5000 ms;
  // TLS starts at 2000 ms and so times out at 7000 ms, within the eight steps. One big jump would
  // pass before TLS had even begun to count.
  for (int i = 0; i < 8 && !race.result; ++i) {
    race.run(std::chrono::milliseconds(50));
    clock.advance(std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(race.run());
  ASSERT_FALSE(*race.result);
  EXPECT_TRUE(is_transport_error(race.result->error(), TransportError::Kind::Connect));
  // The outer prefix comes from the joined error and each half keeps its own.
  EXPECT_EQ(race.result->error().display(),
            "connect failed: connect failed: handshake timed out; connect failed: handshake timed out");
  // With TLS failing too, nothing points to UDP in particular, so no mark is made.
  EXPECT_FALSE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, SingleModesRunOneTransportAndLeaveTheMemory) {
  Node n;
  core::ManualClock clock;
  // Set beforehand so that the last check can tell whether a single mode touches it.
  remember_udp_outcome(n.endpoint(), true, clock);
  asio::io_context io;
  {
    auto c = make_connector(n, clock, TransportMode::Tcp);
    Race race(io, n, c);
    ASSERT_TRUE(race.run());
    ASSERT_TRUE(*race.result);
    EXPECT_EQ((**race.result)->transport(), TransportKind::TlsTcp);
    EXPECT_EQ(n.quic_connections(), 0u);
  }
  {
    // QUIC runs although the endpoint is marked, since this mode has no order to choose.
    auto c = make_connector(n, clock, TransportMode::Udp);
    Race race(io, n, c);
    ASSERT_TRUE(race.run());
    ASSERT_TRUE(*race.result);
    EXPECT_EQ((**race.result)->transport(), TransportKind::Quic);
  }
  // In the automatic mode the QUIC win above would have cleared the mark.
  EXPECT_TRUE(udp_blocked_recently(n.endpoint(), clock));
}

TEST(ConnectAny, MemoryKeysOnTheWholeAddress) {
  core::ManualClock clock;
  const SocketAddr a{IpAddr::v4(192, 0, 2, 7), 4433, 0};
  // Same address, other port: a mark on one must not slow down connections to the other.
  const SocketAddr b{IpAddr::v4(192, 0, 2, 7), 4434, 0};
  remember_udp_outcome(a, true, clock);
  EXPECT_TRUE(udp_blocked_recently(a, clock));
  EXPECT_FALSE(udp_blocked_recently(b, clock));
  // Reporting that UDP worked removes the mark without waiting for it to expire.
  remember_udp_outcome(a, false, clock);
  EXPECT_FALSE(udp_blocked_recently(a, clock));
  const auto err = combine_attempt_errors(to_error(TransportError::connect("x")), to_error(TransportError::io("y")));
  EXPECT_EQ(err.display(), "connect failed: connect failed: x; i/o error: y");
}

}  // namespace
}  // namespace qel::transport
