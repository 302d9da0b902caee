// The hopping UDP socket and its hop operations over loopback, with a
// manual clock for the retiring sockets and the hop schedule.

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "qel-transport/hop/hop_socket.hpp"

namespace qel::transport {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Port 0 lets the system choose, so each new client socket gets a local port of its own.
const udp_endpoint kAnyV4(asio::ip::address_v4::any(), 0);

// The node side: a main port and consecutive hop ports on 127.0.0.1.
struct HopEnds {
  // The hop ports must be consecutive so that one range can cover them. If any port of a run is
  // taken, the run is dropped and another base is tried, up to fifty times; tests that need the
  // ports check the count. The parameter hides the member, hence `this->`.
  explicit HopEnds(asio::io_context& io, std::size_t hops) {
    main = open(io, 0);
    for (int attempt = 0; attempt < 50 && this->hops.size() < hops; ++attempt) {
      this->hops.clear();
      // Gives 30000 to 49999, which leaves room for the added index within 16 bits.
      const auto base = static_cast<std::uint16_t>(30000 + (std::rand() % 20000));
      for (std::size_t i = 0; i < hops; ++i) {
        auto s = open(io, static_cast<std::uint16_t>(base + i));
        if (!s) break;
        this->hops.push_back(std::move(s));
      }
    }
  }
  static std::unique_ptr<udp::socket> open(asio::io_context& io, std::uint16_t port) {
    auto s = std::make_unique<udp::socket>(io);
    boost::system::error_code ec;
    s->open(udp::v4(), ec);
    // Binding a socket that failed to open fails as well, so the single check below covers both
    // calls.
    s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    // take() polls these sockets, so a receive with nothing waiting must return an error instead
    // of blocking.
    s->non_blocking(true);
    return s;
  }
  udp_endpoint endpoint() const { return main->local_endpoint(); }
  std::uint16_t hop_port(std::size_t i) const { return hops[i]->local_endpoint().port(); }
  // The next datagram on a socket: its source, or nothing within a second.
  static std::optional<udp_endpoint> take(udp::socket& s, asio::io_context& io) {
    std::array<std::uint8_t, 2048> buf{};
    udp_endpoint from;
    for (int i = 0; i < 200; ++i) {
      boost::system::error_code ec;
      s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return from;
      // The client runs on this same loop, so its handlers get their turn during the pauses. Two
      // hundred of them make up the second.
      io.run_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  std::unique_ptr<udp::socket> main;
  std::vector<std::unique_ptr<udp::socket>> hops;
};

struct Received {
  std::vector<udp_endpoint> from;
};

struct Fixture {
  // The node is built first, because its main port is the server address for the client socket.
  // Hops, schedule and factory have defaults, so a plain fixture has no hop ports.
  explicit Fixture(std::size_t hops = 0, HopSchedule schedule = {}, UdpSocketFactory factory = make_udp_socket)
      : node(io, hops) {
    auto s = HopSocket::create(io.get_executor(), node.endpoint(), kAnyV4, std::move(factory), schedule, clock);
    EXPECT_TRUE(s.has_value());
    socket = *s;
    // Keeps just the sources, in order of arrival. The handler holds `this`, which is why the
    // destructor stops the socket before the members go.
    socket->start([this](const udp_endpoint& from, ByteView) { got.from.push_back(from); });
  }
  ~Fixture() { socket->stop(); }
  // The call returns an error code, which is false on success.
  void send(const udp_endpoint& to) { ASSERT_FALSE(socket->send(to, Bytes{1, 2, 3})); }
  // Waits until the socket has delivered n datagrams.
  // Runs every handler that is ready, however slowly this thread is scheduled.
  void settle() {
    // An earlier run may have left the loop stopped, and poll() would then do nothing.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // n is the total since the start, not the number of new datagrams, so a test passes 1, then 2,
  // then 3.
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 200 && got.from.size() < n; ++i) io.run_for(std::chrono::milliseconds(5));
    return got.from.size() >= n;
  }
  // The socket is bound to the wildcard address, which is no address to send to, so loopback is
  // paired with its port. The result changes with each rebind.
  udp_endpoint client_endpoint() const {
    return udp_endpoint(asio::ip::make_address("127.0.0.1"), socket->local_endpoint().port());
  }
  asio::io_context io;
  core::ManualClock clock;
  HopEnds node;
  std::shared_ptr<HopSocket> socket;
  Received got;
};

TEST(HopSocket, WithoutRangesTrafficIsUnchanged) {
  Fixture f;
  f.send(f.node.endpoint());
  auto from = HopEnds::take(*f.node.main, f.io);
  ASSERT_TRUE(from);
  // Answers go to the source just seen, which is the client's current local port.
  f.node.main->send_to(asio::buffer("r", 1), *from);
  ASSERT_TRUE(f.wait_for(1));
  EXPECT_EQ(f.got.from[0], f.node.endpoint());
  EXPECT_EQ(f.socket->port(), f.node.endpoint().port());
  EXPECT_EQ(f.socket->debug(),
            fmt::format("HopSocket {{ server: 127.0.0.1:{}, port: {}, ranges: [], retiring: 0, .. }}",
                        f.node.endpoint().port(), f.node.endpoint().port()));
}

TEST(HopSocket, MovedTrafficGoesToTheHopPortAndRepliesLookLikeTheServer) {
  Fixture f(3);
  ASSERT_EQ(f.node.hops.size(), 3u);
  // Covers the first two hop ports and leaves the third out, for the reply below that must keep
  // its source.
  const PortRange range{f.node.hop_port(0), f.node.hop_port(1)};
  // Ranges while on the node's own port: hopping is on without a move.
  auto on = f.socket->set_hop_ports({range});
  // The outer check is for an error, the inner value tells whether hopping is on.
  ASSERT_TRUE(on && *on);
  EXPECT_EQ(f.socket->port(), f.node.endpoint().port());
  EXPECT_EQ(f.socket->hop_counter(), 0u);

  // Saved before the move, since client_endpoint() gives only the newest socket's port afterwards.
  const auto old_local = f.client_endpoint();
  ASSERT_TRUE(f.socket->rebind(f.node.hop_port(1)));
  EXPECT_NE(f.client_endpoint(), old_local);
  // The caller keeps using the node's main address. The socket itself redirects the datagram to
  // the hop port it moved to.
  f.send(f.node.endpoint());
  auto from = HopEnds::take(*f.node.hops[1], f.io);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->port(), f.client_endpoint().port());

  // A reply from a hop port is presented as the server ...
  f.node.hops[1]->send_to(asio::buffer("r", 1), *from);
  ASSERT_TRUE(f.wait_for(1));
  EXPECT_EQ(f.got.from[0], f.node.endpoint());
  // ... one from a node port outside every range keeps its source ...
  f.node.hops[2]->send_to(asio::buffer("r", 1), *from);
  ASSERT_TRUE(f.wait_for(2));
  EXPECT_EQ(f.got.from[1].port(), f.node.hop_port(2));
  // ... and the socket left behind still receives.
  f.node.main->send_to(asio::buffer("r", 1), old_local);
  ASSERT_TRUE(f.wait_for(3));
  EXPECT_EQ(f.got.from[2], f.node.endpoint());

  // A datagram to another address is not rewritten.
  auto other = HopEnds::open(f.io, 0);
  // Redirection applies to the server's address alone.
  f.send(other->local_endpoint());
  EXPECT_TRUE(HopEnds::take(*other, f.io));
}

TEST(HopSocket, AtMostThreeRetiringSocketsForTenSeconds) {
  Fixture f;
  // Moving to the same port still opens a new local socket. Five moves leave five old ones, of
  // which the limit keeps three, while the counter counts every move.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.socket->rebind(f.node.endpoint().port()));
  EXPECT_EQ(f.socket->retiring_count(), 3u);
  EXPECT_EQ(f.socket->hop_counter(), 5u);
  auto earliest = f.socket->expire_retiring();
  ASSERT_TRUE(earliest);
  // The clock has not moved, so all the retiring sockets have the same deadline. It is returned so
  // that a caller knows when to look again.
  EXPECT_EQ(*earliest, f.clock.now() + std::chrono::seconds(10));
  f.clock.advance(std::chrono::seconds(10));
  // A socket is dropped at exactly 10 s, and with none left there is no next deadline.
  EXPECT_FALSE(f.socket->expire_retiring());
  EXPECT_EQ(f.socket->retiring_count(), 0u);
  // Old entries also go at the next move.
  ASSERT_TRUE(f.socket->rebind(f.node.endpoint().port()));
  f.clock.advance(std::chrono::seconds(11));
  // The socket left by the previous move is 11 s old and goes now; the one replaced here takes its
  // place, so the count is 1 and not 2.
  ASSERT_TRUE(f.socket->rebind(f.node.endpoint().port()));
  EXPECT_EQ(f.socket->retiring_count(), 1u);
}

TEST(HopSocket, FailedRebindChangesNothing) {
  int calls = 0;
  UdpSocketFactory flaky = [&](asio::any_io_executor ex, const udp_endpoint& bind)
      -> std::expected<udp::socket, std::error_code> {
    // The first call serves the fixture's own socket, so the failure hits the rebind.
    if (++calls > 1) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    return make_udp_socket(ex, bind);
  };
  Fixture f(2, {}, flaky);
  const auto local = f.client_endpoint();
  auto r = f.socket->rebind(f.node.hop_port(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::address_in_use));
  // Port, local socket and retiring list are as before: the new socket has to be open before any
  // state changes.
  EXPECT_EQ(f.socket->port(), f.node.endpoint().port());
  EXPECT_EQ(f.client_endpoint(), local);
  EXPECT_EQ(f.socket->retiring_count(), 0u);
}

TEST(HopSocket, HopPortChanges) {
  Fixture f(3);
  ASSERT_EQ(f.node.hops.size(), 3u);
  const auto own = f.node.endpoint().port();
  const std::uint16_t p0 = f.node.hop_port(0), p1 = f.node.hop_port(1), p2 = f.node.hop_port(2);

  // Ranges that leave the port in use out move at once.
  ASSERT_TRUE(f.socket->set_hop_ports({{p0, p0}}));
  ASSERT_TRUE(f.socket->rebind(p0));
  // p0 is outside the new range and can no longer be used, so the call has to move by itself,
  // without a hop().
  auto on = f.socket->set_hop_ports({{p1, p2}});
  ASSERT_TRUE(on && *on);
  EXPECT_TRUE(f.socket->port() == p1 || f.socket->port() == p2);

  // Two ports: every hop alternates.
  for (int i = 0; i < 4; ++i) {
    const auto before = f.socket->port();
    // A hop avoids the port in use when there is another one. The outer check is for an error; an
    // inner value is the new port.
    auto h = f.socket->hop();
    ASSERT_TRUE(h && *h);
    EXPECT_NE(**h, before);
    EXPECT_TRUE(**h == p1 || **h == p2);
  }
  // One port equal to the one in use: a fresh local socket on that port.
  ASSERT_TRUE(f.socket->set_hop_ports({{f.socket->port(), f.socket->port()}}));
  const auto port = f.socket->port();
  const auto local = f.client_endpoint();
  auto h = f.socket->hop();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(**h, port);
  EXPECT_NE(f.client_endpoint(), local);

  // No ranges: back to the node's own port on a fresh socket.
  auto off = f.socket->set_hop_ports({});
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(f.socket->port(), own);
  auto none = f.socket->hop();
  ASSERT_TRUE(none);
  // Without ranges a hop is no error; it does nothing and returns no port.
  EXPECT_FALSE(*none);
}

TEST(HopSocket, NoHoppingTowardsIpv6) {
  asio::io_context io;
  core::ManualClock clock;
  const udp_endpoint server(asio::ip::make_address("::1"), 4433);
  auto s = HopSocket::create(io.get_executor(), server, udp_endpoint(asio::ip::address_v6::any(), 0), make_udp_socket,
                             {}, clock);
  ASSERT_TRUE(s);
  // For an IPv6 server the call succeeds but reports hopping as off and keeps no ranges, so the
  // caller need not treat it as a failure.
  auto on = (*s)->set_hop_ports({{5000, 5010}});
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_TRUE((*s)->ranges().empty());
  EXPECT_TRUE((*s)->local_endpoint().address().is_v6());
}

TEST(HopSocket, ScheduledHopsComeAfterTheDelay) {
  // The last field makes each delay the minimum, here 20 s, so the times below are exact.
  HopSchedule fixed{std::chrono::milliseconds(20000), std::chrono::milliseconds(40000), true};
  Fixture f(2, fixed);
  ASSERT_EQ(f.node.hops.size(), 2u);
  ASSERT_TRUE(f.socket->set_hop_ports({{f.node.hop_port(0), f.node.hop_port(1)}}));
  // Lets the schedule start waiting before the clock moves; otherwise the delay would be counted
  // from a later time.
  f.settle();
  EXPECT_EQ(f.socket->hop_counter(), 0u);
  // One millisecond short of the delay, so a hop that comes early is caught.
  f.clock.advance(std::chrono::milliseconds(19999));
  f.settle();
  EXPECT_EQ(f.socket->hop_counter(), 0u);
  f.clock.advance(std::chrono::milliseconds(1));
  // The clock is due, but the handlers still need real time on the loop; the wait is limited to
  // two seconds.
  for (int i = 0; i < 400 && f.socket->hop_counter() == 0; ++i) f.io.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.socket->hop_counter(), 1u);
  EXPECT_NE(f.socket->port(), f.node.endpoint().port());
  // The next one is a full delay later; the retiring socket goes after 10 s.
  f.clock.advance(std::chrono::seconds(10));
  for (int i = 0; i < 400 && f.socket->retiring_count() > 0; ++i) f.io.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.socket->retiring_count(), 0u);
  EXPECT_EQ(f.socket->hop_counter(), 1u);
  f.clock.advance(std::chrono::seconds(10));
  for (int i = 0; i < 400 && f.socket->hop_counter() == 1; ++i) f.io.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.socket->hop_counter(), 2u);
}

TEST(HopSocket, HopDelayWithinTheSchedule) {
  const HopSchedule s{std::chrono::milliseconds(20000), std::chrono::milliseconds(40000), false};
  for (int i = 0; i < 200; ++i) {
    const auto d = hop_delay(s);
    // Both bounds are allowed values. Two hundred draws make a delay outside them likely to show.
    EXPECT_GE(d, s.min);
    EXPECT_LE(d, s.max);
  }
  EXPECT_EQ(hop_delay({std::chrono::milliseconds(20000), std::chrono::milliseconds(40000), true}),
            std::chrono::milliseconds(20000));
}

TEST(HopSocket, OneWakeUpDeliversEveryWaitingDatagramInOrder) {
  // More than one receive batch, sizes up to the largest slot; one datagram
  // too large for a slot is skipped without disturbing the others.
  asio::io_context io;
  core::ManualClock clock;
  HopEnds node(io, 1);
  auto s = HopSocket::create(io.get_executor(), node.endpoint(), kAnyV4, make_udp_socket, {}, clock);
  ASSERT_TRUE(s.has_value());
  auto socket = *s;
  // Puts the hop port into a range without moving, so that datagrams from it are presented as the
  // server's while the socket stays on the main port.
  ASSERT_TRUE(socket->set_hop_ports({{node.hop_port(0), node.hop_port(0)}}).has_value());
  std::vector<std::pair<udp_endpoint, Bytes>> got;
  // The handler gets a view, so the bytes are copied for the comparison after the loop.
  socket->start([&](const udp_endpoint& from, ByteView data) { got.emplace_back(from, Bytes(data.begin(), data.end())); });
  const udp_endpoint client(asio::ip::make_address("127.0.0.1"), socket->local_endpoint().port());

  // Three times what one full series of receive batches can take, and five more, so reading has to
  // go on past that limit and also handle a batch that is not full.
  const std::size_t count = 3 * HopSocket::kReceiveBatch * HopSocket::kReceiveRounds + 5;
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < count; ++i) {
    // The sizes run from 1 to the full slot; number 7 is one byte more than a slot.
    const std::size_t size = i == 7 ? HopSocket::kReceiveSlot + 1 : 1 + (i * 37) % HopSocket::kReceiveSlot;
    Bytes d(size, static_cast<std::uint8_t>(i));
    // The fill is the low byte of the index and the first byte the high one, which keeps datagrams
    // 256 apart different when they have more than one byte.
    d[0] = static_cast<std::uint8_t>(i >> 8);
    // Every third from the hop port: presented as the node's own address.
    auto& from = i % 3 == 0 ? *node.hops[0] : *node.main;
    // The loop does not run while these are sent, so they all wait in the system's receive buffer
    // when it wakes up.
    from.send_to(asio::buffer(d), client);
    // The oversized one is left out of the expected list, so the others must close the gap in
    // order.
    if (i != 7) sent.push_back(std::move(d));
  }
  for (int i = 0; i < 200 && got.size() < sent.size(); ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, node.endpoint()) << i;
    EXPECT_EQ(got[i].second, sent[i]) << i;
  }
  socket->stop();
}

TEST(HopSocket, SegmentedSendsArriveAsSeparateDatagramsWithOrWithoutOffload) {
  // Without UDP checksums the kernel refuses segmentation offload, so the
  // socket falls back to one send per segment.
  const UdpSocketFactory no_checksum = [](asio::any_io_executor ex, const udp_endpoint& bind) {
    auto s = make_udp_socket(ex, bind);
    int one = 1;
    // Set before the socket is handed over, so even its first segmented send meets the refusal.
    if (s) ::setsockopt(s->native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one);
    return s;
  };
  const struct {
    const char* name;
    UdpSocketFactory factory;
  } cases[] = {{"offload", make_udp_socket}, {"fallback", no_checksum}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(0, {}, c.factory);
    Bytes batch;
    // Five segments of 100 bytes and a last one of 40 make 540 bytes, which a segment size of 100
    // splits into six datagrams.
    for (std::uint8_t i = 0; i < 5; ++i) batch.insert(batch.end(), 100, i);
    batch.insert(batch.end(), 40, 9);
    // The second call shows that a socket goes on working after its first send, which in the
    // fallback case was one with offload refused.
    for (int call = 0; call < 2; ++call) {
      ASSERT_FALSE(f.socket->send_segments(f.node.endpoint(), batch, 100));
      std::array<std::uint8_t, 2048> buf{};
      for (std::uint8_t i = 0; i < 6; ++i) {
        std::size_t n = 0;
        // The receive does not block: with nothing there it leaves n at 0, and the loop tries
        // again for about a second.
        for (int tries = 0; tries < 200 && n == 0; ++tries) {
          boost::system::error_code ec;
          n = f.node.main->receive(asio::buffer(buf), 0, ec);
          if (ec) f.io.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(n, i < 5 ? 100u : 40u);
        // The first and last bytes together show that no segment starts or ends in its neighbour.
        EXPECT_EQ(buf[0], i < 5 ? i : 9);
        EXPECT_EQ(buf[n - 1], i < 5 ? i : 9);
      }
    }
  }
}

}  // namespace
}  // namespace qel::transport
