#include "qel-platform/coro_warnings.hpp"
// Adopting the service's runs when the window opens: which run is followed,
// which is parked, and what the window shows at once; and a hold the
// service keeps with no run.

#include <gtest/gtest.h>

#include <atomic>

#include "connection_bench.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/errors.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

using records::Message;
using records::Request;
using records::RunInfo;
using records::RunKind;
using testing::FakeHost;

RunInfo run(std::uint64_t id, RunKind kind, std::string node = "", records::WirePhase phase = {},
            std::optional<records::HoldCause> hold = std::nullopt) {
  return RunInfo{id, kind, std::move(node), std::move(phase), std::move(hold), false};
}

records::HoldCause failed_cause() {
  return records::HoldCause{records::HoldCause::Failed{
      records::WireError{{"the tunnel failed"}, records::ErrorRoot{records::ErrorRoot::Other{}}, std::nullopt}}};
}
records::HoldCause restored_cause() { return records::HoldCause{records::HoldCause::Restored{}}; }

// What the card says after "Network cut off (kill switch): ", as the user
// reads it in each language.
const Worded kFailedWords{{"The connection failed. Try again, or choose another node; details are in the log.",
                           "连接失败,请重试或换一个节点;详细原因见日志。",
                           "連線失敗,請重試或換一個節點;詳細原因見記錄。"}};
const Worded kRestoredWords{{"the connection was interrupted", "连接已中断", "連線已中斷"}};
const Worded kNoRunWords{{"no connection is running. Reconnect, or press Disconnect to let the network go.",
                          "没有正在运行的连接。可重新连接,或点“断开连接”放开网络。",
                          "沒有正在執行的連線。可重新連線,或點「中斷連線」放開網路。"}};

void silent(qel::test::FakeConnection& c) {
  c.greet();
  c.wait_closed();
}

TEST(ConnectionFollow, RunsTheServiceHasAreAdopted) {
  struct Case {
    std::string name;
    std::vector<RunInfo> runs;
    std::optional<std::string> followed_node;  // none: no connection
    bool parked;
    std::optional<Worded> notice;  // the hold_notice
    bool reconnect_armed;
  };
  const std::vector<Case> cases = {
      {"nothing runs", {}, std::nullopt, false, std::nullopt, false},
      {"hold listed before the tunnel", {run(1, RunKind::Hold, "", {}, failed_cause()), run(2, RunKind::Tunnel, "n2")},
       "n2", true, std::nullopt, false},
      {"two tunnels", {run(3, RunKind::Tunnel, "first"), run(4, RunKind::Tunnel, "second")}, "first", false,
       std::nullopt, false},
      {"a failed hold alone", {run(5, RunKind::Hold, "", {}, failed_cause())}, "", false, kFailedWords, false},
      {"a restored hold alone", {run(6, RunKind::Hold, "", {}, restored_cause())}, "", false, kRestoredWords, true},
  };
  for (const auto& c : cases) {
    FakeHost host(silent);
    follow_running_connection(host.fields, host, c.runs);
    ASSERT_EQ(host.fields.connection.has_value(), c.followed_node.has_value()) << c.name;
    if (c.followed_node) {
      EXPECT_EQ(host.fields.connection->node_id, *c.followed_node) << c.name;
    }
    EXPECT_EQ(host.fields.parked_hold.has_value(), c.parked) << c.name;
    if (c.parked) {
      EXPECT_EQ(host.fields.parked_hold->notice, kFailedWords) << c.name;
      EXPECT_FALSE(host.fields.parked_hold->new_tunnel_up) << c.name;
    }
    EXPECT_EQ(host.fields.hold_notice, c.notice) << c.name;
    EXPECT_EQ(host.fields.reconnect_since.has_value(), c.reconnect_armed) << c.name;
  }
}

TEST(ConnectionFollow, TheCardShowsTheRunsPhaseAtOnce) {
  FakeHost host(silent);
  records::WirePhase connected{records::PhaseState::Connected, records::TransportKind::Quic, std::nullopt,
                               std::nullopt};
  follow_running_connection(host.fields, host, {run(1, RunKind::Tunnel, "n", connected)});
  ASSERT_TRUE(host.fields.connection);
  EXPECT_TRUE(std::holds_alternative<records::phase::Connected>(host.fields.connection->card.status.current().phase));
  EXPECT_EQ(host.fields.connection->connected_at, host.fields.connection->started_at);

  FakeHost again(silent);
  records::WirePhase reconnecting{records::PhaseState::Reconnecting, std::nullopt, "no answer",
                                  records::DisconnectReason::HeavyLoss};
  follow_running_connection(again.fields, again, {run(2, RunKind::Tunnel, "n", reconnecting)});
  ASSERT_TRUE(again.fields.connection);
  const auto card = again.fields.connection->card.status.current();
  EXPECT_TRUE(std::holds_alternative<records::phase::Reconnecting>(card.phase));
  EXPECT_EQ(card.reason, records::DisconnectReason::HeavyLoss);
  EXPECT_FALSE(again.fields.connection->connected_at);
}

TEST(ConnectionFollow, AFollowedRunThatEndedMeanwhileEndsCleanly) {
  FakeHost host([](qel::test::FakeConnection& c) {
    c.greet();
    c.serve([](const Request&) -> std::optional<Message> {
      return Message{Message::Status{records::Status{"0.1.84", {}, true, false}}};
    });
  });
  follow_running_connection(host.fields, host, {run(8, RunKind::Tunnel, "n")});
  ASSERT_TRUE(host.fields.connection);
  ASSERT_TRUE(host.run_until([&] { return host.fields.connection->task.is_finished(); }));
  EXPECT_EQ(host.request_kinds(), (std::vector<std::string>{"hello", "status"}));
}

}  // namespace
}  // namespace qel::gui

namespace qel::gui {
namespace {

// The status line of a window that follows no run.
ConnectionView card_of(const ConnectionFields& f) {
  ConnectionView v;
  v.stray_hold = f.stray_hold;
  return v;
}

// The service answers with its kill switch engaged and no run: the card
// keeps the hold until the kill switch lets go. A refused release brings
// the service's status back, and with it the hold; a granted one ends it.
TEST(ConnectionFollow, AHoldNoRunKeepsIsShownUntilTheKillSwitchLetsGo) {
  std::atomic<int> releases{0};
  const records::Status engaged{"0.1.84", {}, true, true}, let_go{"0.1.84", {}, true, false};
  FakeHost host([&](qel::test::FakeConnection& c) {
    c.greet("0.1.84", 1, engaged);
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<Request::ReleaseKillSwitch>(r.body)) {
        if (++releases == 1) {
          c.send(Message{Message::Snapshot{engaged}});
          return Message{Message::Refused{records::WireError{
              {"the firewall refused"}, records::ErrorRoot{records::ErrorRoot::Other{}}, std::nullopt}}};
        }
        return Message{Message::Done{}};
      }
      if (std::holds_alternative<Request::Status>(r.body)) return Message{Message::Status{let_go}};
      return Message{Message::Done{}};
    });
  });
  const auto no_run = kNoRunWords;
  // Frame by frame, as the window does, until the release has ended and a
  // status newer than `since` has been read. The clock stands still: the
  // fake service answers from a thread of its own, and a clock moved on
  // while it is slow would time its answers out.
  auto read_after_release = [&](std::uint64_t since) {
    return qel::test::run_until(host.io, [&] {
      track_stray_hold(host.fields, host);
      return !host.fields.stray_release && host.fields.stray_status_seen > since;
    });
  };
  // Before the service is connected nothing is known; after, the hold.
  track_stray_hold(host.fields, host);
  EXPECT_FALSE(host.fields.stray_hold);
  ASSERT_TRUE(qel::test::run_sync(host.io, host.link.connect_service()));
  track_stray_hold(host.fields, host);
  EXPECT_EQ(host.fields.stray_hold, no_run);
  EXPECT_EQ(phase_text(card_of(host.fields), {}),
            "Network cut off (kill switch): " + no_run.in({}));

  // Refused: the status that follows shows the hold again.
  const auto before = host.link.watches()->status.version();
  release_stray_hold(host.fields, host);
  EXPECT_FALSE(host.fields.stray_hold);
  ASSERT_TRUE(read_after_release(before));
  EXPECT_EQ(host.fields.stray_hold, no_run);

  // Granted: the status asked after it says the kill switch let go.
  const auto again = host.link.watches()->status.version();
  release_stray_hold(host.fields, host);
  ASSERT_TRUE(read_after_release(again));
  EXPECT_FALSE(host.fields.stray_hold);
  EXPECT_EQ(releases.load(), 2);
  EXPECT_EQ(phase_text(card_of(host.fields), {}), "Not connected");
}

}  // namespace
}  // namespace qel::gui
