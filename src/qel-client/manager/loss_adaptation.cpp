/*
 * Decides, from a path's packet counters, how much FEC to ask for and when heavy loss should end a
 * UDP path. on_tick drives it: it publishes the counters, updates the FEC choice, feeds the loss
 * detector and settles a running port trial. With hopping on, heavy loss first moves the tunnel to
 * another port and starts a trial; only a failed trial, or no way to move, ends the path. Path
 * reports from the node and its HOP_PORTS messages arrive between ticks and change the state the
 * next tick uses. A returned PathEnd tells the caller that the path is over.
 */
#include "qel-client/manager/loss_adaptation.hpp"

#include <algorithm>
#include <mutex>

#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/manager/timing.hpp"
#include "qel-core/fec.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

using std::chrono::nanoseconds;

namespace {
// Keeps a counter that went backwards from wrapping into a huge difference; it counts as no
// change.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
using Wide = unsigned __int128;
}  // namespace

std::uint64_t loss_threshold_percent(std::uint64_t features) {
  return (features & kFeatureLowLossThreshold) ? 5 : 20;
}

// Works on the packets sent and lost since the previous tick. No value means the choice is
// switched off, while 0 is a choice in itself: no FEC.
std::optional<std::uint8_t> FecChooser::tick(const transport::PathStats& stats, bool choose) {
  std::optional<std::uint8_t> out;
  if (choose) {
    // An RTT of zero means none was measured; taking it would pin the minimum at zero for good.
    if (stats.rtt.count() > 0) min_rtt_ = min_rtt_ ? std::min(*min_rtt_, stats.rtt) : stats.rtt;
    // Without an RTT seen yet there is no baseline: no FEC.
    out = core::fec_group_for_loss(minus_or_zero(stats.sent_packets, prev_sent_),
                                   minus_or_zero(stats.lost_packets, prev_lost_), stats.rtt,
                                   min_rtt_.value_or(nanoseconds::zero()))
              .value_or(0);
  }
  // Updated even when nothing is chosen, so that once the choice is switched on, the first
  // decision covers one tick and not the whole life of the path.
  prev_sent_ = stats.sent_packets;
  prev_lost_ = stats.lost_packets;
  return out;
}

// Judges both directions since the trial began; loss on either side fails it, and one clean side
// is enough if the other saw too little. At a threshold of 20, 50 packets sent with 10 lost is
// lossy (1000 >= 1000), 51 with 10 is clean, and 20 with 9 is clean because fewer than 10 were
// lost. Under 15 packets a side stays undecided.
bool hop_trial_failed(const HopTrial& trial, std::uint64_t sent, std::uint64_t lost,
                      const std::optional<core::CounterPair>& node, std::uint64_t threshold_percent) {
  enum class Verdict { Undecided, Clean, Lossy };
  const std::uint64_t d_sent = minus_or_zero(sent, trial.sent);
  const std::uint64_t d_lost = minus_or_zero(lost, trial.lost);
  Verdict uplink = Verdict::Clean;
  if (d_sent < 15) uplink = Verdict::Undecided;
  else if (d_lost >= 10 && Wide{d_lost} * 100 >= Wide{d_sent} * threshold_percent) uplink = Verdict::Lossy;

  Verdict from_node = Verdict::Undecided;
  // Without a node report both at the start and now there is no difference to take, so the node's
  // side stays undecided and the uplink alone settles the trial.
  if (trial.node && node) {
    const std::uint64_t d1 = minus_or_zero(node->events, trial.node->events);
    const std::uint64_t d2 = minus_or_zero(node->losses, trial.node->losses);
    if (d1 >= 15)
      from_node = (d2 < 10 || Wide{d2} * 100 < Wide{d1} * threshold_percent) ? Verdict::Clean : Verdict::Lossy;
  }
  if (uplink == Verdict::Lossy || from_node == Verdict::Lossy) return true;
  // Neither side saw enough packets to call the new port clean.
  return uplink == Verdict::Undecided && from_node == Verdict::Undecided;
}

// True when a hop is no way out: hopping is off, the tunnel cannot move, or the last hop was less
// than kHopSpacing ago and the loss is back already.
bool heavy_loss_ends_path(bool hopping_on, std::optional<core::Clock::SteadyTime> last_hop,
                          core::Clock::SteadyTime now, bool can_move) {
  if (!hopping_on || !can_move) return true;
  return last_hop && now - *last_hop < kHopSpacing;
}

// Limited to QUIC in Auto mode, and held off until the time that end_path_udp left in the session
// has passed.
bool watches_heavy_loss(transport::TransportKind kind, transport::TransportMode mode,
                        std::optional<core::Clock::SteadyTime> loss_check_after, core::Clock::SteadyTime now) {
  if (kind != transport::TransportKind::Quic || mode != transport::TransportMode::Auto) return false;
  return !loss_check_after || now >= *loss_check_after;
}

namespace {

// Wraps the tunnel's port hopping, which is null on a path without it; each call then reports that
// nothing was done instead of failing. The pointer is not owned, so the tunnel must outlive this
// object.
class TunnelHops final : public HopControl {
 public:
  explicit TunnelHops(transport::PortHopping* hops) : quic_(hops) {}
  bool can_move() const override { return quic_ != nullptr; }
  Result<bool> set_hop_ports(std::vector<core::PortRange> ranges) override {
    if (!quic_) return false;
    return quic_->set_hop_ports(std::move(ranges));
  }
  Result<std::optional<std::uint16_t>> hop_now() override {
    if (!quic_) return std::optional<std::uint16_t>{};
    return quic_->hop_now();
  }
  Result<bool> rebind() override {
    if (!quic_) return false;
    return quic_->rebind_socket();
  }

 private:
  transport::PortHopping* quic_;
};

}  // namespace

std::unique_ptr<HopControl> tunnel_hop_control(transport::Tunnel& tunnel) {
  return std::make_unique<TunnelHops>(tunnel.port_hopping());
}

LossAdapter::LossAdapter(SessionRecord& session, transport::TransportKind kind, SocketAddr remote, HopControl& hops)
    : session_(session),
      kind_(kind),
      remote_(std::move(remote)),
      hops_(hops),
      threshold_(loss_threshold_percent(session.features.load(std::memory_order_relaxed))) {
  // Copied under the lock, since the session's pause time is shared state. It is looked at only
  // here: an adapter built during the pause has no detector for its whole life, even once the
  // pause is over.
  std::optional<core::Clock::SteadyTime> after;
  {
    std::lock_guard lock(session_.mu);
    after = session_.loss_check_after;
  }
  if (watches_heavy_loss(kind_, session_.transport_mode, after, session_.clock->now()))
    detector_.emplace(threshold_);
}

std::optional<PathEnd> LossAdapter::on_tick(const transport::PathStats& stats) {
  const auto& m = observe::metrics();
  m.transport_cwnd_bytes.set(static_cast<std::int64_t>(stats.cwnd));
  m.transport_lost_packets.set(static_cast<std::int64_t>(stats.lost_packets));
  m.transport_congestion_events.set(static_cast<std::int64_t>(stats.congestion_events));

  const bool choose = (session_.features.load(std::memory_order_relaxed) & kFeatureFecChoice) != 0;
  if (auto size = fec_.tick(stats, choose)) session_.fec_group_choice.store(*size, std::memory_order_relaxed);

  // The detector is fed on every tick, also during a trial, so its counts have no gap; the trial
  // only keeps its verdict from starting another hop.
  const bool heavy = detector_ && detector_->observe(stats.sent_packets, stats.lost_packets);
  if (heavy && !trial_) {
    if (auto end = heavy_loss(stats)) return end;
  }
  // Comes after the heavy-loss step on purpose of order: a trial begun a moment ago is ended in
  // this same tick if the filters are engaged.
  if (hopping_ && session_.host && session_.host->filters_engaged()) {
    if (auto end = kill_switch()) return end;
  }
  if (trial_ && session_.clock->now() >= trial_->deadline) return judge_trial(stats);
  return std::nullopt;
}

// Ends the path at once when hopping cannot help, when the move fails or when no port was moved
// to. Otherwise the path goes on under trial.
std::optional<PathEnd> LossAdapter::heavy_loss(const transport::PathStats& stats) {
  const auto now = session_.clock->now();
  if (heavy_loss_ends_path(hopping_, last_hop_, now, hops_.can_move()))
    return end_path_udp(records::DisconnectReason::HeavyLoss);
  auto moved = hops_.hop_now();
  if (!moved) {
    observe::log_debug(kManagerTarget, {observe::Field{"error", moved.error().display()}},
                       "heavy loss: moving to another UDP port failed");
    return end_path_udp(records::DisconnectReason::HeavyLoss);
  }
  if (!*moved) return end_path_udp(records::DisconnectReason::HeavyLoss);
  observe::log_debug(kManagerTarget, {observe::field("port", **moved)}, "heavy loss: moving to another UDP port first");
  last_hop_ = now;
  // The counters at the moment of the hop are the baseline, so losses on the old port do not weigh
  // on the new one.
  trial_ = HopTrial{now + kHopTrialTime, stats.sent_packets, stats.lost_packets, node_report_};
  return std::nullopt;
}

std::optional<PathEnd> LossAdapter::kill_switch() {
  // Cleared first, so on_tick does not come back here on later ticks unless hopping is switched on
  // again.
  hopping_ = false;
  if (hops_.can_move()) {
    auto left = hops_.set_hop_ports({});
    if (!left)
      return PathEnd{path_end::Lost{records::DisconnectReason::ConnectionLost,
                                    "leaving the hop ports: " + left.error().display()}};
  }
  observe::log_info(kManagerTarget, "the kill switch holds the network: UDP port hopping off");
  // A running trial means the path was already losing heavily, and its way out has just been taken
  // away, so the path ends now instead of at the deadline.
  if (trial_) {
    trial_.reset();
    return end_path_udp(records::DisconnectReason::HeavyLoss);
  }
  return std::nullopt;
}

std::optional<PathEnd> LossAdapter::judge_trial(const transport::PathStats& stats) {
  // A copy, because the reset on the next line destroys the stored trial while its baseline is
  // still needed.
  const HopTrial trial = *trial_;
  trial_.reset();
  if (hop_trial_failed(trial, stats.sent_packets, stats.lost_packets, node_report_, threshold_))
    return end_path_udp(records::DisconnectReason::HeavyLoss);
  observe::log_info(kManagerTarget, "another UDP port got around the packet loss");
  return std::nullopt;
}

// The latest report replaces the one before; a trial compares it with the report it saved at its
// start, so the counters are treated as running totals.
void LossAdapter::on_path_report(const core::PATH_REPORT& report) {
  node_report_ = core::CounterPair{report.packets, report.lost};
  if (detector_) detector_->record_remote(report.packets, report.lost);
}

void LossAdapter::on_hop_ports(const core::HOP_PORTS& message) {
  if (session_.host && session_.host->filters_engaged()) {
    observe::log_info(kManagerTarget, "the kill switch lets the server through on its own port only: no UDP port hopping");
    return;
  }
  // On an error hopping_ keeps its former value. The messages below compare that old value with
  // the new answer, so it is overwritten only at the end.
  auto on = hops_.set_hop_ports(message.ranges);
  if (!on) {
    observe::log_warn(kManagerTarget, {observe::Field{"error", on.error().display()}}, "UDP port hopping could not start");
    return;
  }
  if (*on && !hopping_) {
    observe::log_info(kManagerTarget, {observe::Field{"ports", format_port_ranges(message.ranges)}}, "UDP port hopping on");
  } else if (!*on && hopping_) {
    observe::log_info(kManagerTarget, "UDP port hopping off");
  } else if (!*on) {
    observe::log_debug(kManagerTarget, {observe::Field{"transport", std::string(transport::transport_kind_name(kind_))}},
                       "UDP port hopping not used on this path");
  }
  hopping_ = *on;
}

// Leaves word for the next path: the session's pause keeps a new adapter from watching for heavy
// loss until kLossCheckPause has passed, and in Auto mode the opener is told how UDP fared for
// this remote.
PathEnd LossAdapter::end_path_udp(records::DisconnectReason reason) {
  {
    std::lock_guard lock(session_.mu);
    session_.loss_check_after = session_.clock->now() + kLossCheckPause;
  }
  if (session_.transport_mode == transport::TransportMode::Auto && session_.opener)
    session_.opener->remember_udp_outcome(remote_, kind_ == transport::TransportKind::Quic);
  return path_end::Lost{reason, {}};
}

}  // namespace qel::client
