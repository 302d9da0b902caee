#include <gtest/gtest.h>

#include "qel-client/status.hpp"

namespace qel::client {
namespace {

TEST(StatusTx, CopiesShareOneChannelAndSubscribersSeeChanges) {
  StatusTx run = watch_channel();
  StatusTx host_view = run;  // the service host keeps a copy
  auto follower = host_view.subscribe();
  EXPECT_EQ(host_view.current().phase, Phase{phase::Idle{}});
  EXPECT_FALSE(host_view.current().reason);

  run.set_phase(phase::Reconnecting{"the path went quiet"});
  run.set_reason(DisconnectReason::ProbesUnanswered);
  EXPECT_TRUE(follower.has_changed());
  auto seen = follower.get();
  EXPECT_EQ(seen.phase, Phase{phase::Reconnecting{"the path went quiet"}});
  EXPECT_EQ(seen.reason, DisconnectReason::ProbesUnanswered);
  EXPECT_FALSE(follower.has_changed());
  EXPECT_EQ(host_view.current().reason, DisconnectReason::ProbesUnanswered);
}

}  // namespace
}  // namespace qel::client
