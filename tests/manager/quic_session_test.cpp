// A whole session over QUIC against the test node's QUIC face, whose
// session role answers on the CONNECT stream's DATA: the handshake, the
// pushed configuration, and datagrams both ways through the face's hooks.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "manager_harness.hpp"
#include "qel-client/manager/downlink.hpp"
#include "qel-client/manager/pushed_config.hpp"
#include "qel-core/control.hpp"
#include "test_node/quic_face.hpp"

namespace qel::client {
namespace {

using namespace test;

// The client's control messages as the face received them.
std::vector<core::ControlMessage> decoded(const Bytes& bytes) {
  core::ControlBuffer buffer;
  buffer.append(bytes);
  std::vector<core::ControlMessage> out;
  for (;;) {
    auto m = core::decode_control(buffer, core::kControlBodyCap);
    if (!m || !*m) return out;
    out.push_back(std::move(**m));
  }
}

// IPv4/UDP 10.7.0.2 -> 10.7.0.1, payload "hi" (header sum included).
const Bytes kPacket = {0x45, 0x00, 0x00, 0x1e, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x66, 0xbe, 0x0a, 0x07, 0x00,
                       0x02, 0x0a, 0x07, 0x00, 0x01, 0x03, 0xe8, 0x07, 0xd0, 0x00, 0x0a, 0x00, 0x00, 'h',  'i'};

asio::awaitable<std::thread::id> this_thread_id() { co_return std::this_thread::get_id(); }

// The program's downlink, noting the thread it runs on.
asio::awaitable<transport::TransportError> noted_downlink(std::atomic<std::thread::id>* ran_on,
                                                          std::shared_ptr<SessionRecord> s,
                                                          std::shared_ptr<transport::Tunnel> t) {
  ran_on->store(std::this_thread::get_id());
  auto running = downlink_task(std::move(s), std::move(t));
  co_return co_await std::move(running);
}

// The downlink runs on a loop of its own, and hands the datagrams the QUIC
// connection's loop takes in to the adapter from there.
TEST(QuicFaceSession, HandshakePushesAndDatagramsOverQuic) {
  std::mutex mu;
  std::vector<Bytes> at_node;
  std::atomic<int> established{0};
  testnode::QuicFaceOptions o;
  testnode::SessionScript script;
  script.after_auth = {core::ROUTE{0, {net("10.7.1.0/24")}}, core::PING{5}};
  o.session = script;
  o.on_datagram = [&](Bytes d) {
    std::lock_guard lock(mu);
    at_node.push_back(std::move(d));
  };
  o.on_established = [&] { ++established; };
  auto face = testnode::QuicFace::start(o, node_certificates());
  ASSERT_TRUE(face) << face.error().display();

  core::ManualClock clock;
  core::SeededRandom random{3};
  LoopThread loop;
  LoopThread downlinks;
  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  auto s = std::make_shared<SessionRecord>(std::move(*identity));
  s->server_name = "localhost";
  s->trust = transport::trust::Pinned{node_certificates().leaf_spki_sha256()};
  s->transport_mode = transport::TransportMode::Udp;
  auto connector = transport::Connector::make(s->trust, s->transport_options, s->transport_mode);
  ASSERT_TRUE(connector);
  s->connector = std::make_shared<const transport::Connector>(std::move(*connector));
  s->endpoint = SocketAddr{IpAddr::v4(127, 0, 0, 1), (*face)->port(), 0};
  s->clock = &clock;
  s->random = &random;
  s->set_addresses({net("10.7.0.2/32")});
  s->set_allowed_networks({net("10.7.0.0/16")});
  s->route_plan = {net("10.7.0.0/16")};
  auto adapter = std::make_shared<MemoryAdapter>();
  s->adapter = adapter;
  auto host = std::make_shared<InstallingHost>();
  s->host = host;
  s->drivers.uplink = plain_uplink;
  std::atomic<std::thread::id> downlink_ran_on;
  s->drivers.downlink = [&downlink_ran_on](std::shared_ptr<SessionRecord> r, std::shared_ptr<transport::Tunnel> t) {
    return noted_downlink(&downlink_ran_on, std::move(r), std::move(t));
  };
  s->downlink_executor = downlinks.io().get_executor();
  s->drivers.drive = drive_session;

  core::CancelToken stop;
  std::promise<Result<void>> result;
  asio::co_spawn(loop.io(), run_session(s, stop), [&](std::exception_ptr e, Result<void> r) {
    if (e) result.set_exception(e);
    else result.set_value(std::move(r));
  });

  ASSERT_TRUE(eventually([&] {
    const auto now = s->status.current();
    auto* c = std::get_if<records::phase::Connected>(&now.phase);
    return c && c->transport == records::TransportKind::Quic;
  }));
  // The pushed ROUTE replaced the plan and went to the host after the first batch.
  ASSERT_TRUE(eventually([&] { return host->batches().size() >= 2; }));
  EXPECT_EQ(host->batches().front(), std::vector<IpNetwork>{net("10.7.0.0/16")});
  EXPECT_EQ(host->batches().back(), std::vector<IpNetwork>{net("10.7.1.0/24")});
  EXPECT_EQ(established.load(), 1);
  const auto record = (*face)->record();
  ASSERT_EQ(record.auth.size(), 1u);
  EXPECT_TRUE(record.auth[0].accepted);
  EXPECT_TRUE(record.session_id.has_value());

  // The node's PING gets its PONG on the same stream.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : decoded((*face)->record().control))
      if (auto* pong = std::get_if<core::PONG>(&m); pong && pong->value == 5) return true;
    return false;
  }));

  // A packet from the adapter reaches the face's hook as a data frame; one
  // the face sends reaches the adapter.
  adapter->inject(kPacket);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !at_node.empty();
  }));
  {
    std::lock_guard lock(mu);
    Bytes frame{0x00};
    frame.insert(frame.end(), kPacket.begin(), kPacket.end());
    EXPECT_EQ(at_node.front(), frame);
  }
  Bytes back{0x00};
  back.insert(back.end(), kPacket.begin(), kPacket.end());
  (*face)->send_datagram(back);
  ASSERT_TRUE(eventually([&] { return !adapter->written().empty(); }));
  EXPECT_EQ(adapter->written().front(), kPacket);
  EXPECT_EQ(downlink_ran_on.load(), downlinks.run(this_thread_id()));
  EXPECT_NE(downlink_ran_on.load(), loop.run(this_thread_id()));
  // Several handed over together arrive as they were, in order.
  std::vector<Bytes> together, want{kPacket};
  for (char c : {'a', 'b', 'c'}) {
    Bytes p = kPacket;
    p.back() = static_cast<std::uint8_t>(c);
    Bytes f{0x00};
    f.insert(f.end(), p.begin(), p.end());
    together.push_back(std::move(f));
    want.push_back(std::move(p));
  }
  (*face)->send_datagrams(together);
  ASSERT_TRUE(eventually([&] { return adapter->written().size() >= want.size(); }));
  EXPECT_EQ(adapter->written(), want);

  stop.cancel();
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

}  // namespace
}  // namespace qel::client
