// Probe pacing, jitter, answer deadlines, the reconnection back-off and the
// health reports, on fixed estimator states and a seeded random source.

#include <gtest/gtest.h>

#include "qel-client/manager/timing.hpp"
#include "qel-core/async/random.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {
namespace {

using namespace std::chrono_literals;
using core::PathEstimator;
using core::PathState;

// Checks the timing rules as plain calculations: estimators are brought to a state by hand-fed
// answers and misses, times are literals, and nothing sleeps. The two helpers build the healthy
// and the degraded state that most probe delay cases start from. The metrics test touches state
// shared by the process, so it compares counters with values taken beforehand.
PathEstimator healthy() {
  PathEstimator e(3, 5);
  EXPECT_EQ(e.on_answer(10ms), PathState::Healthy);
  return e;
}

PathEstimator degraded_after(Duration rtt) {
  PathEstimator e(3, 5);
  e.on_answer(rtt);
  EXPECT_EQ(e.on_miss(), PathState::Degraded);
  return e;
}

TEST(NextProbeDelay, FollowsStateIntervalAndIdleTime) {
  struct Case {
    const char* name;
    PathEstimator estimator;
    Duration interval;
    std::uint64_t idle;
    Duration want;
  };
  const Case cases[] = {
      {"healthy, busy", healthy(), 3s, 59, 3s},
      {"healthy, idle 60 s", healthy(), 3s, 60, 9s},
      {"healthy, idle, interval 5 s", healthy(), 5s, 600, 10s},
      {"healthy, idle, interval 12 s", healthy(), 12s, 60, 12s},
      {"healthy, idle, interval 20 s", healthy(), 20s, 60, 20s},
      {"connecting without a sample", PathEstimator(3, 5), 3s, 0, 1s},
      {"degraded, srtt 10 ms, no variation", degraded_after(10ms), 3s, 100, 410ms},
      {"degraded, srtt 3.9 s", degraded_after(3900ms), 3s, 0, 4s},
  };
  // A healthy path uses the interval, and from 60 idle seconds three times that, held at 10 s but
  // not below the interval itself: 3 s gives 9, 5 s gives 10, 12 s stays 12. A degraded path uses
  // its answer timeout instead, even when idle.
  for (const auto& c : cases) EXPECT_EQ(next_probe_delay(c.estimator, c.interval, c.idle), c.want) << c.name;
}

TEST(NextProbeDelay, AnswerTimeoutOfTheEstimates) {
  struct Case {
    std::optional<Duration> srtt;
    Duration var;
    Duration want;
  };
  const Case cases[] = {
      {std::nullopt, 0ms, 1s}, {20ms, 5ms, 420ms}, {10ms, 0ms, 410ms}, {30ms, 150ms, 630ms}, {3900ms, 200ms, 4s},
  };
  // The values fit srtt plus the larger of 400 ms and four times the variation, at most 4 s: 30 +
  // 600 gives 630 ms, and 3900 + 800 is held at 4 s.
  for (const auto& c : cases) EXPECT_EQ(core::probe_timeout_for(c.srtt, c.var), c.want);
}

TEST(Jittered, StaysInItsBandAndIsExactWithoutJitter) {
  core::SeededRandom random(7);
  Duration lo = 2s, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    auto d = jittered(1s, 0.2, random);
    ASSERT_GE(d, 800ms);
    ASSERT_LT(d, 1200ms);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // Spread over the band, not stuck at one end.
  EXPECT_LT(lo, 820ms);
  EXPECT_GT(hi, 1180ms);
  // Without jitter not even one tick may be lost to rounding.
  for (Duration d : {Duration(1), Duration(123456789), Duration(3600s)}) EXPECT_EQ(jittered(d, 0.0, random), d);
}

TEST(DeadlineAfter, OldestOutstandingOrAnHourAhead) {
  const core::Clock::SteadyTime now{100s};
  EXPECT_EQ(deadline_after(now, {}, 1s), now + 3600s);
  OutstandingProbes probes{{3, now - 500ms}, {4, now - 100ms}};
  // The oldest probe left 500 ms ago and has 1 s, so 500 ms remain; the newer one counts only
  // after it is gone.
  EXPECT_EQ(deadline_after(now, probes, 1s), now + 500ms);
  probes.pop_front();
  EXPECT_EQ(deadline_after(now, probes, 1s), now + 900ms);
}

TEST(Backoff, DoublesToFiveSecondsWithQuarterJitterAndResets) {
  core::SeededRandom random(11);
  Backoff b;
  const Duration expected[] = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s};
  for (auto base : expected) {
    ASSERT_EQ(b.current(), base);
    // Returns the jittered base and then moves the base on, so current has to be read first.
    auto wait = b.next_wait(random);
    EXPECT_GE(wait, base * 3 / 4);
    EXPECT_LT(wait, base * 5 / 4);
  }
  b.reset();
  EXPECT_EQ(b.current(), 250ms);
  b.set_max();
  EXPECT_EQ(b.current(), 5s);
  b.grow();
  EXPECT_EQ(b.current(), 5s);
}

TEST(ReportPathState, GaugesAlwaysCountsOnlyTransitions) {
  const auto& m = observe::metrics();
  PathEstimator e(2, 5);
  const auto healthy_before = m.path_state_transition(1).get();
  const auto degraded_before = m.path_state_transition(2).get();
  const auto failed_before = m.path_state_transition(3).get();
  const auto lost_before = m.probes_lost_total.get();

  EXPECT_EQ(record_answer(e, 20ms), PathState::Healthy);
  EXPECT_EQ(m.rtt_microseconds.get(), 20000);
  EXPECT_EQ(m.path_state_transition(1).get(), healthy_before + 1);

  EXPECT_EQ(record_miss(e), PathState::Degraded);
  // Each miss moves the loss estimate an eighth of the way to 1: 0.125, then 0.125 + 0.875 / 8 =
  // 0.234.
  EXPECT_EQ(m.loss_estimate_permille.get(), 125);
  EXPECT_EQ(record_miss(e), PathState::Failed);
  EXPECT_EQ(m.loss_estimate_permille.get(), 234);
  EXPECT_EQ(record_miss(e), std::nullopt);  // failed stays failed
  EXPECT_EQ(m.probes_lost_total.get(), lost_before + 3);
  EXPECT_EQ(m.path_state_transition(2).get(), degraded_before + 1);
  EXPECT_EQ(m.path_state_transition(3).get(), failed_before + 1);

  const auto loss = m.loss_estimate_permille.get();
  report_path_state(e, std::nullopt);
  EXPECT_EQ(m.loss_estimate_permille.get(), loss);
  EXPECT_EQ(m.path_state_transition(3).get(), failed_before + 1);
}

TEST(FormatPortRanges, RangesAndSinglePorts) {
  const std::vector<core::PortRange> ranges{{20000, 20100}, {443, 443}};
  // Input order is kept, and a range whose ends are equal prints as one port.
  EXPECT_EQ(format_port_ranges(ranges), "20000-20100,443");
  EXPECT_EQ(format_port_ranges({}), "");
}

}  // namespace
}  // namespace qel::client
