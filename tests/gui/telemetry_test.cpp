/*
 * Records events under a hand-set clock and reads them back through events(), checking the queue's
 * limit, the effect of the switch, and the properties and times that connect_event stores.
 */
#include <gtest/gtest.h>

#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui {
namespace {

TEST(Telemetry, BoundedQueueAndSwitch) {
  core::ManualClock clock;
  Telemetry t(client_info("en", std::nullopt), clock);
  // One more than the 500 kept: page 0 is dropped and pages 1 to 500 stay in order.
  for (int i = 0; i < 501; ++i) t.record("page_view", {{"page", std::to_string(i)}});
  auto events = t.events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front().props["page"], "1");  // the first one recorded is gone
  EXPECT_EQ(events.back().props["page"], "500");

  // Switching off also discards what is already queued.
  t.set_enabled(false);
  EXPECT_TRUE(t.events().empty());
  t.record("click", {{"name", "support"}});
  EXPECT_TRUE(t.events().empty());
  t.set_enabled(true);
  EXPECT_TRUE(t.events().empty());  // switching on brings nothing back
}

TEST(Telemetry, ConnectEventAndTimes) {
  core::ManualClock clock;
  Telemetry t(client_info("zh-Hans", "beta"), clock);
  // The extra 900 ms must be cut off, not rounded up: the event's time is 1700000000.
  clock.set_wall(core::Clock::WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(900));
  connect_event(t, "n1", "failed", std::nullopt, 1234, "");
  // Five seconds before the epoch has no unsigned value, so the time is held at 0 instead of
  // wrapping.
  clock.set_wall(core::Clock::WallTime{} - std::chrono::seconds(5));
  connect_event(t, "n1", "ok", "boom", 5, "quic");
  auto events = t.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "connect");
  // Comparing the dumped text also fixes the key order, and that a missing error is written as
  // null while an empty transport stays "".
  EXPECT_EQ(events[0].props.dump(), R"({"node_id":"n1","outcome":"failed","error":null,"ms":1234,"transport":""})");
  EXPECT_EQ(events[0].time, 1'700'000'000u);
  EXPECT_EQ(events[1].time, 0u);  // before 1970
  EXPECT_EQ(events[1].props["error"], "boom");
  EXPECT_EQ(t.client().platform, "linux");
  EXPECT_EQ(t.client().app_version, "0.1.84");
  EXPECT_EQ(t.client().channel, std::optional<std::string>("beta"));
  EXPECT_FALSE(client_info("en", std::nullopt).channel.has_value());
}

}  // namespace
}  // namespace qel::gui
