// The tunnel health watchdog as a table of check results: what each
// sequence steers, when it moves to another node, and when it gives up.

#include <gtest/gtest.h>

#include <fstream>

#include "frame_support.hpp"
#include "qel-gui/app/watchdog.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::testing {
namespace {

using namespace std::chrono_literals;
using records::SteerAction;

// The first value says whether traffic got through, the second whether names still resolve. The
// two failing values differ only in the second, which is what leads to ReleaseDns instead of a
// change of transport or node.
constexpr CheckResult kFail{false, true};
constexpr CheckResult kFailNoNames{false, false};
constexpr CheckResult kOk{true, true};


// Copies are returned in queue order, so tests can index the first and second event of a name.
std::vector<TelemetryEvent> events_named(FakeFrameHost& h, std::string_view name) {
  std::vector<TelemetryEvent> out;
  for (auto& e : h.telemetry_queue->events())
    if (e.name == name) out.push_back(e);
  return out;
}

// A bench with accounts, nodes a and b, and a connection to `node` in `phase`.
struct Watched {
  // The stop handle and card are copied at once because a move replaces the current record.
  // ended() and steered() read these copies and so keep speaking of the first connection, even
  // when the next one already runs. The log is cleared last, so logged_count sees only lines
  // written after this point.
  explicit Watched(records::Phase phase, std::string node_id = "a",
                   records::Transport choice = records::Transport::Auto) {
    b.host.use_accounts("session");
    b.host.node_list = {node("a"), node("b")};
    b.host.link_settings.transport = choice;
    b.app.connection.connection = stood_up(b.host, std::move(node_id), std::move(phase), seen);
    first_stop = b.app.connection.connection->stop;
    first_card = b.app.connection.connection->card;
    link_log().clear();
  }
  // One frame a second for n seconds.
  void run_for(int seconds) {
    // The clock moves before each frame, so the n-th frame sees exactly n seconds since the call.
    // The tests around the 45 s limit rely on this.
    for (int i = 0; i < seconds; ++i) {
      b.advance(1s);
      b.frame();
    }
  }
  // The watched connection while it is the current one.
  ActiveConnection& record() { return *b.app.connection.connection; }
  // A move or a give-up ended it; the next connection may already run.
  bool ended() const { return first_stop.token.is_cancelled(); }
  // The counters are read through the copied card, which still shows steers made after it was
  // copied.
  std::uint64_t steered(SteerAction a) const { return first_card.steer[static_cast<std::size_t>(a)].get(); }

  FrameBench b;
  EndSeen seen = std::make_shared<std::optional<bool>>();
  StopHandle first_stop;
  CardStatus first_card;
};

// Each row scripts check results and states what they lead to. Two failures over quic steer to the
// other transport only while the choice is automatic; with udp chosen, or already over tcp, the
// node is changed. Failing names first cost one ReleaseDns, and it stays at one even when names
// keep failing until the move.
TEST(FrameWatchdog, CheckResultsSteerMoveOrWait) {
  struct Case {
    const char* name;
    records::Phase phase;
    records::Transport choice;
    std::vector<CheckResult> results;
    std::uint64_t release_dns, other_transport;
    bool moved;
  };
  const Case cases[] = {
      {"one failure, then traffic again", quic_up(), records::Transport::Auto, {kFail, kOk}, 0, 0, false},
      {"two failures over quic, automatic transport", quic_up(), records::Transport::Auto, {kFail, kFail}, 0, 1, false},
      {"two failures over quic, udp chosen", quic_up(), records::Transport::Udp, {kFail, kFail}, 0, 0, true},
      {"two failures over tcp", tcp_up(), records::Transport::Auto, {kFail, kFail}, 0, 0, true},
      {"names stop resolving",
       quic_up(),
       records::Transport::Tcp,
       {kFail, kFailNoNames, kFailNoNames, kFailNoNames, kFailNoNames},
       1,
       0,
       true},
      {"names given back, then two failures over quic",
       quic_up(),
       records::Transport::Auto,
       {kFailNoNames, kFailNoNames, kFail, kFail},
       1,
       1,
       false},
      {"everything reaches", quic_up(), records::Transport::Auto, {kOk, kOk}, 0, 0, false},
  };
  for (const auto& c : cases) {
    Watched w(c.phase, "a", c.choice);
    w.b.host.check_results.assign(c.results.begin(), c.results.end());
    // This frame at second 0 only starts the first check; its result is not due before the clock
    // has moved 5 s.
    w.b.frame();
    ASSERT_EQ(w.b.host.checks_started, std::vector<bool>{true}) << c.name << ": the first check waits 5 s";
    // Eight seconds per result plus two cover the waits between checks, 18 s for two results.
    // Checks beyond the script answer "reached", so the spare time adds no failures.
    w.run_for(8 * static_cast<int>(c.results.size()) + 2);
    EXPECT_EQ(w.steered(SteerAction::ReleaseDns), c.release_dns) << c.name;
    EXPECT_EQ(w.steered(SteerAction::OtherTransport), c.other_transport) << c.name;
    EXPECT_EQ(w.steered(SteerAction::Reconnect), 0u) << c.name;
    EXPECT_EQ(w.ended(), c.moved) << c.name;
    if (c.moved) {
      EXPECT_EQ(w.b.app.node_moves, 1) << c.name;
      // The outer optional shows that the task ended, the inner value is the release flag it saw:
      // false on a move, true on a give-up.
      EXPECT_EQ(*w.seen, std::optional(false)) << c.name << ": the kill switch keeps holding";
      // Once the old task ended, the next connection went to the other node.
      EXPECT_EQ(w.b.host.recent, std::vector<std::string>{"b"}) << c.name;
      EXPECT_FALSE(w.b.app.reconnect_after_end) << c.name;
      ASSERT_TRUE(w.b.app.notice) << c.name;
      EXPECT_EQ(w.b.app.notice->words.in({}), "Nothing got through on that node; moved to Node b") << c.name;
      // The node's name too is worded in each language, not the one of now.
      EXPECT_EQ(w.b.app.notice->words.in({1, true}), "当前线路网络不通,已自动切换到 节点 b") << c.name;
      EXPECT_EQ(w.b.app.notice->words.in({2, true}), "目前線路網路不通,已自動切換到 節點 b") << c.name;
      EXPECT_TRUE(w.b.host.aside.contains("a")) << c.name;
    }
  }
}

TEST(FrameWatchdog, OneFailureThenSuccessLogsOnceEachAndReportsUnusableOnce) {
  // The move count starts at 1 so that its return to 0 shows that the successful second check
  // reset it.
  Watched w(quic_up());
  w.b.host.check_results = {kFail, kOk};
  w.b.app.node_moves = 1;
  w.b.frame();
  w.run_for(30);
  EXPECT_EQ(logged_count("nothing got through; checking once more before changing anything"), 1u);
  EXPECT_EQ(logged_count("traffic gets through the tunnel again"), 1u);
  EXPECT_EQ(logged_count("the tunnel is up but the control plane cannot be reached through it"), 1u);
  EXPECT_FALSE(w.record().unusable);
  EXPECT_EQ(w.b.app.node_moves, 0) << "traffic got through";
  // Only the two scripted checks: none while traffic gets through.
  EXPECT_EQ(w.b.host.checks_started, (std::vector<bool>{true, false}));
  auto connects = events_named(w.b.host, "connect");
  ASSERT_EQ(connects.size(), 2u);
  // Coming up is reported as "ok" before any check has answered; the first failure then adds
  // "unusable" as a second event. The later success adds none.
  EXPECT_EQ(connects[0].props["outcome"], "ok");
  EXPECT_EQ(connects[0].props["transport"], "quic");
  EXPECT_EQ(connects[1].props["outcome"], "unusable");
  EXPECT_EQ(connects[1].props["error"], "control plane unreachable through the tunnel");
  EXPECT_GE(w.b.host.uploads, 2) << "an upload after each result";
}

TEST(FrameWatchdog, ATransportChangeAbortsTheCheckAndStartsADelayedOne) {
  Watched w(quic_up());
  w.b.host.check_results = {kFail, kFail, kFail};
  w.b.frame();
  // The first check answers at 5 s, so after 6 s one failure is recorded and the follow-up has not
  // started yet.
  w.run_for(6);
  ASSERT_TRUE(w.record().unusable);
  w.record().card.set_phase(tcp_up(), std::nullopt);
  w.run_for(1);
  // The second check is a delayed one because the transport is new. A plain follow-up to the
  // failure would show as false here, as in the test above.
  EXPECT_EQ(w.b.host.checks_started, (std::vector<bool>{true, true}));
  EXPECT_EQ(w.record().failed_checks, 1u) << "kept across the move";
  EXPECT_TRUE(w.record().unusable);
  // Not usable for a frame: the running check is dropped.
  w.record().card.set_phase(reconnecting(), std::nullopt);
  w.run_for(1);
  EXPECT_FALSE(w.record().check_task);
  EXPECT_EQ(w.record().check_transport, kNoTransport);
}

// An empty node id marks a connection that came from a link. Sixty seconds are well past both the
// 5 s first check and the 45 s limit, so neither applies to it.
TEST(FrameWatchdog, AConnectionFromALinkIsNeverCheckedOrMoved) {
  Watched w(quic_up(), "");
  w.run_for(60);
  EXPECT_TRUE(w.b.host.checks_started.empty());
  EXPECT_FALSE(w.ended());
  EXPECT_TRUE(w.record().connected_at) << "still marked as having come up";
  EXPECT_TRUE(events_named(w.b.host, "connect").empty());
}

// The frame at second 0 sets the start of the count, so the 44 s and 45 s rows sit on either side
// of the limit. Only Reconnecting counts towards it: a first Connecting may take longer, and
// beside a parked hold the node is not changed at all.
TEST(FrameWatchdog, ReconnectingFor45SecondsMovesTheNode) {
  struct Case {
    const char* name;
    records::Phase phase;
    bool held;
    int seconds;
    bool moved;
  };
  const Case cases[] = {
      {"reconnecting 44 s", reconnecting(), false, 44, false},
      {"reconnecting 45 s", reconnecting(), false, 45, true},
      {"connecting 50 s", records::phase::Connecting{}, false, 50, false},
      {"reconnecting 50 s beside a held run", reconnecting(), true, 50, false},
  };
  for (const auto& c : cases) {
    Watched w(c.phase);
    if (c.held) w.b.app.connection.parked_hold = ParkedHold{stood_up(w.b.host, "", quic_up()), Worded::same("held"), false};
    w.b.frame();
    w.run_for(c.seconds);
    EXPECT_EQ(w.ended(), c.moved) << c.name;
    if (!c.moved) continue;
    ASSERT_TRUE(w.b.app.notice) << c.name;
    EXPECT_EQ(w.b.app.notice->words.in({}), "The node did not answer; moved to Node b") << c.name;
    auto switches = events_named(w.b.host, "node_switch");
    ASSERT_EQ(switches.size(), 1u) << c.name;
    // Comparing the whole dump also fixes the order of the keys and rules out further properties.
    EXPECT_EQ(switches[0].props.dump(), R"({"from":"a","to":"b","reason":"unresponsive"})") << c.name;
  }
}

TEST(FrameWatchdog, AChosenNodeIsReplacedByTheCheapestOtherAndWritten) {
  Watched w(reconnecting());
  w.b.host.node_list = {node("a"), node("b"), node("c"), node("d", false)};
  // Node d has the lowest latency but is not allowed, so c at 40 wins over b at 80.
  w.b.host.latency_map = {{"b", 80}, {"c", 40}, {"d", 1}};
  w.b.host.chosen = "a";
  w.b.frame();
  w.run_for(45);
  ASSERT_TRUE(w.ended());
  EXPECT_EQ(w.b.host.chosen, std::optional<std::string>("c"));
  std::ifstream in(w.b.host.folder / "node.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "c");

  // With no node chosen by the user, the move must not turn the automatic choice into a fixed one,
  // so neither the file nor the host's value appears.
  Watched automatic(reconnecting());
  automatic.b.frame();
  automatic.run_for(45);
  ASSERT_TRUE(automatic.ended());
  EXPECT_FALSE(std::filesystem::exists(automatic.b.host.folder / "node.txt"));
  EXPECT_FALSE(automatic.b.host.chosen);
}

TEST(FrameWatchdog, ANodeSetAsideIsACandidateAgainOnceItsTimeIsUp) {
  // At second 44 node b is set aside until second 45 plus the offset. The decision falls at second
  // 45: with offset 0 the time is up at that very moment and b is taken; with offset 1 it runs to
  // 46, no candidate is left, and the watchdog gives up.
  for (auto [offset, moved] : {std::pair{0s, true}, std::pair{1s, false}}) {
    Watched w(reconnecting());
    w.b.host.chosen = "a";
    w.b.frame();
    w.run_for(44);
    w.b.host.aside["b"] = w.b.host.manual_clock.now() + 1s + offset;
    w.run_for(1);
    ASSERT_TRUE(w.ended());
    EXPECT_EQ(w.b.app.node_moves, moved ? 1 : 0) << offset.count();
    // The flag is still set because the move happened in the last frame; a later frame starts the
    // next connection and clears it.
    EXPECT_EQ(w.b.app.reconnect_after_end, moved) << offset.count();
  }
}

TEST(FrameWatchdog, GivingUpReleasesTheKillSwitchAndTellsTheUser) {
  struct Case {
    const char* name;
    std::uint8_t moves;
    std::vector<records::Node> nodes;
  };
  const Case cases[] = {
      {"two moves without traffic", 2, {node("a"), node("b")}},
      {"no other node", 0, {node("a"), node("b", false)}},
  };
  for (const auto& c : cases) {
    // Tcp as the choice rules out the steer to the other transport, so two failures lead straight
    // to the decision between moving and giving up.
    Watched w(quic_up(), "a", records::Transport::Tcp);
    w.b.host.node_list = c.nodes;
    w.b.app.node_moves = c.moves;
    w.b.host.check_results = {kFail, kFail};
    w.b.frame();
    w.run_for(14);
    ASSERT_TRUE(w.ended()) << c.name;
    // One more frame lets the logic take up the end of the task, even if the give-up fell in the
    // last frame.
    w.b.frame();
    EXPECT_EQ(*w.seen, std::optional(true)) << c.name;
    EXPECT_FALSE(w.b.app.reconnect_after_end) << c.name;
    // The count returns to 0, so a connection made later starts with its full number of moves.
    EXPECT_EQ(w.b.app.node_moves, 0) << c.name;
    EXPECT_EQ(w.b.app.connection.connection_notice.value_or(Worded{}).in({}),
              "No line could carry traffic from this network, so the connection was ended and the network handed "
              "back. Check this computer's network, or try again later.")
        << c.name;
    EXPECT_TRUE(w.b.host.aside.contains("a")) << c.name << ": set aside either way";
    auto switches = events_named(w.b.host, "node_switch");
    ASSERT_EQ(switches.size(), 1u) << c.name;
    EXPECT_TRUE(switches[0].props["to"].is_null()) << c.name;
    EXPECT_EQ(switches[0].props["reason"], "nothing_gets_through") << c.name;
  }
}

// The bench never calls use_accounts. The 50 s pass in one step, beyond the 45 s limit: the time
// the connection became unusable is still noted, but no check starts and nothing is stopped.
TEST(FrameWatchdog, WithoutAccountsOnlyTheMarksAreKept) {
  FrameBench b;
  b.app.connection.connection = stood_up(b.host, "a", reconnecting());
  b.frame();
  b.advance(50s);
  b.frame();
  EXPECT_TRUE(b.app.connection.connection->unusable_since);
  EXPECT_FALSE(b.app.connection.connection->stop.token.is_cancelled());
  EXPECT_TRUE(b.host.checks_started.empty());
}

TEST(FrameWatchdog, TransportNamesAndNoticeTexts) {
  EXPECT_EQ(app::watchdog_transport_name(1), "tls_tcp");
  EXPECT_EQ(app::watchdog_transport_name(3), "native_udp");
  // 255 has no name and gives an empty text. The two functions word the same transport
  // differently, "tls_tcp" and "tcp" for 1, so they are not interchangeable.
  EXPECT_EQ(app::watchdog_transport_name(255), "");
  EXPECT_EQ(app::ok_transport_name(1), "tcp");
  EXPECT_EQ(app::ok_transport_name(2), "");
  EXPECT_EQ(app::switch_notice_text({1, true}, "unresponsive", "东京"), "节点无响应,已切换到 东京");
  // With false as the second value the text is English although the first is 2; the same 2 with
  // true gives Chinese in the table test above.
  EXPECT_EQ(app::switch_notice_text({2, false}, "unresponsive", "X"), "The node did not answer; moved to X");
}

}  // namespace
}  // namespace qel::gui::testing
