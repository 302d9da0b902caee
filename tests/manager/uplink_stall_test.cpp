// The uplink over bonded connections when one of them is full: two TLS
// tunnels to the test node, and one whose stream side the test holds, so
// that its queue fills and drains only when the test says (a slow reader,
// or none at all: a path that went dark). The uplink must not hold back the
// flows of the others while that one is full; a lone connection is waited
// for, within a bound.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "packet_tasks_fixture.hpp"
#include "qel-client/manager/uplink.hpp"
#include "queue_tunnel.hpp"

namespace qel::client {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = 1;
constexpr std::uint64_t kSlow = 2;

class UplinkStall : public PacketTasks {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (second) second->close(core::CloseCode::Normal, "");
    PacketTasks::TearDown();
  }

  // The main connection, a second one to the node and the slow one.
  void bond() {
    auto opener = direct_opener();
    auto t = loop.run(opener->connect(session->endpoint, *session->connector, session->server_name));
    ASSERT_TRUE(t) << t.error().display();
    second = std::move(*t);
    session->paths.insert(kSecond, second);
    session->paths.insert(kSlow, slow.tunnel);
  }
  void start() { up = core::spawn(loop.io(), uplink_task(session, tunnel, metrics)); }

  // A packet of a flow that the uplink sends on `target`.
  Bytes packet_for(const std::shared_ptr<transport::Tunnel>& target) {
    for (std::uint16_t port = next_port_;; ++port) {
      Bytes p = udp4(200, kHost4, kPeer4, port);
      if (pick_path(session->paths, core::flow_hash(p)) == target) {
        next_port_ = static_cast<std::uint16_t>(port + 1);
        return p;
      }
    }
  }
  std::uint64_t at_node(std::size_t connection) const {
    auto c = node->recorder().connection(connection);
    return c ? c->datagram_count : 0;
  }
  std::uint64_t sent() const { return metrics.tunnel_tx_packets_total.get(); }
  std::uint64_t send_errors() const { return drops(DropReason::SendError); }

  // Sends the slow connection's packets until its queue is full.
  void fill_slow(const Bytes& packet) {
    for (int i = 0; i < 10000 && !slow.tunnel->send_blocked(); ++i) {
      const auto before = sent();
      adapter->inject(packet);
      ASSERT_TRUE(eventually([&] { return sent() == before + 1; }));
    }
    ASSERT_TRUE(slow.tunnel->send_blocked());
  }
  // The slow reader takes `n` datagrams off the connection's queue.
  void drain_slow(std::size_t n) {
    transport::DatagramRing::Item taken;
    for (std::size_t i = 0; i < n && (*slow.outgoing)->try_pop_swap(taken); ++i) {
    }
  }

  std::shared_ptr<transport::Tunnel> second;
  qel::test::QueueTunnel slow{clock};

 private:
  std::uint16_t next_port_ = 1000;
};

TEST_F(UplinkStall, ACongestedBondedConnectionHoldsBackNoneOfTheOthers) {
  bond();
  start();
  const Bytes slow_packet = packet_for(slow.tunnel);
  fill_slow(slow_packet);

  // The slow connection is alive: its reader takes a quarter of its queue
  // every 50 ms, so room comes back again and again. Between two of its
  // reads, the flows of the other connections arrive with the clock
  // standing still, and the slow one's packets that find it full are lost
  // at once rather than waited for.
  const std::size_t quarter = transport::kDatagramOutCapacity / 4;
  std::uint64_t fast = 0;
  std::uint64_t lost = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 4; ++i) {
      adapter->inject(slow_packet);
      adapter->inject(packet_for(tunnel));
      adapter->inject(packet_for(second));
    }
    fast += 4;
    lost += 4;
    ASSERT_TRUE(eventually([&] { return at_node(0) == fast && at_node(1) == fast; }, 3s))
        << "flows of the other connections held back: " << at_node(0) << " and " << at_node(1) << " of " << fast;
    EXPECT_EQ(send_errors(), lost);
    EXPECT_EQ(clock.sleepers(), 0u) << "the uplink waits for the full connection";

    drain_slow(quarter);
    clock.advance(50ms);
    // The room that came back is used, up to full again.
    for (std::size_t i = 0; i < quarter; ++i) {
      const auto before = sent();
      adapter->inject(slow_packet);
      ASSERT_TRUE(eventually([&] { return sent() == before + 1; })) << i;
    }
    EXPECT_TRUE(slow.tunnel->send_blocked());
    EXPECT_EQ(send_errors(), lost);
  }
}

TEST_F(UplinkStall, ALoneConnectionIsWaitedForWithinABound) {
  // The slow connection alone in the path set.
  session->paths.remove(kMainConnection);
  session->paths.insert(kSlow, slow.tunnel);
  start();
  const Bytes packet = packet_for(slow.tunnel);
  fill_slow(packet);

  // A full queue is waited for; room that comes within the bound takes the
  // packet, with nothing lost.
  auto sent_after = [&](std::uint64_t n) { return eventually([&] { return sent() == n; }); };
  auto before = sent();
  adapter->inject(packet);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; })) << "no wait for room";
  EXPECT_EQ(*clock.next_deadline() - clock.now(), 200ms);
  drain_slow(transport::kDatagramOutCapacity / 4);
  ASSERT_TRUE(sent_after(before + 1));
  EXPECT_EQ(send_errors(), 0u);

  // Room that does not come within the bound: the packet is lost, and the
  // connection is taken for stalled, its packets lost without a wait.
  fill_slow(packet);
  adapter->inject(packet);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return send_errors() == 1; }));
  for (int i = 0; i < 4; ++i) adapter->inject(packet);
  ASSERT_TRUE(eventually([&] { return send_errors() == 5; }));
  EXPECT_EQ(clock.sleepers(), 0u);

  // Drained, the connection takes packets again.
  drain_slow(transport::kDatagramOutCapacity);
  before = sent();
  adapter->inject(packet);
  ASSERT_TRUE(sent_after(before + 1));
  EXPECT_EQ(send_errors(), 5u);
}

}  // namespace
}  // namespace qel::client
