#pragma once
// Fixture of the packet task tests: a TLS tunnel to the test node on
// loopback (the node records every datagram it gets and can send its own),
// an in-memory adapter, a metric set of the test's own and a manual clock.

#include <gtest/gtest.h>

#include "core/packet_builders.hpp"
#include "manager_harness.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client::test {

using observe::DropReason;
using qel_test::V4;
using qel_test::V6;

inline const core::Identity& packet_device() {
  static const auto id = *core::Identity::generate();
  return id;
}

// Inside the session's addresses (10.7.0.2/32) and allowed networks
// (10.7.0.0/16).
inline constexpr V4 kHost4 = {10, 7, 0, 2};
inline constexpr V4 kPeer4 = {10, 7, 1, 1};

inline Bytes udp4(std::size_t payload, V4 src = kHost4, V4 dst = kPeer4, std::uint16_t sport = 5000) {
  return qel_test::ipv4(17, src, dst, qel_test::udp(sport, 53, qel_test::filler(payload)));
}

class PacketTasks : public ::testing::Test {
 protected:
  void open(testnode::EchoMode echo = testnode::EchoMode::Off) {
    testnode::ConnectionScript script;
    script.stream.echo = echo;
    node = start_node({script});
    session = session_for(*node, clock, random, packet_device());
    adapter = std::static_pointer_cast<MemoryAdapter>(session->adapter);
    auto opener = direct_opener();
    auto t = loop.run(opener->connect(session->endpoint, *session->connector, session->server_name));
    if (!t) throw std::runtime_error(t.error().display());
    tunnel = std::move(*t);
    session->paths.insert(kMainConnection, tunnel);
    session->uplink_limits.set(1280, 1361);
  }

  void TearDown() override {
    loop.run([](std::optional<UplinkHandle> u, std::optional<DownlinkHandle> d) -> asio::awaitable<int> {
      if (u) co_await u->stop();
      if (d) co_await d->stop();
      co_return 0;
    }(up, down));
    if (tunnel) tunnel->close(core::CloseCode::Normal, "");
    if (node) node->stop();
  }

  // The datagrams the node got so far.
  std::vector<Bytes> received() const {
    auto c = node->recorder().connection(0);
    return c ? c->datagrams : std::vector<Bytes>{};
  }
  bool wait_received(std::size_t n) {
    return node->recorder().wait_for_connection(0, [n](const auto& c) { return c.datagram_count >= n; });
  }
  std::uint64_t drops(DropReason r) const { return metrics.tunnel_drop(r).get(); }

  LoopThread loop;
  core::ManualClock clock;
  core::SeededRandom random{11};
  observe::MetricRegistry metrics;
  std::unique_ptr<testnode::TestNode> node;
  std::shared_ptr<SessionRecord> session;
  std::shared_ptr<MemoryAdapter> adapter;
  std::shared_ptr<transport::Tunnel> tunnel;
  std::optional<UplinkHandle> up;
  std::optional<DownlinkHandle> down;
};

}  // namespace qel::client::test
