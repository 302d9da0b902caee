// A bonded connection against the test node over TLS on loopback, driven
// on an event loop this thread polls, with the manual clock for the
// back-off and the probe deadlines; and one session under load whose
// controller opens an extra connection at the node.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/packet_builders.hpp"
#include "manager_harness.hpp"
#include "qel-client/manager/bonded_connection.hpp"
#include "qel-client/manager/bonding.hpp"
#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/probe_loop.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {
namespace {

using namespace test;
using core::CloseCode;
using testnode::ConnectionRecord;
using testnode::SessionScript;

// JoinsTheSessionAndLeavesCleanlyOnCancel expects these bytes in the log as one lower-case hex
// string, so the two must change together.
constexpr SessionId kSession{0xa0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
constexpr SessionId kOtherSession{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// The longest first back-off: 250 ms + 25 %.
constexpr auto kFirstBackoffMax = 313ms;

// Scripts a node that offers bonding and places the connection in session `id`. With answer_pings
// false the probes stay outstanding, so a test can answer them by hand or let them time out.
testnode::ConnectionScript in_session(SessionId id, bool answer_pings = true) {
  SessionScript s;
  s.features |= kFeatureBonding;
  s.session_id = id;
  s.answer_pings = answer_pings;
  return script_with(s);
}

// False as long as no close frame has arrived, so node_saw() can poll it from the start of a
// connection.
bool closed_normal(const ConnectionRecord& c) { return c.close_frame && c.close_frame->code == CloseCode::Normal; }

// A bonded connection probes at its interval however idle the tunnel is,
// and a miss does not bring its next probe forward; the main path does both.
TEST(BondedProbePacing, NoIdleStretchAndNoEarlyProbeAfterAMiss) {
  struct Row {
    ProbePacing pacing;
    // Both windows are a base plus or minus 20 %: 7200 to 10800 ms is 9 s, three times the 3 s
    // interval given to the loop, and 2400 to 3600 ms is the plain 3 s.
    Duration idle_min, idle_max;        // the probe after 61 s without traffic
    bool next_probe_moved_by_the_miss;  // a miss while healthy
  };
  const std::vector<Row> rows = {
      {ProbePacing::MainPath, 7200ms, 10800ms, true},
      {ProbePacing::Bonded, 2400ms, 3600ms, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.pacing));
    core::SeededRandom random(5);
    const core::Clock::SteadyTime t0{100s};
    ProbeLoop p(3, 1, 3s, t0, 0, row.pacing);
    // The first value is 1, which the answer below must name. That answer makes the path Healthy,
    // the state from which the later miss is judged.
    p.sent(p.next_value(), t0, 0, random);
    ASSERT_TRUE(p.answered(1, t0 + 20ms));
    ASSERT_EQ(p.estimator().state(), core::PathState::Healthy);

    const auto t1 = t0 + 61s;
    p.sent(p.next_value(), t1, 0, random);
    EXPECT_GE(p.next_probe() - t1, row.idle_min);
    EXPECT_LT(p.next_probe() - t1, row.idle_max);

    // The miss must be compared with the schedule as it stood before, so this is read ahead of
    // deadline_passed(). One miss only degrades the path, hence the false result.
    const auto planned = p.next_probe();
    EXPECT_FALSE(p.deadline_passed(p.deadline(), random));
    EXPECT_EQ(p.estimator().state(), core::PathState::Degraded);
    EXPECT_EQ(p.next_probe() != planned, row.next_probe_moved_by_the_miss);
  }
}

class BondedConnection : public ::testing::Test {
 protected:
  // Builds a fresh node and a session that points at it. Connections take the scripts in order, so
  // a test lists what the first attempt meets and then what the retry meets. Calling it again
  // replaces both node and session, so no task may still be running on the old ones.
  void start_node_with(std::vector<testnode::ConnectionScript> scripts, testnode::TlsFace tls = {}) {
    testnode::Config config;
    tls.certificates = std::make_shared<testnode::TestCertificates>(node_certificates());
    config.tls = std::move(tls);
    config.scripts = std::move(scripts);
    auto started = testnode::TestNode::start(std::move(config));
    ASSERT_TRUE(started) << started.error().display();
    node = std::move(*started);
    session = session_for(*node, clock, random, device());
    session->connections = 2;
    session->opener = direct_opener(clock);
    session->drivers.downlink = plain_downlink;
  }

  void start_connection() {
    // The number is kept because in_path_set() looks for exactly this connection among the
    // session's paths.
    conn = next_connection_number();
    task.emplace(core::spawn(io, bonded_connection(session, conn, token, kSession)));
  }

  // Polls the loop until `pred` holds (a guard against hangs, not a timing
  // assertion).
  bool until(const std::function<bool()>& pred) {
    // Polling inside the condition is what makes the connection progress: no other thread runs
    // this io_context.
    return eventually([&] {
      io.poll();
      return pred();
    });
  }

  bool in_path_set() const {
    for (const auto& e : session->paths.entries())
      if (e.number == conn) return true;
    return false;
  }

  bool node_saw(std::size_t index, const std::function<bool(const ConnectionRecord&)>& pred) {
    return until([&] {
      // There is no record until the node has accepted that many connections, so `pred` runs only
      // on a record that exists.
      auto c = node->recorder().connection(index);
      return c && pred(*c);
    });
  }

  // Waits until the connection sleeps out its first back-off (the only
  // sleeper due that soon), then moves the clock past it.
  void pass_backoff() {
    // The back-off is 250 ms plus or minus 25 %, that is 187.5 to 312.5 ms, which gives the
    // rounded bounds 187 and 313. Deadlines further off, such as those of time-outs, fail the
    // upper bound and are waited out instead of being jumped to.
    core::Clock::SteadyTime due{};
    ASSERT_TRUE(until([&] {
      auto d = clock.next_deadline();
      if (!d || *d > clock.now() + kFirstBackoffMax) return false;
      due = *d;
      return true;
    }));
    EXPECT_GE(due - clock.now(), 187ms);
    clock.advance_to(due);
    // Moving the clock only makes the sleeper due; the poll lets it run.
    io.poll();
  }

  // Advances the clock and lets the loop see it.
  void advance(core::Clock::Duration d) {
    clock.advance(d);
    io.poll();
  }

  // The task runs on the io_context below, so it has to finish before the members go. A test that
  // stops early at an ASSERT relies on this too.
  ~BondedConnection() override {
    token.cancel();
    if (task) until([&] { return task->is_finished(); });
  }

  core::ManualClock clock;
  core::SeededRandom random{11};
  asio::io_context io;
  // Without outstanding work poll() would put the io_context into its stopped state, and later
  // polls would return without running anything.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  observe::CaptureDispatcher log;
  // Declared after `log`, which it refers to, so that it is destroyed first.
  observe::ScopedDispatcher scope{log};
  std::unique_ptr<testnode::TestNode> node;
  std::shared_ptr<SessionRecord> session;
  core::CancelToken token;
  std::uint64_t conn = 0;
  std::optional<core::JoinHandle<void>> task;
};

TEST_F(BondedConnection, JoinsTheSessionAndLeavesCleanlyOnCancel) {
  start_node_with({in_session(kSession)});
  // The metrics are not part of the fixture and may already hold samples, so the tests compare
  // with a reading taken before the start.
  const auto answered = observe::metrics().probe_rtt_seconds.sample_count();
  start_connection();
  ASSERT_TRUE(until([&] { return in_path_set(); }));
  auto first = node->recorder().connection(0);
  ASSERT_TRUE(first && first->client_hello);
  EXPECT_EQ(first->client_hello->features, core::kFeaturesMultiConnection);

  std::optional<observe::CapturedEvent> up;
  for (const auto& e : log.events())
    if (e.message == "bonded connection up") up = e;
  ASSERT_TRUE(up);
  EXPECT_EQ(up->field("conn"), std::to_string(conn));
  EXPECT_EQ(up->field("session"), "a00102030405060708090a0b0c0d0eff");
  EXPECT_EQ(up->field("transport"), "tls_tcp");

  // Probes go out at once and answers are matched.
  ASSERT_TRUE(until([&] { return observe::metrics().probe_rtt_seconds.sample_count() > answered; }));
  // Packets from the node reach the adapter through this connection's downlink.
  auto adapter = std::static_pointer_cast<MemoryAdapter>(session->adapter);
  // The payload is a bare UDP header: source port 53 (0x0035), destination port 12345 (0x3039),
  // length 8 and checksum 0, which over IPv4 means none was computed.
  auto packet = qel_test::ipv4(17, {10, 7, 9, 9}, {10, 7, 0, 2}, {0x00, 0x35, 0x30, 0x39, 0x00, 0x08, 0x00, 0x00});
  auto buffer = core::make_send_buffer(ByteView(packet.data(), packet.size()));
  auto frame = core::encode_data_frame(buffer, 0);
  node->connection(0).send_datagram(Bytes(frame.begin(), frame.end()));
  EXPECT_TRUE(until([&] { return !adapter->written().empty(); }));

  token.cancel();
  ASSERT_TRUE(until([&] { return task->is_finished(); }));
  EXPECT_FALSE(in_path_set());
  EXPECT_TRUE(node_saw(0, closed_normal));
  // Still one connection: leaving on cancel must not be followed by a retry.
  EXPECT_EQ(node->recorder().connection_count(), 1u);
}

TEST_F(BondedConnection, AnotherSessionIsClosedNormallyAndRetriedAfterTheBackoff) {
  // The first attempt lands in a foreign session and must be given up; the second gets the
  // expected one, so only the retry can enter the path set.
  start_node_with({in_session(kOtherSession), in_session(kSession)});
  start_connection();
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return c.ended; }));
  EXPECT_TRUE(node_saw(0, closed_normal));
  EXPECT_FALSE(in_path_set());
  EXPECT_FALSE(log.contains("bonded connection up"));
  // Nothing happens until the back-off has passed.
  io.poll();
  // The manual clock has not moved, so a second connection here would mean that the back-off was
  // skipped.
  EXPECT_EQ(node->recorder().connection_count(), 1u);

  pass_backoff();
  ASSERT_TRUE(until([&] { return in_path_set(); }));
  EXPECT_EQ(node->recorder().connection(1)->session_id, kSession);
}

TEST_F(BondedConnection, AFailedHandshakeClosesWithProtocolErrorAndRetries) {
  SessionScript refusing;
  refusing.close_instead_of_hello = core::CLOSE{CloseCode::VersionMismatch, "no"};
  start_node_with({script_with(refusing), in_session(kSession)});
  const auto failures = observe::metrics().auth_failures_total.get();
  start_connection();
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return c.ended; }));
  EXPECT_FALSE(in_path_set());
  EXPECT_EQ(observe::metrics().auth_failures_total.get(), failures) << "a bonded connection counts nothing";
  pass_backoff();
  EXPECT_TRUE(until([&] { return in_path_set(); }));
}

TEST_F(BondedConnection, AHandshakeTimeOutClosesWithProtocolError) {
  SessionScript silent;
  silent.silent = true;
  start_node_with({script_with(silent), in_session(kSession)});
  start_connection();
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return c.client_hello.has_value(); }));
  // The client hello seen above shows that the handshake is under way. Only then may the clock
  // jump by the whole time-out, since no time passes by itself.
  advance(session->transport_options.handshake_timeout);
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return c.close_frame.has_value(); }));
  EXPECT_EQ(node->recorder().connection(0)->close_frame->code, CloseCode::ProtocolError);
  pass_backoff();
  EXPECT_TRUE(until([&] { return in_path_set(); }));
}

TEST_F(BondedConnection, CancellingWhileConnectingHandshakingOrWaitingEndsAtOnce) {
  SessionScript silent;
  silent.silent = true;
  // Each row stops the connection at a different point of its life. `reached` tells from the
  // node's side that the point has come, so the cancel does not strike too early.
  struct Row {
    const char* name;
    bool stall_tls;
    testnode::ConnectionScript script;
    // What the node shows once the connection is where the row cancels it.
    std::function<bool(const ConnectionRecord&)> reached;
  };
  const std::vector<Row> rows = {
      {"connecting", true, in_session(kSession), [](const ConnectionRecord&) { return true; }},
      {"handshaking", false, script_with(silent), [](const ConnectionRecord& c) { return c.client_hello.has_value(); }},
      {"waiting out the back-off", false, in_session(kOtherSession), [](const ConnectionRecord& c) { return c.ended; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testnode::TlsFace tls;
    tls.stall_handshake = row.stall_tls;
    start_node_with({row.script}, tls);
    // A cancelled token stays cancelled, so each row needs a new one or its connection would end
    // before it started.
    token = core::CancelToken();
    start_connection();
    ASSERT_TRUE(node_saw(0, row.reached));
    token.cancel();
    EXPECT_TRUE(until([&] { return task->is_finished(); }));
    EXPECT_EQ(node->recorder().connection_count(), 1u);
    EXPECT_FALSE(in_path_set());
    // With the TLS handshake stalled there is no channel to carry a close frame, so only the other
    // rows can expect one.
    if (!row.stall_tls) {
      EXPECT_TRUE(node_saw(0, closed_normal));
    }
    // Dropped before the next row replaces the node and the session this task was using.
    task.reset();
  }
}

TEST_F(BondedConnection, APongForAnUnknownValueChangesNothing) {
  start_node_with({in_session(kSession, /*answer_pings=*/false)});
  start_connection();
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return !c.control_of<core::PING>().empty(); }));
  // Pins the first probe's value, because the PONG that finally answers it is written with a
  // literal 1.
  ASSERT_EQ(node->recorder().connection(0)->control_of<core::PING>().front().value, 1u);
  const auto& rtt = observe::metrics().probe_rtt_seconds;
  const auto answered = rtt.sample_count();

  // The node's PING after the stray PONG shows when the PONG was read.
  node->connection(0).send_control(core::PONG{999});
  node->connection(0).send_control(core::PING{77});
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) {
    for (const auto& p : c.control_of<core::PONG>())
      if (p.value == 77) return true;
    return false;
  }));
  // The PONG 999 was read before the PING 77 that has now been answered, so an unchanged count
  // means it was ignored and not merely late.
  EXPECT_EQ(rtt.sample_count(), answered);

  // Probe 1 is still outstanding.
  node->connection(0).send_control(core::PONG{1});
  // One more sample shows that the stray PONG did not use up the outstanding probe.
  EXPECT_TRUE(until([&] { return rtt.sample_count() == answered + 1; }));
  EXPECT_TRUE(in_path_set());
}

TEST_F(BondedConnection, FailThresholdZeroFailsOnTheFirstMiss) {
  // The first connection never gets an answer and fails; the second is answered, so it can stay up
  // after the retry.
  start_node_with({in_session(kSession, /*answer_pings=*/false), in_session(kSession)});
  session->fail_threshold = 0;
  start_connection();
  ASSERT_TRUE(node_saw(0, [](const ConnectionRecord& c) { return !c.control_of<core::PING>().empty(); }));
  ASSERT_TRUE(in_path_set());
  const auto lost = observe::metrics().probes_lost_total.get();

  // The answer time-out before any sample is 1 s.
  advance(1s);
  ASSERT_TRUE(node_saw(0, closed_normal));
  EXPECT_FALSE(in_path_set());
  EXPECT_EQ(observe::metrics().probes_lost_total.get(), lost + 1);

  // Up before, so the back-off is 250 ms again.
  pass_backoff();
  EXPECT_TRUE(until([&] { return in_path_set(); }));
  EXPECT_EQ(node->recorder().connection_count(), 2u);
}

TEST_F(BondedConnection, ACloseFromTheNodeLeavesAndReconnects) {
  // The single script serves the reconnect as well, which is why the second connection reaches the
  // path set.
  start_node_with({in_session(kSession)});
  start_connection();
  ASSERT_TRUE(until([&] { return in_path_set(); }));
  node->connection(0).send_control(core::CLOSE{CloseCode::Normal, "bye"});
  ASSERT_TRUE(until([&] { return !in_path_set(); }));
  pass_backoff();
  EXPECT_TRUE(until([&] { return in_path_set(); }));
  EXPECT_EQ(node->recorder().connection_count(), 2u);
}

// A whole session with connections = 2: load on the byte counters for two
// ticks makes the controller open an extra connection that lands in the
// same session at the node.
TEST_F(BondedConnection, ASessionUnderLoadOpensAnExtraConnection) {
  start_node_with({in_session(kSession)});
  ScriptedLoop loop_script;
  // This replaces the whole set of drivers, including the downlink from start_node_with(), so the
  // real controller has to be put in afterwards.
  session->drivers = loop_script.drivers();
  session->drivers.bonding = bonding_controller;
  core::CancelToken stop;
  std::optional<Result<void>> ended;
  asio::co_spawn(io, run_session(session, stop), [&](std::exception_ptr, Result<void> r) { ended.emplace(std::move(r)); });

  ASSERT_TRUE(until([&] { return loop_script.visits().size() == 1; }));
  // The controller has ticked once and sleeps until the next second.
  ASSERT_TRUE(until([&] { return clock.next_deadline() == clock.now() + 1s; }));
  const auto& m = observe::metrics();
  // Sent and received bytes count together: 300 000 bytes in a second are 2.4 Mbit/s, above the
  // busy limit of 2.0, while the 200 000 sent alone would give 1.6. Two such ticks in a row are
  // needed to open extras.
  for (int i = 0; i < 2; ++i) {
    m.tunnel_tx_bytes_total.inc_by(200'000);
    m.tunnel_rx_bytes_total.inc_by(100'000);
    advance(1s);
  }
  // Connection 0 is the session's main path, so index 1 is the extra one.
  ASSERT_TRUE(node_saw(1, [](const ConnectionRecord& c) { return c.session_id.has_value(); }));
  EXPECT_EQ(node->recorder().connection(1)->session_id, kSession);
  EXPECT_EQ(node->recorder().connection(0)->session_id, kSession);
  EXPECT_TRUE(log.contains("bonding: opening extra connections under load"));
  EXPECT_TRUE(until([&] { return session->paths.size() == 2; }));

  stop.cancel();
  ASSERT_TRUE(until([&] { return ended.has_value(); }));
  EXPECT_TRUE(*ended);
  // Ending the session must take the extra connection out of the path set along with the main one.
  EXPECT_EQ(session->paths.size(), 0u);
  EXPECT_TRUE(node_saw(1, closed_normal));
}

}  // namespace
}  // namespace qel::client
