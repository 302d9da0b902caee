// The session with a node end to end against the test node over TLS on
// loopback: paths, stops, back-off on the manual clock, refusals,
// re-admission, takeover, steering and bonding's start condition. The main
// loop is a scripted stand-in; the packet tasks move plain frames between
// an in-memory adapter and the tunnel.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "core/packet_builders.hpp"
#include "manager_harness.hpp"
#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/timing.hpp"
#include "qel-records/wire_error.hpp"

namespace qel::client {
namespace {

using namespace test;
using core::CloseCode;
using testnode::SessionScript;

// Runs the client session on a loop thread against a node in the same process and judges it by the
// status it publishes, the visits of the scripted main loop and what the node's recorder saw. A
// test calls start_node_with, then adjusts the session or the script, then run, then finish for
// the result. A session that does not end by itself has to be cancelled through stop before
// finish. Time moves only when the test advances the clock, so a back-off wait cannot run out on
// its own.
class RunSession : public ::testing::Test {
 protected:
  // Replaces node and session, so readmit, connections and drivers have to be set on the session
  // after this call. Clock, host, loop script and stop token carry over from an earlier case.
  void start_node_with(std::vector<testnode::ConnectionScript> scripts = {}) {
    node = start_node(std::move(scripts));
    session = session_for(*node, clock, random, device());
    session->host = host;
    session->drivers = loop_script.drivers();
  }

  void run() {
    ASSERT_TRUE(session);
    running.reset();
    running.emplace(loop, session, stop);
  }

  Result<void> finish() { return running->finish(); }

  // Ends the run first, while the session, node, loop and clock it works with still exist.
  ~RunSession() override { running.reset(); }

  bool reconnecting_with(records::DisconnectReason r) const {
    auto now = session->status.current();
    return std::holds_alternative<records::phase::Reconnecting>(now.phase) && now.reason == r;
  }

  // Waits until the session sleeps in its back-off wait, then returns the
  // wait's length.
  Duration backoff_wait_started() {
    // The phase alone is not enough: the deadline is read next, and it exists only once the
    // session sleeps on the clock. Exactly one sleeper also means that the earliest deadline is
    // the back-off's own.
    EXPECT_TRUE(eventually([&] {
      auto now = session->status.current();
      return std::holds_alternative<records::phase::Reconnecting>(now.phase) && clock.sleepers() == 1;
    }));
    auto deadline = clock.next_deadline();
    return deadline ? *deadline - clock.now() : Duration::max();
  }

  std::size_t visits() const { return loop_script.visits().size(); }

  core::ManualClock clock;
  core::SeededRandom random{3};
  LoopThread loop;
  std::unique_ptr<testnode::TestNode> node;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  ScriptedLoop loop_script;
  std::shared_ptr<SessionRecord> session;
  core::CancelToken stop;
  std::optional<SessionRun> running;
};

// The band is a quarter either way with the upper end excluded: 250 ms allows 187.5 up to but not
// including 312.5 ms. The bands of 4 s and 5 s overlap, so the range alone does not tell these two
// steps apart.
void expect_between(Duration wait, Duration base) {
  EXPECT_GE(wait, base * 3 / 4) << "base " << base.count();
  EXPECT_LT(wait, base * 5 / 4) << "base " << base.count();
}

TEST_F(RunSession, EstablishedPathCarriesPacketsAndAStopClosesNormally) {
  start_node_with();
  run();
  ASSERT_TRUE(eventually([&] { return visits() == 1; }));
  auto visit = loop_script.visits().at(0);
  EXPECT_EQ(visit.path_set_size, 1u);
  EXPECT_EQ(visit.state, records::RunState{records::phase::Connected{records::TransportKind::TlsTcp}});
  EXPECT_EQ(visit.kind, transport::TransportKind::TlsTcp);
  EXPECT_EQ(visit.features, core::kFeaturesBase | core::kFeatureFastAuth);
  EXPECT_EQ(host->batches(), std::vector<std::vector<IpNetwork>>{{net("10.7.0.0/16")}});
  ASSERT_TRUE(session->copy);
  EXPECT_EQ(session->copy->paths.size(), 1u);

  // One packet out through the uplink, back swapped by the node's echo.
  auto adapter = std::static_pointer_cast<MemoryAdapter>(session->adapter);
  auto packet = qel_test::ipv4(17, {10, 7, 0, 2}, {10, 7, 9, 9}, {0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00});
  adapter->inject(packet);
  ASSERT_TRUE(eventually([&] { return !adapter->written().empty(); }));
  auto back = adapter->written().at(0);
  ASSERT_EQ(back.size(), packet.size());
  // An IPv4 header holds the source in bytes 12 to 15 and the destination in 16 to 19, so the
  // reply must come from 10.7.9.9.
  EXPECT_TRUE(std::equal(back.begin() + 12, back.begin() + 16, packet.begin() + 16));  // source was the destination

  stop.cancel();
  auto r = finish();
  EXPECT_TRUE(r) << r.error().display();
  auto rec = node->recorder().connection(0);
  // The session can return before the node has read the close frame, so the record is fetched
  // again after this wait.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.close_frame.has_value(); }));
  rec = node->recorder().connection(0);
  EXPECT_EQ(rec->close_frame->code, CloseCode::Normal);
  EXPECT_EQ(rec->close_frame->reason, "client shutting down");
  EXPECT_EQ(session->paths.size(), 0u);
  EXPECT_EQ(session->uplink_limits.tunnel_mtu.load(), 0);
  EXPECT_EQ(session->copy->paths.size(), 0u);
}

TEST_F(RunSession, FailingAttemptsBackOffFromAQuarterSecondToFiveSeconds) {
  SessionScript s;
  s.close_instead_of_hello = core::CLOSE{CloseCode::Shutdown, "maintenance"};
  start_node_with({script_with(s)});
  run();
  // Doubling from 250 ms gives 4 s at the fifth wait; the sixth would be 8 s and is held at 5 s.
  const Duration expected[] = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    auto wait = backoff_wait_started();
    expect_between(wait, expected[i]);
    EXPECT_TRUE(reconnecting_with(records::DisconnectReason::ConnectFailed));
    EXPECT_EQ(node->recorder().connection_count(), i + 1);
    clock.advance(wait);
    // Waiting for the next connection keeps the next turn from measuring the wait that has just
    // ended.
    ASSERT_TRUE(eventually([&] { return node->recorder().connection_count() == i + 2; }));
  }
  // A stop during the wait ends the session quietly.
  backoff_wait_started();
  stop.cancel();
  EXPECT_TRUE(finish());
  EXPECT_EQ(visits(), 0u);
  auto text = std::get<records::phase::Reconnecting>(session->status.current().phase).text;
  EXPECT_EQ(text.rfind("connect failed: ", 0), 0u) << text;
}

// Each case must end with an error and without a stop, where a plain connection failure would be
// retried. If a refusal were retried too, finish would wait on a clock that nobody advances.
TEST_F(RunSession, RefusalsEndTheSession) {
  struct Case {
    const char* name;
    SessionScript script;
    std::string error;
  };
  SessionScript mismatch;
  mismatch.close_instead_of_hello = core::CLOSE{CloseCode::VersionMismatch, ""};
  SessionScript versions;
  versions.versions = {1, 2};
  SessionScript unknown;
  // An empty list differs from the default: with it the node knows no key and refuses this client,
  // while the default script lets it in.
  unknown.known_keys = std::vector<core::PublicKey>{};
  const Case cases[] = {
      {"version mismatch", mismatch, "cannot connect: no protocol version in common with the server"},
      {"other version list", versions, "cannot connect: server selected an unsupported protocol version"},
      {"key refused, no re-admission", unknown, "server rejected this peer's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_node_with({script_with(c.script)});
    stop = core::CancelToken();
    run();
    auto r = finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    node->stop();
  }
}

TEST_F(RunSession, ReadmissionAsBeforeOpensANewPathAtOnce) {
  SessionScript refused;
  refused.known_keys = std::vector<core::PublicKey>{};
  start_node_with({script_with(refused), script_with({})});
  std::atomic<int> calls = 0;
  session->readmit = [&calls]() -> asio::awaitable<Result<Readmission>> {
    ++calls;
    // Same sets in another order and with duplicates.
    co_return Readmission{{net("10.7.0.2/32"), net("10.7.0.2/32")}, {net("10.7.0.0/16")}, 0};
  };
  run();
  // The clock stands still, so this visit can come only if the second attempt follows without a
  // back-off wait.
  ASSERT_TRUE(eventually([&] { return visits() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(node->recorder().connection_count(), 2u);
  EXPECT_EQ(clock.now(), core::ManualClock().now());  // no back-off wait in between
  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(RunSession, ReadmissionChangedOrFailedEndsTheSession) {
  struct Case {
    const char* name;
    Result<Readmission> answer;
    bool reassigned;
    std::string error;
  };
  const Case cases[] = {
      {"other addresses", Readmission{{net("10.7.0.3/32")}, {net("10.7.0.0/16")}, 0}, true,
       "the server admitted this device again with another configuration"},
      {"no addresses", Readmission{{}, {net("10.7.0.0/16")}, 0}, true,
       "the server admitted this device again with another configuration"},
      {"feature 0x20 flipped", Readmission{{net("10.7.0.2/32")}, {net("10.7.0.0/16")}, 0x20}, true,
       "the server admitted this device again with another configuration"},
      {"re-admission failed", std::unexpected(Error("the node keeps turning this device away")), false,
       "server rejected this peer's key: the node keeps turning this device away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionScript refused;
    refused.known_keys = std::vector<core::PublicKey>{};
    start_node_with({script_with(refused)});
    auto answer = c.answer;
    session->readmit = [answer]() -> asio::awaitable<Result<Readmission>> { co_return answer; };
    stop = core::CancelToken();
    run();
    auto r = finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().is<Reassigned>(), c.reassigned);
    // The two kinds exclude each other: a changed configuration gives Reassigned, while a failed
    // re-admission stays a Rejected error with the cause appended to its text.
    EXPECT_EQ(r.error().find<records::Rejected>() != nullptr, !c.reassigned);
    node->stop();
  }
}

TEST_F(RunSession, TakeoverWaitsAboutFiveSecondsAndPublishesSuperseded) {
  start_node_with();
  // Scripts are used up one per visit; once they run out, a visit lasts until the stop, as the
  // second one does here.
  loop_script.add(ScriptedLoop::end_with(path_end::Superseded{}));
  run();
  auto wait = backoff_wait_started();
  // An ordinary first wait would be near 250 ms; a takeover goes straight to the longest step,
  // 3.75 to 6.25 s with jitter.
  expect_between(wait, 5s);
  EXPECT_TRUE(reconnecting_with(records::DisconnectReason::Superseded));
  EXPECT_EQ(std::get<records::phase::Reconnecting>(session->status.current().phase).text,
            "another device is using this identity");
  clock.advance(wait);
  ASSERT_TRUE(eventually([&] { return visits() == 2; }));
  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(RunSession, LostPathsReconnectAfterTheBackoffOrAtOnceOnANetworkChange) {
  start_node_with();
  loop_script.add(ScriptedLoop::end_with(path_end::Lost{records::DisconnectReason::NetworkChanged, ""}));
  // The node drops the TCP connection; the path ends when the tunnel does.
  loop_script.add([](std::shared_ptr<transport::Tunnel> t, core::CancelToken) -> asio::awaitable<PathEnd> {
    // Holds the visit open until the tunnel ends, so the abort below decides when the path is
    // lost.
    co_await t->closed();
    co_return path_end::Lost{records::DisconnectReason::ConnectionLost, "tunnel ended"};
  });
  run();
  ASSERT_TRUE(eventually([&] { return visits() == 2; }));  // network change: no wait
  EXPECT_EQ(node->recorder().connection_count(), 2u);
  node->connection(1).abort();
  auto wait = backoff_wait_started();
  expect_between(wait, 250ms);  // a path reset the back-off
  EXPECT_EQ(std::get<records::phase::Reconnecting>(session->status.current().phase).text,
            "connection lost: tunnel ended");
  clock.advance(wait);
  ASSERT_TRUE(eventually([&] { return visits() == 3; }));
  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(RunSession, ReconnectRequestCutsTheWaitShortAndResetsTheBackoff) {
  SessionScript s;
  s.close_instead_of_hello = core::CLOSE{CloseCode::Shutdown, ""};
  start_node_with({script_with(s)});
  run();
  clock.advance(backoff_wait_started());                // 250 ms
  expect_between(backoff_wait_started(), 500ms);       // now 500 ms
  // The clock is not advanced after this, so the third connection can come only from the request.
  session->steering.bump(records::SteerAction::Reconnect);
  ASSERT_TRUE(eventually([&] { return node->recorder().connection_count() == 3; }));
  // Without the reset this wait would be the third step, 750 ms at the least.
  expect_between(backoff_wait_started(), 250ms);
  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(RunSession, PacketSideFailureEndsTheSessionAfterAnInternalClose) {
  start_node_with();
  // Failed differs from Lost: the session does not reconnect but returns this error, so the test
  // needs no stop.
  loop_script.add(ScriptedLoop::end_with(path_end::Failed{Error("tun device failed: gone")}));
  run();
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tun device failed: gone");
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.close_frame.has_value(); }));
  EXPECT_EQ(node->recorder().connection(0)->close_frame->code, CloseCode::Internal);
}

TEST_F(RunSession, ResumedSessionKeepsItsCopy) {
  SessionScript s;
  // A fixed identifier makes both connections answer with the same session, which is the condition
  // for keeping the copy. With a new identifier the changed routes would be replaced by the
  // allowed networks.
  s.session_id = std::array<std::uint8_t, 16>{7, 7, 7};
  start_node_with({script_with(s)});
  loop_script.add([this](std::shared_ptr<transport::Tunnel>, core::CancelToken) -> asio::awaitable<PathEnd> {
    // The loop thread writes the copy that the test thread reads below, so both take the session's
    // mutex; nothing is awaited while it is held.
    std::lock_guard lock(session->mu);
    session->copy->routes = {net("10.9.0.0/16")};  // as a ROUTE would
    co_return path_end::Lost{records::DisconnectReason::NetworkChanged, ""};
  });
  run();
  ASSERT_TRUE(eventually([&] { return visits() == 2; }));
  {
    std::lock_guard lock(session->mu);
    EXPECT_EQ(session->copy->routes, std::vector<IpNetwork>{net("10.9.0.0/16")});
  }
  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(RunSession, BondingStartsOnlyWithTwoConnectionsAndTheNodesBit) {
  struct Case {
    std::uint32_t connections;
    std::uint64_t node_features;
    bool bonding;
  };
  const Case cases[] = {
      {1, core::kFeaturesMultiConnection, false},
      {2, core::kFeaturesBase, false},
      {2, core::kFeaturesMultiConnection, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    SessionScript s;
    s.features = c.node_features;
    start_node_with({script_with(s)});
    session->connections = c.connections;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    session->drivers.bonding = [started, stopped](std::shared_ptr<SessionRecord>, core::CancelToken token,
                                                  SessionId) -> asio::awaitable<void> {
      started->store(true);
      co_await token.cancelled();
      stopped->store(true);
    };
    // From the second case on the old token is already cancelled, and a session started on it
    // would stop at once.
    stop = core::CancelToken();
    run();
    ASSERT_TRUE(eventually([&] { return visits() >= 1; }));
    stop.cancel();
    EXPECT_TRUE(finish());
    EXPECT_EQ(started->load(), c.bonding);
    EXPECT_EQ(stopped->load(), c.bonding);  // stopped and awaited before the session returned
    node->stop();
    // Clears the visits, since otherwise the next case would find its first visit already counted
    // and stop too early.
    loop_script.reset();
  }
}

TEST(Readmission, UnchangedComparesSortedSetsAndBit0x20) {
  const std::vector<IpNetwork> addresses{net("10.0.0.2/32"), net("fd00::2/128")};
  const std::vector<IpNetwork> allowed{net("10.0.0.0/8"), net("fd00::/8")};
  struct Case {
    const char* name;
    Readmission r;
    bool unchanged;
  };
  const Case cases[] = {
      {"same", {addresses, allowed, 0}, true},
      {"reordered with duplicates", {{net("fd00::2/128"), net("10.0.0.2/32"), net("fd00::2/128")}, {allowed[1], allowed[0]}, 0}, true},
      {"other bits only", {addresses, allowed, 0x41F}, true},
      {"empty addresses", {{}, allowed, 0}, false},
      {"other route", {addresses, {net("10.0.0.0/8")}, 0}, false},
      {"bit 0x20", {addresses, allowed, 0x20}, false},
  };
  // The previous features are 0, so just bit 0x20 of the answer decides: 0x41F has bits 0 to 4 and
  // 10 set but not bit 5, and counts as unchanged. Lists are compared without regard to order and
  // repeats, so three addresses with one repeated equal the two stored ones.
  for (const auto& c : cases) EXPECT_EQ(readmission_unchanged(c.r, addresses, allowed, 0), c.unchanged) << c.name;
}

}  // namespace
}  // namespace qel::client
