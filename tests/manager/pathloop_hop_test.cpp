// The path's hop control over a real QUIC tunnel to the test node's QUIC
// face with hop ports: the node's ranges turn hopping on, a move lands on
// a hop port and the node sees packets there, an empty list goes back to
// the node's own port.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "manager_harness.hpp"
#include "qel-client/manager/loss_adaptation.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"
#include "qel-transport/tls_trust.hpp"
#include "test_node/quic_face.hpp"

namespace qel::client {
namespace {

using namespace test;

transport::QuicSettings quic_settings() {
  transport::QuicSettings s;
  auto config = transport::TlsClientConfig::make(transport::trust::Pinned{node_certificates().leaf_spki_sha256()},
                                                 {transport::TlsVersion::Tls13});
  EXPECT_TRUE(config.has_value());
  (*config)->set_alpn({"h3"});
  s.client_config = *config;
  s.handshake_timeout = 3s;
  return s;
}

asio::awaitable<bool> send_one(std::shared_ptr<transport::Tunnel> t) {
  const std::uint8_t frame[] = {0x00, 0x45};
  co_return t->send_datagram(ByteView(frame, sizeof frame)).has_value();
}

TEST(PathHops, TheNodesRangesMoveAQuicPathAndAnEmptyListBringsItBack) {
  testnode::QuicFaceOptions o;
  o.hop_port_count = 3;
  auto face = testnode::QuicFace::start(o, node_certificates());
  ASSERT_TRUE(face) << face.error().display();
  LoopThread loop;
  auto tunnel = loop.run(transport::connect_quic(SocketAddr{IpAddr::v4(127, 0, 0, 1), (*face)->port(), 0},
                                                 quic_settings(), "localhost"));
  ASSERT_TRUE(tunnel) << tunnel.error().display();
  auto hops = tunnel_hop_control(**tunnel);
  ASSERT_TRUE(hops->can_move());

  std::vector<core::PortRange> ranges;
  for (auto p : (*face)->hop_ports()) ranges.push_back({p, p});
  auto on = hops->set_hop_ports(ranges);
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_TRUE(*on);

  auto moved = hops->hop_now();
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_TRUE(*moved);
  const auto port = **moved;
  EXPECT_TRUE(std::ranges::any_of(ranges, [&](const core::PortRange& r) { return r.first == port; }));
  ASSERT_TRUE(eventually([&] {
    (void)loop.run(send_one(*tunnel));
    return (*face)->record().local_ports.contains(port);
  })) << "the node sees the path on its hop port";

  auto off = hops->set_hop_ports({});
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(*off);
  auto rebound = hops->rebind();
  ASSERT_TRUE(rebound) << rebound.error().display();
  EXPECT_TRUE(*rebound);
  EXPECT_TRUE(loop.run(send_one(*tunnel)));
  (*tunnel)->close(core::CloseCode::Normal, "");
}

}  // namespace
}  // namespace qel::client
