// The session record's shared pieces: path set, path table, session copy,
// connection numbers, status texts and steering counters.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ip_text.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/manager/steering.hpp"
#include "qel-records/message.hpp"
#include "qel-records/status.hpp"
#include "test_device.hpp"

namespace qel::client {
namespace {

using testing::device;

using qel::test::net;

// Checks the shared state of a session piece by piece, without a node or a live tunnel. Paths are
// inserted as null tunnels since only their numbers and order count, and the record's lists,
// lookups and session copy are read back right after a call. The status and steering tests look at
// what a writer leaves for subscribers: the latest value and a change mark, not a queue of events.
// The last test runs coroutines on its own loop to show that copies of a re-admission function
// share one context.
std::vector<std::uint64_t> numbers(const PathSet& set) {
  std::vector<std::uint64_t> out;
  for (const auto& e : set.entries()) out.push_back(e.number);
  return out;
}

TEST(PathSet, InsertReplacesAndAppendsRemoveKeepsOrder) {
  PathSet set;
  set.insert(0, nullptr);
  set.insert(4, nullptr);
  set.insert(7, nullptr);
  EXPECT_EQ(numbers(set), (std::vector<std::uint64_t>{0, 4, 7}));
  set.insert(0, nullptr);  // present: replaced, moved to the end
  EXPECT_EQ(numbers(set), (std::vector<std::uint64_t>{4, 7, 0}));
  set.remove(9);  // absent: nothing changes
  EXPECT_EQ(numbers(set), (std::vector<std::uint64_t>{4, 7, 0}));
  set.remove(7);
  EXPECT_EQ(numbers(set), (std::vector<std::uint64_t>{4, 0}));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.read([](const auto& entries) { return entries.front().number; }), 4u);
}

TEST(PathTable, NumbersAreTheLowestFreeAndThresholdsAtLeastOne) {
  PathTable t;
  EXPECT_EQ(t.add(transport::TransportKind::Quic, 0, 0, 0), 0u);
  EXPECT_EQ(t.add(transport::TransportKind::TlsTcp, 0, 3, 5), 1u);
  // A threshold of 0 is raised to 1, so one missed answer is the least that fails a path.
  EXPECT_EQ(t.find(0)->estimator.fail_threshold(), 1u);
  EXPECT_EQ(t.find(1)->kind, transport::TransportKind::TlsTcp);
  t.remove(0);
  EXPECT_EQ(t.find(0), nullptr);
  // Number 1 is still in use, so the freed 0 is given out again rather than 2.
  EXPECT_EQ(t.add(transport::TransportKind::Quic, 0, 3, 5), 0u);
  EXPECT_EQ(t.size(), 2u);
}

TEST(SessionCopy, KeptForTheSameIdentifierReplacedForAnother) {
  SessionRecord s(device());
  s.set_allowed_networks({net("10.0.0.0/8")});
  s.configured_mtu = 1400;
  const SessionId first{1, 2, 3};
  // False means a new copy was built from the record's allowed networks and configured MTU; true,
  // below, means the old one was kept with what the node had pushed.
  EXPECT_FALSE(s.keep_or_replace_copy(first));
  ASSERT_TRUE(s.copy);
  EXPECT_EQ(s.copy->routes, std::vector<IpNetwork>{net("10.0.0.0/8")});
  EXPECT_EQ(s.copy->mtu.configured, 1400);
  // The node pushed routes and an MTU meanwhile.
  s.copy->routes = {net("192.168.0.0/16")};
  s.copy->mtu.node = 1300;
  EXPECT_TRUE(s.keep_or_replace_copy(first));
  EXPECT_EQ(s.copy->routes, std::vector<IpNetwork>{net("192.168.0.0/16")});
  EXPECT_EQ(s.copy->mtu.node, 1300);
  // Another identifier drops the pushed state: the routes come from the record again and the
  // node's MTU is unset.
  EXPECT_FALSE(s.keep_or_replace_copy(SessionId{9}));
  EXPECT_EQ(s.copy->routes, std::vector<IpNetwork>{net("10.0.0.0/8")});
  EXPECT_EQ(s.copy->mtu.node, std::nullopt);
}

TEST(SessionRecord, SetsKeepListsAndLookupsTogether) {
  SessionRecord s(device());
  s.set_allowed_networks({net("10.1.0.0/16"), net("fd00::/8")});
  EXPECT_TRUE(s.allowed_set.contains(*IpAddr::parse("10.1.2.3")));
  EXPECT_FALSE(s.allowed_set.contains(*IpAddr::parse("10.2.0.1")));
  s.set_addresses({net("10.1.0.7/16"), net("fd00::7/64")});
  EXPECT_EQ(s.address_set.v4, std::vector<IpNetwork>{net("10.1.0.0/16")});
  EXPECT_EQ(s.address_set.v6, std::vector<IpNetwork>{net("fd00::/64")});
  EXPECT_EQ(s.addresses.front(), net("10.1.0.7/16"));  // host bits kept for the adapter
  s.set_blocked_networks({net("10.1.9.0/24")});
  EXPECT_TRUE(s.blocked_set.contains(*IpAddr::parse("10.1.9.9")));
}

TEST(ConnectionNumbers, BondedNumbersStartAtOneAndNeverRepeat) {
  const auto a = next_connection_number();
  const auto b = next_connection_number();
  EXPECT_GE(a, 1u);
  // The counter is shared by the whole process, so only the order of the two numbers is tested,
  // not their exact values.
  EXPECT_GT(b, a);
  EXPECT_NE(a, kMainConnection);
}

TEST(UplinkLimits, SetAndCleared) {
  SessionRecord s(device());
  s.uplink_limits.set(1380, 1361);
  EXPECT_EQ(s.uplink_limits.tunnel_mtu.load(), 1380);
  EXPECT_EQ(s.uplink_limits.datagram_limit.load(), 1361u);
  s.uplink_limits.clear();
  EXPECT_EQ(s.uplink_limits.tunnel_mtu.load(), 0);
  EXPECT_EQ(s.uplink_limits.datagram_limit.load(), 0u);
}

TEST(StatusTx, PhaseTextsAndReasons) {
  struct Case {
    records::DisconnectReason reason;
    std::string detail;
    std::string text;
  };
  const Case cases[] = {
      {records::DisconnectReason::ConnectFailed, "", "connect failed"},
      {records::DisconnectReason::ConnectFailed, "connect failed", "connect failed"},
      {records::DisconnectReason::ServerClosed, "closed by server: Shutdown bye",
       "the server closed the connection: closed by server: Shutdown bye"},
      {records::DisconnectReason::Superseded, "", "another device is using this identity"},
      {records::DisconnectReason::HeavyLoss, "", "heavy packet loss, changing transport"},
  };
  for (const auto& c : cases) {
    records::StatusTx tx;
    // The detail follows the reason's text after a colon, but is dropped when it is empty or
    // repeats that text: ConnectFailed with the detail "connect failed" stays "connect failed".
    tx.set_phase(c.reason, c.detail);
    auto now = tx.current();
    EXPECT_EQ(now.phase, records::RunState{records::phase::Reconnecting{c.text}});
    EXPECT_EQ(now.reason, c.reason);
  }
}

TEST(StatusTx, SetDetailClearsTheReasonExceptForReconnecting) {
  records::StatusTx tx;
  tx.set_phase(records::DisconnectReason::ProbesUnanswered, "");
  tx.set_detail(records::phase::Reconnecting{"still trying"});
  // A new Reconnecting text keeps the earlier reason; moving on to Connected clears it, so a
  // connected status carries no old fault.
  EXPECT_EQ(tx.current().reason, records::DisconnectReason::ProbesUnanswered);
  tx.set_detail(records::phase::Connected{records::TransportKind::TlsTcp});
  EXPECT_EQ(tx.current().reason, std::nullopt);
  auto wire = records::WirePhase::from_status(tx.current().phase, tx.current().reason);
  EXPECT_EQ(wire.state, records::PhaseState::Connected);
  EXPECT_EQ(wire.transport, records::TransportKind::TlsTcp);
  EXPECT_EQ(wire.text, std::nullopt);
  EXPECT_EQ(wire.reason, std::nullopt);
  EXPECT_EQ(records::disconnect_reason_from_code(255), std::nullopt);
  EXPECT_EQ(records::disconnect_reason_from_code(10), std::nullopt);
}

TEST(StatusTx, LateSubscriberWakesOnlyForLaterWrites) {
  records::StatusTx tx;
  tx.set_detail(records::phase::Connecting{});
  auto rx = tx.subscribe();
  // The Connecting write came before the subscription and counts as seen, so a subscriber that
  // needs the present state has to read it too.
  EXPECT_FALSE(rx.has_changed());
  tx.set_detail(records::phase::Connected{records::TransportKind::Quic});
  EXPECT_TRUE(rx.has_changed());
}

TEST(SteerChannels, CountedNotQueued) {
  SteerChannels steer;
  // The copy shares its counters with the original, which is why bumps through one reach
  // subscribers of the other.
  SteerChannels service_view = steer;  // the service host's copy
  auto rx = steer.subscribe(records::SteerAction::Reconnect);
  auto other = steer.subscribe(records::SteerAction::RouteSync);
  service_view.bump(records::SteerAction::Reconnect);
  service_view.bump(records::SteerAction::Reconnect);
  // Two bumps give a count of 2 but a single change mark, so a reader cannot take the mark for
  // exactly one request.
  EXPECT_EQ(steer.value(records::SteerAction::Reconnect), 2u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(other.has_changed());
  // A new subscriber takes the current count as seen.
  EXPECT_FALSE(steer.subscribe(records::SteerAction::Reconnect).has_changed());
}

}  // namespace
}  // namespace qel::client

namespace qel::client {
namespace {

TEST(ReadmitFn, EachCallStartsItsOwnReadmissionOverOneSharedContext) {
  struct Context {
    int calls = 0;
  };
  auto readmit = make_readmit_fn(Context{}, [](std::shared_ptr<Context> ctx) -> boost::asio::awaitable<Result<Readmission>> {
    ++ctx->calls;
    co_return Readmission{{}, {}, static_cast<std::uint64_t>(ctx->calls)};
  });
  ReadmitFn copy = readmit;
  boost::asio::io_context io;
  std::vector<std::uint64_t> seen;
  // An awaitable runs nothing until it is spawned, so the count is still 0 after both calls.
  auto first = readmit();
  auto second = copy();  // started before the first ran: independent
  for (auto* f : {&first, &second})
    boost::asio::co_spawn(io, std::move(*f), [&](std::exception_ptr, Result<Readmission> r) { seen.push_back(r->features); });
  io.run();
  // Both calls raise the same counter: private contexts would give 1 and 1.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(reassigned_error().display(), "the server admitted this device again with another configuration");
  EXPECT_TRUE(reassigned_error().is<Reassigned>());
}

}  // namespace
}  // namespace qel::client
