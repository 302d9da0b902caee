#pragma once
// Loss adaptation of one path: the FEC group size the uplink uses, heavy
// loss and the move of a QUIC path to another node port before the path is
// given up, and UDP port hopping kept in line with the node's port ranges
// and the kill switch. The decisions are pure functions; LossAdapter keeps
// the per-path state and acts through HopControl.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel-client/manager/path_end.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/control.hpp"
#include "qel-core/loss_detector.hpp"
#include "qel-transport/options.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

struct SessionRecord;

inline constexpr std::uint64_t kFeatureLowLossThreshold = 0x10;
inline constexpr std::uint64_t kFeatureFecChoice = 0x400;
// At most one hop per this long; a trial lasts kHopTrialTime.
inline constexpr std::chrono::seconds kHopSpacing{120};
inline constexpr std::chrono::seconds kHopTrialTime{4};
// Heavy-loss watching stays off on new paths for this long after a path
// was given up.
inline constexpr std::chrono::seconds kLossCheckPause{600};

// ---- pure decisions ----

// 5 % with feature 0x10, else 20 %.
std::uint64_t loss_threshold_percent(std::uint64_t features);

// The per-tick FEC group choice over cumulative counters: the group size
// for each tick's differences and the smallest RTT seen (core's rule).
class FecChooser {
 public:
  // One tick's statistics; `choose` is whether the node asked for the
  // choice (the previous counts move on either way).
  std::optional<std::uint8_t> tick(const transport::PathStats& stats, bool choose);
  std::optional<std::chrono::nanoseconds> min_rtt() const { return min_rtt_; }

 private:
  std::uint64_t prev_sent_ = 0;
  std::uint64_t prev_lost_ = 0;
  std::optional<std::chrono::nanoseconds> min_rtt_;
};

// What a move to another port is judged against.
struct HopTrial {
  core::Clock::SteadyTime deadline;
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::optional<core::CounterPair> node;
};
// Whether the trial failed: the uplink counts lossy, the node's counts
// lossy, or neither side had enough packets to tell.
bool hop_trial_failed(const HopTrial& trial, std::uint64_t sent, std::uint64_t lost,
                      const std::optional<core::CounterPair>& node, std::uint64_t threshold_percent);

// Heavy loss ends the path unless hopping is on, no hop was tried in the
// last 120 s and the tunnel can move.
bool heavy_loss_ends_path(bool hopping_on, std::optional<core::Clock::SteadyTime> last_hop,
                          core::Clock::SteadyTime now, bool can_move);

// Whether a path watches for heavy loss: QUIC, auto mode, and the pause
// after the last give-up over.
bool watches_heavy_loss(transport::TransportKind kind, transport::TransportMode mode,
                        std::optional<core::Clock::SteadyTime> loss_check_after, core::Clock::SteadyTime now);

// ---- acting on the tunnel ----

// The hop operations of a QUIC tunnel's socket; `can_move` is false for a
// tunnel without one, and the others then do nothing.
class HopControl {
 public:
  virtual ~HopControl() = default;
  virtual bool can_move() const = 0;
  // Whether hopping is on now.
  virtual Result<bool> set_hop_ports(std::vector<core::PortRange> ranges) = 0;
  // The new node port, or none when nothing moved.
  virtual Result<std::optional<std::uint16_t>> hop_now() = 0;
  // Whether the path moved to a fresh local socket.
  virtual Result<bool> rebind() = 0;
};
// Over a tunnel; a TLS tunnel cannot move.
std::unique_ptr<HopControl> tunnel_hop_control(transport::Tunnel& tunnel);

// The path's loss and hopping state, run on the main loop's task.
class LossAdapter {
 public:
  LossAdapter(SessionRecord& session, transport::TransportKind kind, SocketAddr remote, HopControl& hops);

  // The health tick's steps in order: statistics, heavy loss, kill switch,
  // hop trial. A value ends the path.
  std::optional<PathEnd> on_tick(const transport::PathStats& stats);
  void on_path_report(const core::PATH_REPORT& report);
  // Follows the node's hop port ranges; errors are logged, the path goes on.
  void on_hop_ports(const core::HOP_PORTS& message);
  // Pauses heavy-loss watching, tells the endpoint memory how UDP did and
  // ends the path with the reason.
  PathEnd end_path_udp(records::DisconnectReason reason);

  bool hopping() const { return hopping_; }
  bool watching() const { return detector_.has_value(); }
  const std::optional<HopTrial>& trial() const { return trial_; }

 private:
  std::optional<PathEnd> heavy_loss(const transport::PathStats& stats);
  std::optional<PathEnd> kill_switch();
  std::optional<PathEnd> judge_trial(const transport::PathStats& stats);

  SessionRecord& session_;
  transport::TransportKind kind_;
  SocketAddr remote_;
  HopControl& hops_;
  std::uint64_t threshold_;
  std::optional<core::RatioDetector> detector_;
  FecChooser fec_;
  std::optional<core::CounterPair> node_report_;
  bool hopping_ = false;
  std::optional<core::Clock::SteadyTime> last_hop_;
  std::optional<HopTrial> trial_;
};

}  // namespace qel::client
