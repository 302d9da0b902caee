/*
 * Checks that copies of a StatusTx work on one shared status that subscribers can follow, and that
 * the text shown while reconnecting does not say its reason twice.
 */
#include <gtest/gtest.h>

#include "qel-records/status.hpp"

namespace qel::records {
namespace {

TEST(StatusTx, CopiesShareOneChannelAndSubscribersSeeChanges) {
  StatusTx run = watch_channel();
  StatusTx host_view = run;  // the service host keeps a copy
  auto follower = host_view.subscribe();
  EXPECT_EQ(host_view.current().phase, Phase{phase::Idle{}});
  EXPECT_FALSE(host_view.current().reason);

  // Two separate updates, each of which must leave the other's field alone: the phase set first is
  // still there after the reason is set.
  run.set_phase(phase::Reconnecting{"the path went quiet"});
  run.set_reason(DisconnectReason::ProbesUnanswered);
  EXPECT_TRUE(follower.has_changed());
  // Reading takes the latest status and marks it as seen, so one get() settles both updates.
  auto seen = follower.get();
  EXPECT_EQ(seen.phase, Phase{phase::Reconnecting{"the path went quiet"}});
  EXPECT_EQ(seen.reason, DisconnectReason::ProbesUnanswered);
  EXPECT_FALSE(follower.has_changed());
  EXPECT_EQ(host_view.current().reason, DisconnectReason::ProbesUnanswered);
}

TEST(StatusTx, ReconnectingTextJoinsReasonAndDetailWithoutRepeating) {
  struct Case {
    DisconnectReason reason;
    std::string detail;
    std::string text;
  };
  // An empty detail leaves the reason alone, and a detail equal to the reason is not repeated. A
  // shared beginning is not enough: "connection lostness" does not go on with a colon after the
  // reason, so it is joined in full.
  const Case cases[] = {
      {DisconnectReason::ProbesUnanswered, "", "health probes unanswered"},
      {DisconnectReason::ConnectionLost, "connection lost", "connection lost"},
      {DisconnectReason::ConnectionLost, "path stopped carrying datagrams", "connection lost: path stopped carrying datagrams"},
      // The transport error's own text already starts with the reason.
      {DisconnectReason::ConnectionLost, "connection lost: reset by peer", "connection lost: reset by peer"},
      {DisconnectReason::ConnectionLost, "connection lostness", "connection lost: connection lostness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(reconnecting_text(c.reason, c.detail), c.text);
  }
}

}  // namespace
}  // namespace qel::records
