// The path main loop inside a whole session against the test node's
// session role over TLS on loopback: pushed configuration, the node's
// CLOSE and transport closes, unanswered probes and steer requests. Time
// is a manual clock moved by the test.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "manager_harness.hpp"
#include "qel-client/manager/pushed_config.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {
namespace {

using namespace test;
using core::CloseCode;
using testnode::SessionScript;


// "lost 4: detail", "shutdown", "superseded", "failed: text".
std::string describe(const PathEnd& end) {
  // The order does not matter, as a PathEnd holds one alternative at a time, but Lost has to stay
  // last: std::get throws if a new alternative reaches it unhandled.
  if (std::holds_alternative<path_end::Shutdown>(end)) return "shutdown";
  if (std::holds_alternative<path_end::Superseded>(end)) return "superseded";
  if (auto* f = std::get_if<path_end::Failed>(&end)) return "failed: " + f->error.display();
  const auto& l = std::get<path_end::Lost>(end);
  return fmt::format("lost {}: {}", static_cast<int>(l.reason), l.detail);
}
// Goes through describe so that expected and recorded texts share one format. Without a detail it
// yields "lost N: ", which also serves as a prefix.
std::string lost(records::DisconnectReason r, std::string detail = {}) {
  return describe(path_end::Lost{r, std::move(detail)});
}

// Written on the loop's thread and read by the test's, so get() returns a copy taken under the
// lock.
struct Ends {
  std::mutex mu;
  std::vector<std::string> ends;
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return ends;
  }
};

// Wraps the real drive_session and notes its result before handing it on, so a test can see a path
// end earlier than the session's reaction to it. The channel and both handles are references and
// must live until the coroutine finishes.
asio::awaitable<PathEnd> recording_drive(std::shared_ptr<Ends> ends, std::shared_ptr<SessionRecord> s,
                                         std::shared_ptr<transport::Tunnel> t, transport::ControlChannel& control,
                                         core::CancelToken stop, const UplinkHandle& up, const DownlinkHandle& down) {
  auto driving = drive_session(std::move(s), std::move(t), control, std::move(stop), up, down);
  PathEnd end = co_await std::move(driving);
  {
    // Held for the push alone, with no co_await inside, so the lock never spans a suspension.
    std::lock_guard lock(ends->mu);
    ends->ends.push_back(describe(end));
  }
  co_return end;
}

// Runs a session on the loop's thread while the test acts from its own: call start(), adjust the
// session if needed, then run() once. Clock, random source and capture are declared before the
// loop and so are destroyed after it.
class PathLoopSession : public ::testing::Test {
 protected:
  PathLoopSession() {
    // The loop logs on its own thread.
    asio::post(loop.io(), [this] { scope = std::make_unique<observe::ScopedDispatcher>(capture); });
  }
  ~PathLoopSession() override {
    // Teardown order matters: the session is stopped and given time to finish before its log
    // capture goes away.
    stop.cancel();
    // The future is invalid when run() was never called or the test has already taken the result
    // with get(); waiting on it then would be undefined.
    if (outcome.valid()) outcome.wait_for(20s);
    std::promise<void> gone;
    asio::post(loop.io(), [&] {
      // The dispatcher is released on the thread that installed it. The handler refers to the
      // local promise, so the destructor waits for it.
      scope.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }

  void start(std::vector<testnode::ConnectionScript> scripts) {
    // Scripts serve the node's connections in order, so script 0 answers the first path and script
    // 1 the path after a reconnect.
    node = start_node(std::move(scripts));
    session = session_for(*node, clock, random, device());
    session->host = host;
    session->drivers.uplink = plain_uplink;
    session->drivers.downlink = plain_downlink;
    // The lambda holds its own reference to the recorder, independent of the fixture member.
    session->drivers.drive = [ends = ends](std::shared_ptr<SessionRecord> s, std::shared_ptr<transport::Tunnel> t,
                                           transport::ControlChannel& c, core::CancelToken stop,
                                           const UplinkHandle& up, const DownlinkHandle& down) {
      return recording_drive(ends, std::move(s), std::move(t), c, std::move(stop), up, down);
    };
    session->drivers.apply_name_servers = [ex = loop.io().get_executor()](SessionRecord& s) {
      apply_name_servers(s, ex);
    };
  }

  void run() {
    // The handler passes an exception or the result on to the promise. A second run() in one test
    // would fail, as a promise gives out its future only once.
    asio::co_spawn(loop.io(), run_session(session, stop), [this](std::exception_ptr e, Result<void> r) {
      if (e) result.set_exception(e);
      else result.set_value(std::move(r));
    });
    outcome = result.get_future();
  }

  bool connected() const { return std::holds_alternative<records::phase::Connected>(session->status.current().phase); }
  // Waits for the session's back-off sleep and sleeps it through.
  void pass_backoff() {
    // The sleeper must be registered before the clock moves: an advance made earlier would not
    // count towards a sleep that starts later, and with a manual clock nothing else would wake it.
    ASSERT_TRUE(eventually([&] {
      return std::holds_alternative<records::phase::Reconnecting>(session->status.current().phase) &&
             clock.sleepers() == 1;
    }));
    // 5 s + 25 % is 6.25 s, so 7 s covers the longest wait with room to spare.
    clock.advance(7s);  // the longest wait is 5 s + 25 %
  }
  bool logged(std::string_view message, std::string_view field = {}, std::string_view value = {}) const {
    // With no field given the message alone decides; otherwise one and the same event must carry
    // both.
    for (const auto& e : capture.events())
      if (e.message == message && (field.empty() || e.field(field) == value)) return true;
    return false;
  }

  core::ManualClock clock;
  core::SeededRandom random{11};
  observe::CaptureDispatcher capture;
  std::unique_ptr<observe::ScopedDispatcher> scope;
  LoopThread loop;
  std::unique_ptr<testnode::TestNode> node;
  std::shared_ptr<InstallingHost> host = std::make_shared<InstallingHost>();
  std::shared_ptr<Ends> ends = std::make_shared<Ends>();
  std::shared_ptr<SessionRecord> session;
  core::CancelToken stop;
  std::promise<Result<void>> result;
  std::future<Result<void>> outcome;
};

// The pushes exercise each kind of configuration in one path. PING comes last on purpose of order:
// its PONG shows that the loop got past everything before it, the unsupported PATH_ADD included.
TEST_F(PathLoopSession, PushedRoutesNameServersMtuAndPortsApplyAndTheNodeSeesTheAnswers) {
  SessionScript s;
  s.features = core::kFeaturesBase | core::kFeatureFastAuth | 0x40;
  s.after_auth = {
      core::ROUTE{0, {net("10.7.1.0/24"), net("10.9.0.0/24"), net("0.0.0.0/0")}},
      core::DNS{{IpAddr::v4(10, 7, 1, 53)}},
      core::MTU{1200},
      core::PORT_FORWARD{40000},
      core::HOP_PORTS{{{20000, 20100}}},
      core::PATH_ADD{1, 0},
      core::PING{77},
  };
  start({script_with(s)});
  // Outside the first routes: nothing is applied before the node's own list.
  session->configured_name_servers = {IpAddr::v4(10, 8, 0, 53)};
  session->preference = 5;
  run();

  ASSERT_TRUE(eventually([&] { return host->dns().size() == 1; }));
  EXPECT_EQ(host->dns()[0], std::vector<IpAddr>{IpAddr::v4(10, 7, 1, 53)}) << "the node's server, once the route holds it";
  // The node's full-tunnel push keeps the allowed network under it.
  const std::vector<IpNetwork> pushed_plan{net("10.7.1.0/24"), net("10.7.0.0/16")};
  EXPECT_EQ(host->batches().back(), pushed_plan);
  EXPECT_TRUE(logged("ignoring pushed route outside allowed_ips", "route", "10.9.0.0/24"));
  EXPECT_FALSE(logged("ignoring pushed route outside allowed_ips", "route", "0.0.0.0/0"));
  {
    // The loop's thread changes these fields, so the test reads them under the session's own
    // mutex.
    std::lock_guard lock(session->mu);
    EXPECT_EQ(session->route_plan, pushed_plan);
    ASSERT_TRUE(session->copy);
    // The session's copy must carry the pushed plan too, not the routes it began with.
    EXPECT_EQ(session->copy->routes, pushed_plan);
    EXPECT_TRUE(session->name_server_task);
  }

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(session->mu);
    // The adapter stays at 1280, the IPv6 minimum, although the path takes only 1200; the gap is
    // what the warning below reports.
    return session->applied_mtu == 1200 && session->forwarded_port == 40000 && session->adapter_mtu == 1280;
  }));
  // The uplink limits are read with load() and need no lock.
  EXPECT_EQ(session->uplink_limits.tunnel_mtu.load(), 1200);
  EXPECT_EQ(session->uplink_limits.datagram_limit.load(), transport::kTlsMaxDatagram);
  EXPECT_TRUE(logged("path MTU is below the minimum of a configured address family; larger packets will be dropped",
                     "minimum", "1280"));
  ASSERT_TRUE(eventually([&] { return logged("port forwarded to this device", "port", "40000"); }));
  ASSERT_TRUE(eventually([&] { return logged("UDP port hopping not used on this path", "transport", "tls_tcp"); }));
  ASSERT_TRUE(eventually([&] { return logged("ignored: not supported yet", "message", "PATH_ADD"); }));

  // All three messages are awaited before the record is copied, because they may reach the node at
  // different times.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const testnode::ConnectionRecord& c) {
    auto pongs = c.control_of<core::PONG>();
    return !pongs.empty() && !c.control_of<core::MTU>().empty() && !c.control_of<core::PING>().empty();
  }));
  auto rec = *node->recorder().connection(0);
  EXPECT_EQ(rec.control_of<core::PONG>().at(0).value, 77u);
  EXPECT_EQ(rec.control_of<core::MTU>().at(0).mtu, transport::kTlsMaxDatagram - 5);
  // The preference set before run() is sent once, not again with later pushes.
  ASSERT_EQ(rec.control_of<core::PREFS>().size(), 1u);
  EXPECT_EQ(rec.control_of<core::PREFS>()[0].value, 5u);
  EXPECT_EQ(rec.control_of<core::PING>().at(0).value, 1u);
  ASSERT_TRUE(eventually([&] { return logged("path state changed", "state", "healthy"); }));

  stop.cancel();
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  // A requested stop ends the path as shutdown, and the session as a whole reports success.
  EXPECT_EQ(ends->get(), std::vector<std::string>{"shutdown"});
}

TEST_F(PathLoopSession, TheNodesClosesEndThePathWithTheirReason) {
  auto closing = [](core::CLOSE c) {
    SessionScript s;
    s.close_after_pushes = std::move(c);
    // The node leaves the transport open after its CLOSE, so the path must end because of the
    // message and not because the connection went away.
    s.end_after_close = false;
    return script_with(s);
  };
  SessionScript handshake_again;
  // A HELLO belongs to the handshake; after authentication it ends the path with reason Other.
  handshake_again.after_auth = {core::HELLO{{1}, 1361, core::kFeaturesBase}};
  start({closing({CloseCode::ResourceLimit, "full"}), closing({CloseCode::Normal, "bye"}),
         script_with(handshake_again), script_with({})});
  run();

  const std::vector<std::string> expected{
      lost(records::DisconnectReason::ServerClosed, "closed by server: ResourceLimit full"),
      lost(records::DisconnectReason::ServerClosed, "closed by server: Normal bye"),
      lost(records::DisconnectReason::Other, "unexpected control message"),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Waiting for exactly i + 1 ends ties each one to its script; the next connection comes only
    // after pass_backoff.
    ASSERT_TRUE(eventually([&] { return ends->get().size() == i + 1; })) << i;
    EXPECT_EQ(ends->get()[i], expected[i]);
    pass_backoff();
  }

  // A transport close with Superseded is a takeover.
  ASSERT_TRUE(node->recorder().wait_for_connection(3, [](const auto& c) { return c.session_id.has_value(); }));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  node->connection(3).send_close_frame(CloseCode::Superseded.wire(), "");
  ASSERT_TRUE(eventually([&] { return ends->get().size() == 4; }));
  EXPECT_EQ(ends->get()[3], "superseded");
  // The path end is recorded before the session publishes its reason.
  EXPECT_TRUE(eventually([&] { return session->status.current().reason == records::DisconnectReason::Superseded; }));

  // Any other transport close is the server's.
  pass_backoff();
  ASSERT_TRUE(node->recorder().wait_for_connection(4, [](const auto& c) { return c.session_id.has_value(); }));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  node->connection(4).send_close_frame(CloseCode::ResourceLimit.wire(), "full");
  ASSERT_TRUE(eventually([&] { return ends->get().size() == 5; }));
  // Only the prefix is compared, since the text after the reason is not fixed here.
  EXPECT_TRUE(ends->get()[4].starts_with(lost(records::DisconnectReason::ServerClosed))) << ends->get()[4];
}

TEST_F(PathLoopSession, UnansweredProbesBringThePathDown) {
  SessionScript s;
  s.answer_pings = false;
  start({script_with(s)});
  run();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // The metric is shared by the whole process, so only the growth from here on counts.
  const auto lost_before = observe::metrics().probes_lost_total.get();
  // Time moves in small steps until the third miss fails the path.
  ASSERT_TRUE(eventually([&] {
    // The predicate drives time itself: each poll without an end adds 100 ms, which gives the loop
    // a chance to send a probe and set its next timer between steps.
    if (!ends->get().empty()) return true;
    clock.advance(100ms);
    return false;
  }));
  EXPECT_EQ(ends->get()[0], lost(records::DisconnectReason::ProbesUnanswered));
  EXPECT_GE(observe::metrics().probes_lost_total.get() - lost_before, 3u);
  EXPECT_TRUE(logged("path state changed", "state", "failed"));
  // The node records on its own thread: read its pings once it has seen the close.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const auto& c) { return c.ended; }));
  auto pings = node->recorder().connection(0)->control_of<core::PING>();
  ASSERT_GE(pings.size(), 3u);
  EXPECT_EQ(pings[0].value, 1u);
  // Probe values count up from 1, so the third unanswered probe carries 3.
  EXPECT_EQ(pings[2].value, 3u);
}

// Sends the steer actions one after another to a live TLS path. The first three leave it running,
// and only Reconnect, placed last, ends it.
TEST_F(PathLoopSession, SteerRequestsSyncRoutesGiveNameServersBackAndReconnectATlsPath) {
  start({script_with({})});
  run();
  ASSERT_TRUE(eventually([&] { return connected() && host->batches().size() == 1; }));
  // Bumps count from the loop's start on: its first probe shows it runs.
  ASSERT_TRUE(node->recorder().wait_for_connection(
      0, [](const testnode::ConnectionRecord& c) { return !c.control_of<core::PING>().empty(); }));

  session->steering.bump(records::SteerAction::RouteSync);
  ASSERT_TRUE(eventually([&] { return host->batches().size() == 2; }));
  // The batch repeats the unchanged plan: a sync applies the routes again even though nothing was
  // pushed.
  EXPECT_EQ(host->batches()[1], std::vector<IpNetwork>{net("10.7.0.0/16")});

  session->steering.bump(records::SteerAction::OtherTransport);
  ASSERT_TRUE(eventually([&] { return logged("no other transport to change to", "transport", "tls_tcp"); }));
  session->steering.bump(records::SteerAction::ReleaseDns);
  ASSERT_TRUE(eventually([&] { return host->fallbacks() == 1; }));
  EXPECT_TRUE(ends->get().empty()) << "the path goes on";

  // A TLS path cannot move to a fresh socket: it ends, and the next path
  // comes at once and gives the name servers back at its start.
  session->steering.bump(records::SteerAction::Reconnect);
  ASSERT_TRUE(eventually([&] { return ends->get().size() == 1; }));
  EXPECT_EQ(ends->get()[0], lost(records::DisconnectReason::NetworkChanged));
  // The clock is never advanced in this test, so a second connection proves that no back-off sleep
  // came before it. The second fallback is the one made at the new path's start.
  ASSERT_TRUE(eventually([&] { return host->fallbacks() == 2 && node->recorder().connection_count() == 2; }));
}

}  // namespace
}  // namespace qel::client
