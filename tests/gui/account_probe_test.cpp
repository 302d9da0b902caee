// The node latency probe against loopback listeners and closed ports.

#include <array>

#include <gtest/gtest.h>

#include "account_support.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/account/probe.hpp"
#include "run_sync.hpp"
#include "started_pool.hpp"

namespace qel::gui {
namespace {

using test::Listener;

// Probes nodes on the loopback interface and checks what is reported for those that answer and
// those that cannot be measured. A task run yields one event with an entry per node in list order,
// where an empty latency means no measurement. The builder makes a node that can be probed, and
// each test node then departs from it in one respect.
records::Node node(std::string id, std::string host, std::uint16_t port, bool tcp = true) {
  records::Node n;
  n.id = std::move(id);
  n.name = n.id;
  n.host = std::move(host);
  n.port = port;
  n.tcp = tcp;
  n.pin = base64url_encode(std::array<std::uint8_t, 32>{});
  return n;
}

TEST(NodeProbe, AddressText) {
  EXPECT_EQ(probe_address(node("a", "192.0.2.1", 443)), "192.0.2.1:443");
  // An IPv6 host is bracketed to keep its colons apart from the one before the port.
  EXPECT_EQ(probe_address(node("a", "2001:db8::1", 8443)), "[2001:db8::1]:8443");
}

TEST(NodeProbe, MeasuresTheNodesThatAnswerInListOrder) {
  Listener live;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(2);
  core::WorkerPool& pool = *pool_owner;
  // Points at the listening port, as "udp-only" does, so it is the pin or the tcp flag, not a
  // refused connection, that leaves the latency empty.
  auto bad_pin = node("bad-pin", "127.0.0.1", live.port());
  bad_pin.pin = "short";
  std::vector<records::Node> nodes{
      node("closed", "127.0.0.1", testcp::TestControlPlane::unused_port()),
      node("live", "127.0.0.1", live.port()),
      node("udp-only", "127.0.0.1", live.port(), false),
      bad_pin,
  };
  AccountEvents events;
  int repaints = 0;
  AccountTaskContext ctx{nullptr, events.sender(), [&] { ++repaints; }};
  qel::test::run_sync(probe_nodes_task(ctx, ProbeContext{&pool}, nodes));
  auto got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  // The repaint is asked for once for the whole list, not once per node.
  EXPECT_EQ(repaints, 1);
  const auto& l = std::get<event::LatenciesMeasured>(got.front()).latencies;
  ASSERT_EQ(l.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(l[i].node_id, nodes[i].id);
  EXPECT_FALSE(l[0].latency_ms);
  ASSERT_TRUE(l[1].latency_ms);
  EXPECT_GE(*l[1].latency_ms, 1u);  // a sub-millisecond connect still counts as 1
  EXPECT_FALSE(l[2].latency_ms);
  EXPECT_FALSE(l[3].latency_ms);

  // An empty list still sends its event, so whoever waits for the result is not left waiting.
  qel::test::run_sync(probe_nodes_task(ctx, ProbeContext{&pool}, {}));
  got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<event::LatenciesMeasured>(got.front()).latencies.empty());
}

}  // namespace
}  // namespace qel::gui
