// The uplink over three bonded connections, one of which went dark: two TLS
// tunnels to the test node, and one whose stream nobody drains, so that its
// queue fills and stays full. The uplink must not hold back the flows of
// the two others while it waits for room that never comes.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "packet_tasks_fixture.hpp"
#include "qel-client/manager/uplink.hpp"
#include "queue_tunnel.hpp"

namespace qel::client {
namespace {

using namespace test;

constexpr std::uint64_t kSecond = 1;
constexpr std::uint64_t kDark = 2;

class UplinkStall : public PacketTasks {
 protected:
  void SetUp() override {
    open();
    auto opener = direct_opener();
    auto t = loop.run(opener->connect(session->endpoint, *session->connector, session->server_name));
    ASSERT_TRUE(t) << t.error().display();
    second = std::move(*t);
    session->paths.insert(kSecond, second);
    session->paths.insert(kDark, dark.tunnel);
    up = core::spawn(loop.io(), uplink_task(session, tunnel, metrics));
  }
  void TearDown() override {
    if (second) second->close(core::CloseCode::Normal, "");
    PacketTasks::TearDown();
  }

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
  std::uint64_t send_errors() const { return drops(DropReason::SendError); }

  std::shared_ptr<transport::Tunnel> second;
  qel::test::QueueTunnel dark{clock};

 private:
  std::uint16_t next_port_ = 1000;
};

TEST_F(UplinkStall, AStalledBondedConnectionHoldsBackNoneOfTheOthers) {
  // One flow on the dark connection until its queue is full.
  const Bytes dark_packet = packet_for(dark.tunnel);
  std::uint64_t injected = 0;
  while (!dark.tunnel->send_blocked() && injected < 10000) {
    adapter->inject(dark_packet);
    ++injected;
    ASSERT_TRUE(eventually([&] { return metrics.tunnel_tx_packets_total.get() == injected; }));
  }
  ASSERT_TRUE(dark.tunnel->send_blocked());

  // The next one waits for room, for a short while: the healthy flows
  // queued behind it go only once that wait is over.
  adapter->inject(dark_packet);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; })) << "no bound on the wait for room";
  const auto deadline = *clock.next_deadline();
  EXPECT_LE(deadline - clock.now(), std::chrono::seconds(1));
  for (int i = 0; i < 4; ++i) {
    adapter->inject(packet_for(tunnel));
    adapter->inject(packet_for(second));
  }
  clock.advance_to(deadline - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(at_node(0) + at_node(1), 0u) << "a congested path gets its wait";
  clock.advance_to(deadline);
  ASSERT_TRUE(eventually([&] { return at_node(0) == 4 && at_node(1) == 4; }))
      << "healthy flows held back: " << at_node(0) << " and " << at_node(1) << " arrived";
  EXPECT_EQ(send_errors(), 1u);

  // Taken for stalled: its later packets are send_error drops at once, and
  // the others go on without another wait (the clock stands still).
  for (int round = 0; round < 4; ++round) {
    adapter->inject(dark_packet);
    adapter->inject(packet_for(tunnel));
    adapter->inject(packet_for(second));
  }
  ASSERT_TRUE(eventually([&] { return at_node(0) == 8 && at_node(1) == 8; }));
  EXPECT_EQ(send_errors(), 5u);
  EXPECT_EQ(clock.sleepers(), 0u);

  // Drained, the connection takes packets again.
  transport::DatagramRing::Item taken;
  while ((*dark.outgoing)->try_pop_swap(taken)) {
  }
  const auto sent = metrics.tunnel_tx_packets_total.get();
  adapter->inject(dark_packet);
  ASSERT_TRUE(eventually([&] { return metrics.tunnel_tx_packets_total.get() == sent + 1; }));
  EXPECT_EQ(send_errors(), 5u);
}

}  // namespace
}  // namespace qel::client
