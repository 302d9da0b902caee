// Loss adaptation of one path over a recording hop control: FEC group
// choice, heavy loss from the own or the node's counters, the move to
// another port and its trial, the kill switch and the node's hop ports.

#include <gtest/gtest.h>

#include "qel-client/manager/loss_adaptation.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-observe/log_capture.hpp"
#include "test_device.hpp"

namespace qel::client {
namespace {

using namespace std::chrono_literals;

// Records what the adapter asks of the path's socket and answers from its public fields, so a test
// picks a case by setting them before the adapter acts.
class FakeHops final : public HopControl {
 public:
  bool movable = true;
  bool hop_answer = true;  // set_hop_ports answers this for non-empty ranges
  // Lies inside the 20000-20100 range the tests hand in. Reset, it makes hop_now succeed without a
  // port: not an error, just nowhere to move.
  std::optional<std::uint16_t> next_port = 20050;
  std::vector<std::vector<core::PortRange>> set_calls;
  int hops = 0;

  bool can_move() const override { return movable; }
  Result<bool> set_hop_ports(std::vector<core::PortRange> ranges) override {
    // Empty lists are recorded too, since an empty list is how hopping is turned off and the kill
    // switch test counts those calls.
    set_calls.push_back(ranges);
    // False means hopping is off after the call, which an empty list gives even on a movable path.
    return movable && hop_answer && !ranges.empty();
  }
  Result<std::optional<std::uint16_t>> hop_now() override {
    // Counts attempts, not moves: it goes up even when next_port is empty.
    ++hops;
    return next_port;
  }
  Result<bool> rebind() override { return movable; }
};

class Host final : public HostIntegration {
 public:
  bool engaged = false;
  boost::asio::awaitable<void> apply_route_batch(std::vector<IpNetwork>, SessionRecord&) override { co_return; }
  boost::asio::awaitable<void> dns_fallback(SessionRecord&) override { co_return; }
  bool filters_engaged() const override { return engaged; }
};

class Opener final : public TunnelOpener {
 public:
  std::vector<std::pair<SocketAddr, bool>> outcomes;
  boost::asio::awaitable<Result<std::shared_ptr<transport::Tunnel>>> connect(SocketAddr, const transport::Connector&,
                                                                             std::string) override {
    // The tests build the adapter directly and need no tunnel; the opener matters for the UDP
    // outcomes it collects.
    co_return fail("not here");
  }
  void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed) override {
    outcomes.emplace_back(endpoint, udp_failed);
  }
};

using testing::device;

const SocketAddr kRemote{IpAddr::v4(192, 0, 2, 7), 443, 0};

// One session serves every adapter a test makes, so what outlives a path, such as loss_check_after
// and the endpoint outcomes, carries over to the next make(). The adapter acts on session and hops
// themselves and is declared after them, so it is destroyed first; the clock likewise outlives the
// session that points to it.
class Loss : public ::testing::Test {
 protected:
  Loss() : session(device()), scope(capture) {
    session.clock = &clock;
    session.host = host;
    session.opener = opener;
    session.transport_mode = transport::TransportMode::Auto;
  }

  // One tick a second with cumulative counters growing by the given steps.
  std::optional<PathEnd> tick(std::uint64_t sent_step, std::uint64_t lost_step) {
    // The totals run on across make(), so a new adapter may start with counters that are far from
    // zero.
    sent += sent_step;
    lost += lost_step;
    transport::PathStats s;
    s.sent_packets = sent;
    s.lost_packets = lost;
    s.rtt = 20ms;
    s.cwnd = 64000;
    auto end = adapter->on_tick(s);
    // Time moves after on_tick, so when tick returns the clock is already one second past the
    // moment the adapter saw.
    clock.advance(1s);
    return end;
  }
  // Ticks until something ends the path or `limit` ticks passed; the count.
  int ticks_until_end(std::uint64_t sent_step, std::uint64_t lost_step, int limit, std::optional<PathEnd>& end) {
    for (int i = 1; i <= limit; ++i)
      if ((end = tick(sent_step, lost_step))) return i;
    // One more than the limit means that no tick ended the path: with a limit of 60, a result of
    // 61 still ran all 60 ticks.
    return limit + 1;
  }
  void make(transport::TransportKind kind = transport::TransportKind::Quic) {
    // Replaces the previous adapter, as a next path of the same session would: warm-up, trial and
    // hopping start afresh while session, hops and opener keep their state.
    adapter.emplace(session, kind, kRemote, hops);
  }
  static bool is_heavy_loss(const std::optional<PathEnd>& end) {
    auto* l = end ? std::get_if<path_end::Lost>(&*end) : nullptr;
    // The empty detail is part of the check; no end at all counts as not heavy loss.
    return l && l->reason == records::DisconnectReason::HeavyLoss && l->detail.empty();
  }

  core::ManualClock clock;
  SessionRecord session;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  FakeHops hops;
  std::optional<LossAdapter> adapter;
  std::uint64_t sent = 0, lost = 0;
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope;
};

TEST_F(Loss, HeavyLossWithoutHoppingEndsTheQuicPathAndPausesWatching) {
  make();
  ASSERT_TRUE(adapter->watching());
  std::optional<PathEnd> end;
  // 30 ticks of warm-up, then three lossy windows of 10 ticks.
  EXPECT_EQ(ticks_until_end(100, 50, 100, end), 60);
  EXPECT_TRUE(is_heavy_loss(end));
  EXPECT_EQ(hops.hops, 0);
  ASSERT_EQ(opener->outcomes.size(), 1u);
  EXPECT_EQ(opener->outcomes[0], std::make_pair(kRemote, true));
  ASSERT_TRUE(session.loss_check_after);
  // The pause runs 600 s from the tick that ended the path; tick has since advanced the clock,
  // hence the second taken off.
  EXPECT_EQ(*session.loss_check_after, clock.now() - 1s + 600s);

  // The next paths of the pause do not watch; after it they do.
  make();
  EXPECT_FALSE(adapter->watching());
  clock.advance(600s);
  make();
  EXPECT_TRUE(adapter->watching());
}

TEST_F(Loss, TheNodesReportsAloneCanMakeTheLossHeavy) {
  make();
  std::optional<PathEnd> end;
  std::uint64_t packets = 0, node_lost = 0;
  int n = 0;
  for (; n < 100 && !end; ++n) {
    packets += 100;
    node_lost += 40;
    // The node reports 40 of 100 packets lost per tick while the own counters show none, so the
    // node's figures alone must carry the verdict.
    adapter->on_path_report(core::PATH_REPORT{packets, node_lost});
    end = tick(100, 0);
  }
  // n is raised after the tick that sets end, so it counts that tick: the same 30 + 3 * 10 as with
  // own losses.
  EXPECT_EQ(n, 60);
  EXPECT_TRUE(is_heavy_loss(end));
}

TEST_F(Loss, AHopComesFirstAndAFailedTrialEndsThePath) {
  make();
  // A range of one port, 443 to 443, is logged as the bare number.
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}, {443, 443}}});
  ASSERT_TRUE(adapter->hopping());
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "UDP port hopping on");
  EXPECT_EQ(events.back().field("ports"), "20000-20100,443");

  std::optional<PathEnd> end;
  // The verdict still falls at tick 60, but it starts a hop and a trial instead of ending the
  // path, so all 60 ticks pass and the count is 61.
  EXPECT_EQ(ticks_until_end(100, 50, 60, end), 61) << "the hop keeps the path";
  EXPECT_EQ(hops.hops, 1);
  ASSERT_TRUE(adapter->trial());
  EXPECT_TRUE(capture.contains("heavy loss: moving to another UDP port first"));
  // Still lossy on the new port: the trial after 4 s ends the path.
  EXPECT_EQ(ticks_until_end(100, 50, 10, end), 4);
  EXPECT_TRUE(is_heavy_loss(end));
}

TEST_F(Loss, ACleanTrialKeepsThePathAndASecondHopWaitsTwoMinutes) {
  make();
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  std::optional<PathEnd> end;
  ASSERT_EQ(ticks_until_end(100, 50, 60, end), 61);
  // Ten clean ticks pass without an end, which carries the path beyond the 4 s trial.
  EXPECT_EQ(ticks_until_end(100, 0, 10, end), 11);
  EXPECT_FALSE(adapter->trial());
  EXPECT_TRUE(capture.contains("another UDP port got around the packet loss"));
  // Lossy again 30 ticks later, within 120 s of the hop: no second hop.
  EXPECT_EQ(ticks_until_end(100, 50, 40, end), 30);
  EXPECT_TRUE(is_heavy_loss(end));
  EXPECT_EQ(hops.hops, 1);
}

TEST_F(Loss, NoPortToMoveToEndsThePath) {
  make();
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  hops.next_port.reset();
  std::optional<PathEnd> end;
  // The hop is tried at tick 60 and finds no port, so the path ends on that same tick with no
  // trial.
  EXPECT_EQ(ticks_until_end(100, 50, 100, end), 60);
  EXPECT_TRUE(is_heavy_loss(end));
  EXPECT_EQ(hops.hops, 1);
}

TEST_F(Loss, TheKillSwitchTurnsHoppingOffAndEndsAPendingTrial) {
  make();
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  host->engaged = true;
  // One tick is enough to notice the kill switch, and without a trial pending the path itself goes
  // on.
  EXPECT_FALSE(tick(10, 0));
  EXPECT_FALSE(adapter->hopping());
  // The first call turned hopping on with the node's range, the second turned it off with an empty
  // list.
  ASSERT_EQ(hops.set_calls.size(), 2u);
  EXPECT_TRUE(hops.set_calls.back().empty()) << "back to the node's own port";
  EXPECT_TRUE(capture.contains("the kill switch holds the network: UDP port hopping off"));

  // While it holds, the node's hop ports change nothing.
  capture.clear();
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  EXPECT_EQ(hops.set_calls.size(), 2u);
  EXPECT_FALSE(adapter->hopping());
  EXPECT_TRUE(capture.contains("the kill switch lets the server through on its own port only: no UDP port hopping"));

  // With a trial pending, the kill switch also ends the path.
  host->engaged = false;
  make();
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  std::optional<PathEnd> end;
  ASSERT_EQ(ticks_until_end(100, 50, 60, end), 61);
  ASSERT_TRUE(adapter->trial());
  host->engaged = true;
  EXPECT_TRUE(is_heavy_loss(tick(100, 50)));
}

TEST_F(Loss, ATlsPathNeitherWatchesNorHopsAndChoosesNoFec) {
  session.features = kFeatureFecChoice;
  // A leftover choice, as from an earlier path, that the first tick on TLS must set back to 0.
  session.fec_group_choice = 9;
  hops.movable = false;
  make(transport::TransportKind::TlsTcp);
  EXPECT_FALSE(adapter->watching());
  adapter->on_hop_ports(core::HOP_PORTS{{{20000, 20100}}});
  EXPECT_FALSE(adapter->hopping());
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "UDP port hopping not used on this path");
  EXPECT_EQ(events.back().field("transport"), "tls_tcp");

  transport::PathStats zeros;
  EXPECT_FALSE(adapter->on_tick(zeros));
  EXPECT_EQ(session.fec_group_choice.load(), 0);
  // A TLS path that ends the same way clears the endpoint's UDP mark.
  EXPECT_TRUE(is_heavy_loss(adapter->end_path_udp(records::DisconnectReason::HeavyLoss)));
  ASSERT_EQ(opener->outcomes.size(), 1u);
  // The outcome is recorded as not failed, where the QUIC path above recorded true for the same
  // reason.
  EXPECT_FALSE(opener->outcomes[0].second);
}

TEST_F(Loss, FecChoiceNeedsTheNodesBitAndAFixedModeLeavesTheEndpointMemoryAlone) {
  make();
  EXPECT_FALSE(tick(500, 0));
  EXPECT_FALSE(tick(500, 10));
  EXPECT_EQ(session.fec_group_choice.load(), 0) << "without feature 0x400";
  session.features = kFeatureFecChoice;
  make();
  EXPECT_FALSE(tick(500, 0));  // sets the smallest RTT
  EXPECT_FALSE(tick(500, 10));
  // 10 of the 500 packets of this tick are lost, 2 %, which picks groups of 16; the next tick
  // loses 60 of 500 and turns FEC off again.
  EXPECT_EQ(session.fec_group_choice.load(), 16);
  EXPECT_FALSE(tick(500, 60));
  EXPECT_EQ(session.fec_group_choice.load(), 0) << "12 %";

  session.transport_mode = transport::TransportMode::Udp;
  make();
  EXPECT_FALSE(adapter->watching());
  (void)adapter->end_path_udp(records::DisconnectReason::TransportChangeRequested);
  // With the mode fixed to Udp no outcome is stored, whereas in Auto both path kinds store one.
  EXPECT_TRUE(opener->outcomes.empty());
}

}  // namespace
}  // namespace qel::client
