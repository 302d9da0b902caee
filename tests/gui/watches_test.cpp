// How what the service sends by itself changes the window's shared state.

#include <gtest/gtest.h>

#include "qel-control/route_generation.hpp"
#include "qel-gui/link/watches.hpp"

namespace qel::gui {
namespace {

using records::Message;

records::RunInfo listed(std::uint64_t id, records::PhaseState state) {
  records::RunInfo r;
  r.id = id;
  r.phase.state = state;
  return r;
}

records::Message ended(std::uint64_t run, std::optional<records::WireError> e = std::nullopt) {
  return Message{Message::Ended{run, std::move(e)}};
}

TEST(Watches, EndedAndSnapshotsMoveRunEnds) {
  LinkWatches w(nullptr);
  RunRegistry runs;
  records::WireError failure{{"boom"}, {}, std::nullopt};

  // An end heard before anyone asked is kept for the later subscriber.
  apply_message(w, runs, ended(5, failure));
  EXPECT_EQ(runs.subscribe(5).end.get(), RunEnd{RunEndedWith{failure}});

  auto followed = runs.subscribe(6);
  auto listed_only = runs.subscribe(7);
  apply_message(
      w, runs,
      Message{Message::Snapshot{records::Status{"v", {listed(7, records::PhaseState::Connected)}, true, false}}});
  EXPECT_EQ(followed.end.get(), RunEnd{RunEndedClean{}});     // no longer listed
  EXPECT_EQ(listed_only.end.get(), RunEnd{RunPending{}});      // listed: only the phase moves
  EXPECT_EQ(listed_only.phase.get().state, records::PhaseState::Connected);
  EXPECT_EQ(runs.subscribe(5).end.get(), RunEnd{RunEndedWith{failure}});  // an error is not cleared
  EXPECT_EQ(w.status.get()->version, "v");
}

TEST(Watches, AtMostSixteenEndedRunsStay) {
  LinkWatches w(nullptr);
  RunRegistry runs;
  auto pending = runs.subscribe(1);
  for (std::uint64_t id = 2; id <= 18; ++id) apply_message(w, runs, ended(id));
  // 17 ended: the smallest ended id goes, the pending run with a smaller id stays.
  EXPECT_EQ(runs.size(), 17u);
  EXPECT_FALSE(pending.end.is_closed());
  auto again = runs.subscribe(2);
  EXPECT_EQ(again.end.get(), RunEnd{RunPending{}});  // made anew
}

TEST(Watches, TrafficSessionAndLog) {
  std::vector<std::string> lines;
  LinkWatches w([&](const std::string& l) { lines.push_back(l); });
  RunRegistry runs;
  // The counter the control-plane client rebuilds its HTTP client by.
  auto before = control::route_generation();
  apply_message(w, runs, Message{Message::Traffic{records::Traffic{1, 2, 8080, 4}}});
  apply_message(w, runs, Message{Message::Traffic{records::Traffic{5, 6, 8080, 4}}});
  EXPECT_EQ(control::route_generation(), before + 1);
  EXPECT_EQ(w.traffic.get(), (TrafficCounters{5, 6, 4, 8080}));
  apply_message(w, runs, Message{Message::Session{"tok"}});
  EXPECT_EQ(w.session.get(), std::optional<std::string>("tok"));
  apply_message(w, runs, Message{Message::Log{"line"}});
  EXPECT_EQ(lines, std::vector<std::string>{"line"});
  LinkWatches silent(nullptr);
  apply_message(silent, runs, Message{Message::Log{"dropped"}});  // no sink: nothing happens
}

// g++ 12 at -O2, given other files to inline from, takes the engaged flag of
// the table's optional texts for unset; the initialisers set every one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(Watches, PhaseFromWire) {
  using records::DisconnectReason;
  using records::PhaseState;
  using records::TransportKind;
  namespace ph = records::phase;
  struct Case {
    records::WirePhase wire;
    records::Phase phase;
    std::optional<DisconnectReason> reason;
  };
  const std::vector<Case> cases = {
      {{PhaseState::Idle, {}, {}, {}}, ph::Idle{}, {}},
      {{PhaseState::Enrolling, {}, {}, DisconnectReason::HeavyLoss}, ph::Enrolling{}, {}},
      {{PhaseState::Connected, TransportKind::TlsTcp, {}, {}}, ph::Connected{TransportKind::TlsTcp}, {}},
      {{PhaseState::Connected, {}, {}, {}}, ph::Connected{TransportKind::Quic}, {}},
      {{PhaseState::Reconnecting, {}, "lost", DisconnectReason::KillSwitch}, ph::Reconnecting{"lost"},
       DisconnectReason::KillSwitch},
      {{PhaseState::Reconnecting, {}, {}, {}}, ph::Reconnecting{""}, DisconnectReason::Other},
  };
  for (const auto& c : cases) {
    auto [phase, reason] = phase_from_wire(c.wire);
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(reason, c.reason);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace qel::gui
