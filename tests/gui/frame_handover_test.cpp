// One connection replacing another under the kill switch, and connecting
// again as before: which runs end with the kill switch kept, when the rules
// follow the new tunnel, and when a reconnection is dropped.

#include <gtest/gtest.h>

#include "frame_support.hpp"
#include "qel-gui/app/handover.hpp"
#include "window_service.hpp"

namespace qel::gui::testing {
namespace {

using namespace std::chrono_literals;
using records::SteerAction;

// A bench signed in to an account session, with nodes a and b to move between. The log is shared
// by the tests, so it is emptied here; otherwise logged_count() could count lines of an earlier
// test.
struct Accounts : FrameBench {
  Accounts() {
    host.use_accounts("session");
    host.node_list = {node("a"), node("b")};
    link_log().clear();
  }
};

TEST(FrameHandover, ANodeChangeEndsTheRunUnderTheKillSwitchAndConnectsToTheNewNode) {
  Accounts b;
  // Shared between the run and the test, and filled when the run is ended: false means that the
  // kill switch is kept, true that it is released. Until then it is empty, which is why the checks
  // compare with an optional.
  auto seen = std::make_shared<std::optional<bool>>();
  b.app.connection.connection = stood_up(b.host, "a", quic_up(), seen);
  b.host.chosen = "b";
  // The request names no node itself; the connection that follows goes to the chosen one, so both
  // are set before the frame.
  b.host.node_change_request = true;
  b.frame();
  // The old run is only told to end in this frame. The flag carries the wish for a new connection
  // over to the frame that finds the task finished.
  EXPECT_TRUE(b.app.reconnect_after_end);
  EXPECT_EQ(*seen, std::optional(false));
  // The next frame finds the task ended and connects to the new node.
  b.frame();
  ASSERT_TRUE(b.app.connection.connection);
  EXPECT_EQ(b.app.connection.connection->node_id, "b");
  EXPECT_FALSE(b.app.reconnect_after_end);
  EXPECT_FALSE(b.app.connection.connection->route_sync_owed) << "no held run: not exempt";
}

TEST(FrameHandover, TheNewTunnelUpEndsTheHeldRunThenRouteSyncFollows) {
  Accounts b;
  auto held_seen = std::make_shared<std::optional<bool>>();
  b.app.connection.parked_hold = ParkedHold{stood_up(b.host, "", quic_up(), held_seen), Worded::same("held"), false};
  b.app.connection.connection = stood_up(b.host, "b", records::phase::Connecting{});
  b.frame();
  EXPECT_FALSE(b.app.connection.parked_hold->record.stop.token.is_cancelled()) << "not up yet";
  // Refers into the optional, so it holds only while this same connection stays there. The checks
  // after the later frames read the optional again.
  auto& current = *b.app.connection.connection;
  current.card.set_phase(quic_up(), std::nullopt);
  // The held run is ended in this frame, keeping the network held...
  app::hand_over_held_connection(b.app);
  // The step is called directly, without a whole frame, so that the state between its two halves
  // can be seen: the hold is told to end, but its record is still there.
  EXPECT_EQ(logged_count("the new tunnel is up; the hold ends and its rules follow the tunnel"), 1u);
  ASSERT_TRUE(b.app.connection.parked_hold);
  EXPECT_TRUE(b.app.connection.parked_hold->new_tunnel_up);
  EXPECT_EQ(steers(current, SteerAction::RouteSync), 0u) << "not before the held task ended";
  // ... and once its task is over, the rules follow the new tunnel, once.
  for (int i = 0; i < 3; ++i) b.frame();
  EXPECT_EQ(*held_seen, std::optional(false));
  EXPECT_FALSE(b.app.connection.parked_hold);
  EXPECT_EQ(steers(*b.app.connection.connection, SteerAction::RouteSync), 1u);
  EXPECT_EQ(logged_count("the new tunnel is up; the hold ends and its rules follow the tunnel"), 1u);
}

// A parked hold with no connection beside it is the state left when the new connection has failed.
// The frame then moves the held record back to be the current connection and its notice to
// hold_notice.
TEST(FrameHandover, TheNewConnectionFailingFirstGivesTheHeldRunBack) {
  Accounts b;
  b.app.connection.parked_hold = ParkedHold{stood_up(b.host, "", quic_up()), Worded::same("held by the kill switch"), false};
  b.frame();
  EXPECT_EQ(logged_count("the new tunnel did not come up; the kill switch keeps holding"), 1u);
  ASSERT_TRUE(b.app.connection.connection);
  EXPECT_EQ(b.app.connection.hold_notice, std::optional(Worded::same("held by the kill switch")));
  EXPECT_FALSE(b.app.connection.parked_hold);
  // Giving the run back must not cancel it, since it is this run that keeps the network held.
  EXPECT_FALSE(b.app.connection.connection->stop.token.is_cancelled());
}

// A node change during a hand-over ends both runs with the kill switch kept.
// The cancelled held run must not linger once its task is over: the next
// connection, started exempt beside it, still gets its one route_sync.
TEST(FrameHandover, ANodeChangeDuringAHandOverEndsBothAndTheHeldRecordGoes) {
  Accounts b;
  auto held_seen = std::make_shared<std::optional<bool>>();
  auto current_seen = std::make_shared<std::optional<bool>>();
  b.app.connection.parked_hold = ParkedHold{stood_up(b.host, "", quic_up(), held_seen), Worded::same("held"), false};
  // Still connecting, so the hand-over is under way when the node change arrives and there are two
  // runs to end.
  b.app.connection.connection = stood_up(b.host, "a", records::phase::Connecting{}, current_seen);
  b.host.chosen = "b";
  b.host.node_change_request = true;
  b.frame();
  EXPECT_EQ(*held_seen, std::optional(false));
  EXPECT_EQ(*current_seen, std::optional(false));
  b.frame();
  EXPECT_FALSE(b.app.connection.parked_hold) << "the finished held record is dropped";
  ASSERT_TRUE(b.app.connection.connection);
  auto& next = *b.app.connection.connection;
  EXPECT_EQ(next.node_id, "b");
  EXPECT_TRUE(next.route_sync_owed) << "started exempt beside the held run";
  b.frame();
  EXPECT_EQ(steers(next, SteerAction::RouteSync), 0u) << "not before it is up";
  next.card.set_phase(quic_up(), std::nullopt);
  // More frames than the one sync needs, so that a repeated one would be counted.
  for (int i = 0; i < 3; ++i) b.frame();
  EXPECT_EQ(steers(next, SteerAction::RouteSync), 1u);
  EXPECT_FALSE(next.route_sync_owed);
}

TEST(FrameHandover, SignalBackgroundTasksReleasesUnlessAConnectionFollows) {
  for (bool follows : {false, true}) {
    Accounts b;
    auto held_seen = std::make_shared<std::optional<bool>>();
    auto current_seen = std::make_shared<std::optional<bool>>();
    b.app.connection.parked_hold = ParkedHold{stood_up(b.host, "", quic_up(), held_seen), Worded::same("held"), false};
    b.app.connection.connection = stood_up(b.host, "a", quic_up(), current_seen);
    // This flag alone decides between the two outcomes; everything else is the same in both
    // rounds.
    b.app.reconnect_after_end = follows;
    app::signal_background_tasks(b.app);
    // Lets the signalled tasks run without a frame, so what they saw comes from
    // signal_background_tasks() alone.
    b.host.io.poll();
    // With no connection to follow, true is expected and the network is released. With one to
    // follow, false is expected and the kill switch stays on in between.
    EXPECT_EQ(*held_seen, std::optional(!follows));
    EXPECT_EQ(*current_seen, std::optional(!follows));
  }
}

TEST(FrameHandover, AConnectRequestWaitsForTheRunningTaskToEnd) {
  Accounts b;
  // Starts above 0 so that the reset by the new connection can be seen at the end.
  b.app.node_moves = 2;
  b.app.connection.connection = stood_up(b.host, "a", quic_up());
  b.host.connect_request = true;
  b.frame();
  EXPECT_TRUE(b.host.connect_request) << "pending while a task exists";
  EXPECT_EQ(b.app.connection.connection->node_id, "a");
  // Ends the first run without a node change, so it is the waiting request that has to bring the
  // next connection.
  b.app.connection.connection->stop.token.cancel();
  b.frame();  // the task ends
  b.frame();  // taken out; the request starts the connection
  EXPECT_FALSE(b.host.connect_request);
  ASSERT_TRUE(b.app.connection.connection);
  EXPECT_FALSE(b.app.connection.connection->stop.token.is_cancelled());
  EXPECT_EQ(b.app.node_moves, 0);
}

TEST(FrameHandover, ReconnectionAsBeforeWithinSixtySeconds) {
  // The limit is exclusive: 59 s still starts and 60 s does not. The last two rows are well within
  // the time, so it is the service's problem or the held run that stops them.
  struct Case {
    const char* name;
    std::chrono::seconds armed_ago;
    std::uint8_t service_problem;
    bool held;
    bool starts;
  };
  const Case cases[] = {
      {"armed 59 s ago", 59s, app::no_service_problem, false, true},
      {"armed 60 s ago", 60s, app::no_service_problem, false, false},
      {"the service has a problem", 10s, 0, false, false},
      {"a held run exists", 10s, app::no_service_problem, true, false},
  };
  for (const auto& c : cases) {
    FrameBench b;  // a connection link, no accounts
    b.host.link_value = "";
    const auto armed = b.host.manual_clock.now();
    b.app.connection.reconnect_since = armed;
    b.app.connection.service_state = c.service_problem;
    if (c.held) b.app.connection.parked_hold = ParkedHold{stood_up(b.host, "", quic_up()), Worded::same("held"), false};
    app::reconnect_as_before(b.app, b.host);
    // Missing credentials do not use up the attempt: the armed instant stays, and the second call
    // below can still start from it.
    EXPECT_FALSE(b.app.connection.connection) << c.name << ": no credentials yet";
    b.advance(c.armed_ago);
    b.host.link_value = kGoodLink;  // the credentials appear
    // Emptied so that the counts below cover the second call alone.
    link_log().clear();
    app::reconnect_as_before(b.app, b.host);
    const bool started = b.app.connection.connection.has_value();
    EXPECT_EQ(started, c.starts) << c.name;
    EXPECT_EQ(logged_count("connecting again, as before"), c.starts ? 1u : 0u) << c.name;
    EXPECT_EQ(logged_count("the earlier connection was not made again by itself"), c.armed_ago >= 60s ? 1u : 0u) << c.name;
    // Still armed only where nothing started and time remains, as in the last two rows at 10 s. A
    // start takes the instant over, and at 60 s the attempt is dropped.
    EXPECT_EQ(b.app.connection.reconnect_since.has_value(), !c.starts && c.armed_ago < 60s) << c.name;
    // The attempt keeps the instant it was armed at, for its end to go on from.
    if (started) {
      EXPECT_EQ(b.app.connection.connection->reconnect_armed, armed) << c.name;
    }
  }
}

TEST(FrameHandover, ReconnectionUnderAHoldSetsTheHoldAside) {
  FrameBench b;
  b.host.link_value = kGoodLink;
  b.app.connection.connection = stood_up(b.host, "", quic_up());
  // A current connection together with this notice stands for a run that only holds the network.
  // That is the state the call below has to set aside, notice included.
  b.app.connection.hold_notice = Worded::same("held after a restart");
  const auto armed = b.host.manual_clock.now();
  b.app.connection.reconnect_since = armed;
  b.advance(10s);
  link_log().clear();
  app::reconnect_as_before(b.app, b.host);
  EXPECT_EQ(logged_count("connecting again, as before; the kill switch holds until the tunnel is up"), 1u);
  ASSERT_TRUE(b.app.connection.parked_hold);
  EXPECT_EQ(b.app.connection.parked_hold->notice, Worded::same("held after a restart"));
  EXPECT_FALSE(b.app.connection.parked_hold->record.reconnect_armed) << "the hold is no attempt";
  ASSERT_TRUE(b.app.connection.connection);
  // The instant from before the 10 s wait is handed on, not the time of the start, so the sixty
  // seconds do not begin anew.
  EXPECT_EQ(b.app.connection.connection->reconnect_armed, armed);
  EXPECT_FALSE(b.app.connection.reconnect_since);
}

TEST(FrameHandover, AnIdleWindowFollowsTheServicesRunUnlessQuitting) {
  for (bool quitting : {false, true}) {
    // This service reports a run from its greeting on and gives the same status to each request,
    // so the window meets a run that it did not start itself.
    FrameBench b([](qel::test::FakeConnection& c) {
      if (!c.greet("0.1.84", 1, gui::test::running_status())) return;
      c.serve([](const records::Request&) {
        return records::Message{records::Message::Status{gui::test::running_status()}};
      });
    });
    b.app.connection.reconnect_since = b.host.manual_clock.now();
    b.app.connection.connection_notice = Worded::same("the service stopped");
    // The service has to be connected before the frame, since the frame works from the status
    // heard by then.
    auto client = qel::test::run_sync(b.host.io, b.host.link.connect_service());
    ASSERT_TRUE(client);
    b.app.quit_confirmed = quitting;
    b.frame();
    // Quitting leaves all three as they were: no connection, still armed, notice kept. Otherwise
    // the run is followed, and the other two are cleared because they no longer apply.
    EXPECT_EQ(b.app.connection.connection.has_value(), !quitting) << quitting;
    EXPECT_EQ(b.app.connection.reconnect_since.has_value(), quitting) << "cleared once a run is followed";
    EXPECT_EQ(b.app.connection.connection_notice.has_value(), quitting);
    // An io_context that has run out of work counts as stopped and runs no further handlers until
    // it is restarted.
    b.host.io.restart();
  }
}

}  // namespace
}  // namespace qel::gui::testing
