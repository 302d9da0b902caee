// The pure decisions of a running path: pushed routes and MTU, FEC group
// choice, heavy loss and hop trials, probe timing on a manual clock.

#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-client/manager/loss_adaptation.hpp"
#include "qel-client/manager/probe_loop.hpp"
#include "qel-client/manager/pushed_config.hpp"
#include "qel-core/async/random.hpp"
#include "qel-observe/log_capture.hpp"

namespace qel::client {
namespace {

using qel::test::nets;

using namespace std::chrono_literals;
using core::CounterPair;

// Routes the filter warned about, in order.
std::vector<std::string> warned_routes(const observe::CaptureDispatcher& capture) {
  // The filter logs through the dispatcher, so matching is on the exact message text: rewording
  // that log line leaves this list empty and breaks the warned columns below. A matching event
  // with no route field adds an empty string, so its warning still counts.
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.message == "ignoring pushed route outside allowed_ips") out.push_back(e.field("route").value_or(""));
  return out;
}

TEST(PushedRoutes, FilterKeepsThePartOfEachPushInsideTheAllowedNetworks) {
  struct Case {
    const char* what;
    std::vector<IpNetwork> allowed;
    std::vector<IpNetwork> pushed;
    std::vector<IpNetwork> kept;
    std::vector<std::string> warned;
  };
  const auto listed = nets({"1.1.1.0/24", "8.8.8.8/32", "2001:db8:1::/48"});
  const std::vector<Case> cases{
      {"narrower v4", listed, nets({"1.1.1.128/25"}), nets({"1.1.1.128/25"}), {}},
      {"equal v4", listed, nets({"8.8.8.8/32"}), nets({"8.8.8.8/32"}), {}},
      {"wider v4: every listed v4 network", listed, nets({"0.0.0.0/0"}), nets({"1.1.1.0/24", "8.8.8.8/32"}), {}},
      {"wider v4: the listed networks it holds", listed, nets({"1.0.0.0/8"}), nets({"1.1.1.0/24"}), {}},
      {"disjoint v4", listed, nets({"9.9.9.0/24"}), {}, {"9.9.9.0/24"}},
      {"narrower v6", listed, nets({"2001:db8:1:2::/64"}), nets({"2001:db8:1:2::/64"}), {}},
      {"equal v6", listed, nets({"2001:db8:1::/48"}), nets({"2001:db8:1::/48"}), {}},
      {"wider v6", listed, nets({"::/0"}), nets({"2001:db8:1::/48"}), {}},
      {"disjoint v6", listed, nets({"2001:db8:2::/48"}), {}, {"2001:db8:2::/48"}},
      {"a wider push keeps no network of the other family", nets({"10.7.0.0/16"}), nets({"::/0"}), {}, {"::/0"}},
      {"a full-tunnel push, both families, in order", listed, nets({"::/0", "0.0.0.0/0"}),
       nets({"2001:db8:1::/48", "1.1.1.0/24", "8.8.8.8/32"}), {}},
      {"mixed: kept in push order, the disjoint one warned", listed,
       nets({"8.8.0.0/16", "9.9.9.0/24", "1.1.1.0/24"}), nets({"8.8.8.8/32", "1.1.1.0/24"}), {"9.9.9.0/24"}},
      {"pushes that overlap keep each network once", listed, nets({"0.0.0.0/0", "1.0.0.0/8", "1.1.1.0/24", "1.1.1.0/24"}),
       nets({"1.1.1.0/24", "8.8.8.8/32"}), {}},
      {"overlapping allowed networks: each once, in their order", nets({"10.0.0.0/8", "10.7.0.0/16", "10.0.0.0/8"}),
       nets({"0.0.0.0/0"}), nets({"10.0.0.0/8", "10.7.0.0/16"}), {}},
      {"overlapping allowed networks holding a narrower push: kept once",
       nets({"10.0.0.0/8", "10.7.0.0/16"}), nets({"10.7.1.0/24"}), nets({"10.7.1.0/24"}), {}},
      {"a push between two nested allowed networks is kept as it is", nets({"10.0.0.0/8", "10.7.1.0/24"}),
       nets({"10.7.0.0/16"}), nets({"10.7.0.0/16"}), {}},
      {"nothing allowed", {}, nets({"0.0.0.0/0", "10.7.1.0/24"}), {}, {"0.0.0.0/0", "10.7.1.0/24"}},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps one case's warnings out of the next. It is declared before the
    // scope that refers to it, so it is destroyed after that scope.
    observe::CaptureDispatcher capture;
    observe::ScopedDispatcher scope(capture);
    EXPECT_EQ(filter_pushed_routes(c.pushed, c.allowed), c.kept) << c.what;
    EXPECT_EQ(warned_routes(capture), c.warned) << c.what;
  }
}

// What a ROUTE leaves of a route plan that starts as the listed networks.
TEST(PushedRoutes, ReplaceAddAndRemoveTakeThePartInsideTheAllowedNetworks) {
  // The expected plans fix the op codes: 0 replaces the plan, 1 adds to it and 2 removes from it.
  struct Case {
    std::uint8_t op;
    std::vector<IpNetwork> pushed;
    std::vector<IpNetwork> plan;
  };
  const auto listed = nets({"1.1.1.0/24", "8.8.8.8/32", "2001:db8:1::/48"});
  const std::vector<Case> cases{
      {0, nets({"0.0.0.0/0"}), nets({"1.1.1.0/24", "8.8.8.8/32"})},
      {0, nets({"0.0.0.0/0", "::/0"}), listed},
      {0, nets({"1.1.1.0/25", "2001:db8:1:2::/64"}), nets({"1.1.1.0/25", "2001:db8:1:2::/64"})},
      {0, nets({"8.8.8.8/32"}), nets({"8.8.8.8/32"})},
      {0, nets({"9.9.9.0/24", "2001:db8:2::/48"}), {}},
      {1, nets({"0.0.0.0/0", "::/0"}), listed},
      {1, nets({"1.1.1.0/25"}), nets({"1.1.1.0/24", "8.8.8.8/32", "2001:db8:1::/48", "1.1.1.0/25"})},
      {1, nets({"9.9.9.0/24"}), listed},
      {2, nets({"0.0.0.0/0"}), nets({"2001:db8:1::/48"})},
      {2, nets({"::/0"}), nets({"1.1.1.0/24", "8.8.8.8/32"})},
      {2, nets({"8.8.8.8/32"}), nets({"1.1.1.0/24", "2001:db8:1::/48"})},
      {2, nets({"1.1.1.0/25"}), listed},
      {2, nets({"9.9.9.0/24"}), listed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_route_op(listed, c.op, filter_pushed_routes(c.pushed, listed)), c.plan)
        << int(c.op) << " " << ::testing::PrintToString(qel::test::texts(c.pushed));
}

TEST(PushedRoutes, OperationsReplaceAddAndRemove) {
  struct Case {
    std::vector<IpNetwork> plan;
    std::uint8_t op;
    std::vector<IpNetwork> kept;
    std::vector<IpNetwork> expected;
  };
  const std::vector<Case> cases{
      {nets({"10.7.0.0/16"}), 0, nets({"10.7.1.0/24", "10.7.2.0/24"}), nets({"10.7.1.0/24", "10.7.2.0/24"})},
      {nets({"10.7.0.0/16"}), 0, {}, {}},
      {nets({"10.7.1.0/24"}), 1, nets({"10.7.1.0/24", "10.7.2.0/24", "10.7.2.0/24"}), nets({"10.7.1.0/24", "10.7.2.0/24"})},
      {nets({"10.7.1.0/24", "10.7.2.0/24", "10.7.3.0/24"}), 2, nets({"10.7.2.0/24"}), nets({"10.7.1.0/24", "10.7.3.0/24"})},
      {nets({"10.7.1.0/24"}), 2, nets({"10.7.9.0/24"}), nets({"10.7.1.0/24"})},
      {nets({"10.7.1.0/24"}), 7, nets({"10.7.9.0/24"}), nets({"10.7.1.0/24"})},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_route_op(c.plan, c.op, c.kept), c.expected) << int(c.op);
}

TEST(PushedRoutes, RepairCountsTheRoutesABatchInstallsAndStopsAfterTwelveTries) {
  EXPECT_EQ(expected_route_count(nets({"10.7.0.0/16"}), {}, {}), 1u);
  // The exclusion splits the /16 into pieces; the extra prefix is counted once.
  EXPECT_EQ(expected_route_count(nets({"10.7.0.0/16"}), nets({"10.7.0.0/17"}), nets({"192.0.2.1/32"})), 2u);
  // An extra prefix equal to a planned route is one route, so a plain sum of both lists would
  // expect one too many.
  EXPECT_EQ(expected_route_count(nets({"10.7.0.0/16"}), {}, nets({"10.7.0.0/16"})), 1u);
  struct Case {
    std::uint64_t tick;
    std::uint32_t repairs;
    bool due;
  };
  // Repairs fall on every fifth tick, so 4 and 6 are not due. With 11 repairs done the twelfth may
  // still run; with 12 done, tick 15 is refused although it is a multiple of five.
  for (auto c : {Case{5, 0, true}, Case{10, 11, true}, Case{15, 12, false}, Case{4, 0, false}, Case{6, 0, false}})
    EXPECT_EQ(route_repair_due(c.tick, c.repairs), c.due) << c.tick << " " << c.repairs;
}

TEST(PushedMtu, AnnouncementAndEffectiveMtuFollowThePathTheNodeAndTheConfiguration) {
  struct Case {
    std::optional<std::uint16_t> configured;
    std::optional<std::uint16_t> node;
    std::size_t datagram;
    std::optional<std::uint16_t> announce;
    std::uint16_t effective;
  };
  // The announced value is the datagram size less 5, so 1361 gives 1356, capped by the configured
  // MTU and by 65535. A datagram of 4 must give 0 and not wrap around. The node's MTU lowers the
  // effective value but not the announcement: with 1280 from the node, 1356 is still announced.
  const std::vector<Case> cases{
      {{}, {}, 1361, 1356, 1356},
      {{}, 1280, 1361, 1356, 1280},       // the node's MTU is lower
      {1300, {}, 1361, 1300, 1300},       // never above the configured one
      {1300, 1200, 1361, 1300, 1200},
      {{}, {}, 4, 0, 0},                  // no room at all
      {{}, {}, 70000, 65535, 65535},
  };
  for (const auto& c : cases) {
    MtuState s;
    s.configured = c.configured;
    s.node = c.node;
    // This call has to come before effective_mtu: rule_inputs() takes no datagram size, so the
    // state learns it here.
    EXPECT_EQ(mtu_to_announce(s, c.datagram), c.announce) << c.datagram;
    EXPECT_EQ(core::effective_mtu(s.rule_inputs()), c.effective) << c.datagram;
    // The caller records what it announced; the state then stays silent for the same size. An
    // announced 0 counts as announced too, as the row with a datagram of 4 shows.
    s.announced = c.announce;
    EXPECT_EQ(mtu_to_announce(s, c.datagram), std::nullopt) << "announced once";
  }
  // With no path size, node value or configured value there is no MTU at all, which differs from
  // an MTU of 0.
  EXPECT_EQ(core::effective_mtu(MtuState{}.rule_inputs()), std::nullopt);
}

TEST(PushedNameServers, TheNodesServersReplaceConfiguredOnesOnlyWhenSomeAreConfigured) {
  const std::vector<IpAddr> configured{IpAddr::v4(10, 7, 0, 53)};
  const std::vector<IpAddr> node{IpAddr::v4(10, 7, 0, 1), IpAddr::v4(10, 7, 0, 2)};
  EXPECT_EQ(choose_name_servers(configured, node), node);
  // An empty list from the node and no list at all mean the same: the configured servers stay, so
  // a node cannot leave the client without name servers by sending an empty list.
  EXPECT_EQ(choose_name_servers(configured, std::vector<IpAddr>{}), configured);
  EXPECT_EQ(choose_name_servers(configured, std::nullopt), configured);
  EXPECT_TRUE(choose_name_servers({}, node).empty());
}

TEST(LossAdaptation, FecGroupSizeFollowsTheTicksLossUnlessTheDelayRises) {
  struct Case {
    std::uint64_t sent, lost;
    std::chrono::milliseconds rtt;
    std::optional<std::chrono::nanoseconds> min_rtt;
    std::uint8_t size;
  };
  // The rows pin the edges of the bands: 1 to 2 % gives groups of 16, 3 to 6 % gives 10, 7 to 10 %
  // gives 6, and anything outside gives 0, which is no FEC. The delay limit is 1.25 x 20 ms = 25
  // ms, so 25 ms passes and 26 ms does not.
  const std::vector<Case> cases{
      {500, 10, 20ms, 20ms, 16},   // 2 %
      {500, 10, 26ms, 20ms, 0},    // rising delay: congestion
      {500, 10, 25ms, 20ms, 16},   // exactly 1.25 x is not rising
      {100, 12, 20ms, 20ms, 0},    // 12 %: too much for FEC
      {100, 1, 20ms, 20ms, 16},    {100, 3, 20ms, 20ms, 10}, {100, 6, 20ms, 20ms, 10},
      {100, 7, 20ms, 20ms, 6},     {100, 10, 20ms, 20ms, 6}, {100, 11, 20ms, 20ms, 0},
      {1000, 5, 20ms, 20ms, 0},    // rounds to 0 %
      {19, 1, 20ms, 20ms, 0},      // too few packets
      {500, 0, 20ms, 20ms, 0},
      {500, 10, 0ms, std::nullopt, 0},   // no RTT seen yet
  };
  for (const auto& c : cases) {
    // One tick sets the smallest RTT (none when zero), the next brings the
    // tick's counts.
    FecChooser f;
    // The packet counters stay at zero in this first tick, so the difference seen by the second
    // tick equals the counts in the table.
    transport::PathStats first;
    first.rtt = c.min_rtt.value_or(std::chrono::nanoseconds::zero());
    (void)f.tick(first, true);
    transport::PathStats next;
    next.sent_packets = c.sent;
    next.lost_packets = c.lost;
    next.rtt = c.rtt;
    EXPECT_EQ(f.tick(next, true), c.size) << c.sent << "/" << c.lost << " " << c.rtt.count();
  }
}

TEST(LossAdaptation, FecChooserWorksOnTickDifferencesAndTheSmallestRtt) {
  FecChooser f;
  // The counters are running totals, as a connection reports them, so each tick below is judged on
  // its difference from the one before.
  auto stats = [](std::uint64_t sent, std::uint64_t lost, std::chrono::milliseconds rtt) {
    transport::PathStats s;
    s.sent_packets = sent;
    s.lost_packets = lost;
    s.rtt = rtt;
    return s;
  };
  EXPECT_EQ(f.tick(stats(500, 10, 0ms), true), 0);        // no RTT seen
  EXPECT_EQ(f.tick(stats(1000, 20, 20ms), true), 16);     // 500 sent, 10 lost
  EXPECT_EQ(f.tick(stats(1500, 30, 30ms), true), 0);      // 30 ms > 1.25 x 20 ms
  // With the flag false the result is no value rather than a group size of 0. The tick still
  // carries a zero RTT, which must not become the smallest one.
  EXPECT_EQ(f.tick(stats(2000, 40, 0ms), false), std::nullopt);
  // 100 is below the earlier totals, and a plain unsigned subtraction would wrap to a huge packet
  // count.
  EXPECT_EQ(f.tick(stats(100, 5, 20ms), true), 0);        // counters went back: no packets
  EXPECT_EQ(f.min_rtt(), std::chrono::nanoseconds(20ms));
}

TEST(LossAdaptation, HopTrialFailsOnLossOnEitherSideOrWhenNeitherCanTell) {
  // The counts are the baselines taken when the trial began, and the verdict rests on the growth
  // since then. For the uplink, 1100 sent and 130 lost mean 100 packets with 30 lost.
  const HopTrial with_node{{}, 1000, 100, CounterPair{5000, 500}};
  const HopTrial without_node{{}, 1000, 100, std::nullopt};
  struct Case {
    const HopTrial* trial;
    std::uint64_t sent, lost;
    std::optional<CounterPair> node;
    bool failed;
  };
  // Each side can say clean, lossy or undecided; growth of only 10 packets is undecided. A lossy
  // side fails the trial, one clean side is enough to pass it if the other is undecided, and two
  // undecided sides fail it. In the last row the uplink lost 50 of 100, which outweighs a node
  // that counted no new loss.
  const std::vector<Case> cases{
      {&without_node, 1100, 100, std::nullopt, false},  // clean uplink
      {&without_node, 1100, 130, std::nullopt, true},   // 30 % of 100
      {&without_node, 1100, 109, std::nullopt, false},  // under 10 losses
      {&without_node, 1010, 100, std::nullopt, true},   // too few packets, no node counts
      {&with_node, 1010, 100, CounterPair{5100, 505}, false},  // node clean decides
      {&with_node, 1010, 100, CounterPair{5100, 560}, true},   // node lossy
      {&with_node, 1100, 100, CounterPair{5010, 505}, false},  // node undecided, uplink clean
      {&with_node, 1010, 100, CounterPair{5010, 505}, true},   // both undecided
      {&with_node, 1100, 150, CounterPair{5100, 500}, true},   // uplink lossy wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(hop_trial_failed(*c.trial, c.sent, c.lost, c.node, 20), c.failed) << c.sent << "/" << c.lost;
  // The 5 % threshold of feature 0x10 makes the same counts lossy.
  EXPECT_TRUE(hop_trial_failed(without_node, 1200, 112, std::nullopt, loss_threshold_percent(0x10)));
  // 12 lost of 200 is 6 %, above 5 % but below the threshold without the feature. The loss count
  // is past the minimum of ten, so the threshold alone separates the two results.
  EXPECT_FALSE(hop_trial_failed(without_node, 1200, 112, std::nullopt, loss_threshold_percent(0)));
}

TEST(LossAdaptation, HeavyLossMovesOnlyAHoppingQuicPathAtMostEvery120Seconds) {
  const core::Clock::SteadyTime now{std::chrono::hours(10)};
  struct Case {
    bool hopping;
    std::optional<core::Clock::SteadyTime> last_hop;
    bool can_move;
    bool ends;
  };
  // The path stays up only if it is hopping, has somewhere to move and had no hop in the last 120
  // s. The limit is inclusive: a hop exactly 120 s ago allows the next one, 119 s does not.
  const std::vector<Case> cases{
      {true, std::nullopt, true, false},  {false, std::nullopt, true, true}, {true, std::nullopt, false, true},
      {true, now - 119s, true, true},     {true, now - 120s, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(heavy_loss_ends_path(c.hopping, c.last_hop, now, c.can_move), c.ends);

  using K = transport::TransportKind;
  using M = transport::TransportMode;
  EXPECT_TRUE(watches_heavy_loss(K::Quic, M::Auto, std::nullopt, now));
  // The third argument is the time until which watching is paused; it resumes at that very moment,
  // not after it.
  EXPECT_TRUE(watches_heavy_loss(K::Quic, M::Auto, now, now));
  EXPECT_FALSE(watches_heavy_loss(K::Quic, M::Auto, now + 1s, now));
  EXPECT_FALSE(watches_heavy_loss(K::Quic, M::Udp, std::nullopt, now));
  EXPECT_FALSE(watches_heavy_loss(K::TlsTcp, M::Auto, std::nullopt, now));
}

TEST(ProbeLoop, ProbesPaceByIntervalWhileHealthyAndByTheTimeOutOtherwise) {
  // The manual clock is never advanced; the loop works from the time points handed to it, so the
  // test needs no waiting. Jittered times are checked against the full 20 % range, not against
  // values tied to the seed.
  core::ManualClock clock;
  core::SeededRandom random(7);
  ProbeLoop p(3, 5, 3s, clock.now(), 0);
  EXPECT_EQ(p.next_probe(), clock.now()) << "the first probe goes at once";
  EXPECT_EQ(p.deadline(), clock.now() + 3600s);

  const auto t0 = clock.now();
  // Values count up from 1, and the answers below name them as 1, 2 and 3, so an extra
  // next_value() call in between would break the later steps.
  auto v = p.next_value();
  EXPECT_EQ(v, 1u);
  p.sent(v, t0, 0, random);
  EXPECT_EQ(p.deadline(), t0 + 1s) << "1 s before any answer";
  // Not healthy yet: paced by the 1 s time-out, jittered by 20 %.
  EXPECT_GE(p.next_probe(), t0 + 800ms);
  EXPECT_LT(p.next_probe(), t0 + 1200ms);

  EXPECT_FALSE(p.answered(99, t0 + 10ms)) << "unknown value";
  EXPECT_EQ(p.outstanding().size(), 1u);
  EXPECT_TRUE(p.answered(1, t0 + 20ms));
  EXPECT_EQ(p.estimator().state(), core::PathState::Healthy);
  EXPECT_EQ(p.deadline(), t0 + 20ms + 3600s) << "nothing outstanding";

  const auto t1 = t0 + 1s;
  p.sent(p.next_value(), t1, 0, random);
  // One answer made the path healthy, so the 3 s interval now sets the pace: 3 s less or plus 20 %
  // is 2.4 s to 3.6 s.
  EXPECT_GE(p.next_probe(), t1 + 2400ms);
  EXPECT_LT(p.next_probe(), t1 + 3600ms);
  EXPECT_EQ(p.deadline(), t1 + 420ms) << "20 ms + 400 ms";

  // A minute without traffic stretches the interval to 9 s.
  const auto t2 = t1 + 61s;
  ASSERT_TRUE(p.answered(2, t1 + 20ms));
  p.sent(p.next_value(), t2, 0, random);
  EXPECT_GE(p.next_probe(), t2 + 7200ms);
  EXPECT_LT(p.next_probe(), t2 + 10800ms);
  // Traffic brings it back.
  ASSERT_TRUE(p.answered(3, t2 + 20ms));
  // The traffic counter goes from 0 to 5 here. That change, not the counter's size, ends the idle
  // stretch and brings back the 3 s interval.
  p.sent(p.next_value(), t2 + 1s, 5, random);
  EXPECT_LT(p.next_probe(), t2 + 1s + 3600ms);
}

TEST(ProbeLoop, MissesCountTheOldestFirstAndFailThePathAtTheThreshold) {
  core::ManualClock clock;
  core::SeededRandom random(9);
  const auto t0 = clock.now();
  ProbeLoop p(3, 5, 3s, t0, 0);
  p.sent(p.next_value(), t0, 0, random);
  ASSERT_TRUE(p.answered(1, t0 + 10ms));
  p.sent(p.next_value(), t0 + 1s, 0, random);         // 2
  p.sent(p.next_value(), t0 + 1100ms, 0, random);     // 3
  ASSERT_TRUE(p.answered(3, t0 + 1110ms)) << "a later answer first";
  ASSERT_EQ(p.outstanding().size(), 1u);
  EXPECT_EQ(p.outstanding().front().value, 2u);
  // The deadline belongs to the oldest unanswered probe, so it runs from the sending of probe 2 at
  // t0 + 1 s, although probe 3 was sent later and answered.
  EXPECT_EQ(p.deadline(), t0 + 1s + p.estimator().probe_timeout());

  EXPECT_FALSE(p.deadline_passed(p.deadline(), random));
  EXPECT_EQ(p.estimator().state(), core::PathState::Degraded);
  EXPECT_TRUE(p.outstanding().empty());
  EXPECT_EQ(p.deadline(), t0 + 1s + p.estimator().probe_timeout() + 3600s) << "re-armed an hour ahead";
  // A deadline with nothing outstanding counts no miss.
  const auto misses = p.estimator().misses();
  EXPECT_FALSE(p.deadline_passed(t0 + 5s, random));
  EXPECT_EQ(p.estimator().misses(), misses);

  // Each deadline_passed() call takes off one probe, so two probes need two calls even at the same
  // moment. Together with the miss of probe 2 that makes three in a row, the fail threshold given
  // to the constructor.
  for (int i = 0; i < 2; ++i) p.sent(p.next_value(), t0 + 10s, 0, random);
  EXPECT_FALSE(p.deadline_passed(t0 + 20s, random));
  EXPECT_TRUE(p.deadline_passed(t0 + 20s, random)) << "third miss in a row";
  EXPECT_EQ(p.estimator().state(), core::PathState::Failed);
}

TEST(ProbeLoop, AFailThresholdOfZeroFailsAtTheFirstMissAndARestartForgetsProbes) {
  core::ManualClock clock;
  core::SeededRandom random(3);
  const auto t0 = clock.now();
  ProbeLoop p(0, 0, 3s, t0, 0);
  p.sent(p.next_value(), t0, 0, random);
  p.restart(t0 + 100ms);
  EXPECT_TRUE(p.outstanding().empty());
  EXPECT_EQ(p.next_probe(), t0 + 100ms);
  EXPECT_EQ(p.deadline(), t0 + 100ms + 3600s);
  p.sent(p.next_value(), t0 + 100ms, 0, random);
  // The probe sent after the restart is outstanding, so this also shows that numbering goes on:
  // had it begun again at 1, a late answer to the forgotten probe would be taken for the new one.
  EXPECT_FALSE(p.answered(1, t0 + 150ms)) << "forgotten by the restart";
  EXPECT_TRUE(p.deadline_passed(t0 + 2s, random));
}

}  // namespace
}  // namespace qel::client
