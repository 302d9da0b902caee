#pragma once
// The process-wide metric set of the service program: every `qel_` metric
// with its help text, labels and buckets, and a handle to each. Take the
// handles you need once (copy them into long-lived tasks) and update them
// on the hot path without any lookup:
//
//   const auto& m = qel::observe::metrics();        // once, at task start
//   m.tunnel_drop(DropReason::NoRoute).inc();        // per packet: one atomic add
//   Counter rx = m.tunnel_rx_bytes_total;            // or keep a clone

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel-observe/metric_types.hpp"
#include "qel-observe/metric_families.hpp"

namespace qel::observe {

// Why a packet was not forwarded; the index into tunnel_drops_total.
enum class DropReason : std::uint8_t {
  TooBig = 0,
  NoRoute = 1,
  NoPath = 2,
  SendError = 3,
  Invalid = 4,
  Spoofed = 5,
  StaleSource = 6,
  TunError = 7,
  RateLimited = 8,
  Policy = 9,
};
inline constexpr std::array<std::string_view, 10> kDropReasonLabels = {
    "too_big", "no_route", "no_path", "send_error", "invalid",
    "spoofed", "stale_source", "tun_error", "rate_limited", "policy",
};
// Label values of qel_path_state_transitions_total, indexed by the path
// state's number (0 connecting, 1 healthy, 2 degraded, 3 failed).
inline constexpr std::array<std::string_view, 4> kPathStateLabels = {"connecting", "healthy", "degraded", "failed"};

// Upper bounds of qel_probe_rtt_seconds, in seconds; +Inf follows.
inline constexpr std::array<double, 12> kProbeRttBounds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                           0.05,   0.1,   0.2,   0.5,   1.0,  2.0};

class MetricRegistry {
 public:
  // Builds a fresh, independent set with every metric at zero. The process
  // uses the one from metrics(); tests may build their own.
  MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // The text exposition of every registered metric. Values are each read
  // atomically but are not one consistent snapshot.
  std::string encode() const;

  // References, so that counting through them is the one atomic add.
  const Counter& tunnel_drop(DropReason r) const { return tunnel_drops_total[static_cast<std::size_t>(r)]; }
  // index: the path state's number (see kPathStateLabels).
  const Counter& path_state_transition(std::size_t state_index) const {
    return path_state_transitions_total.at(state_index);
  }
  // Resolves the child for one handshake; takes a lock (not for the packet path).
  Counter handshake(std::string_view transport, std::string_view result) const {
    return handshakes_total.with_label_values({transport, result});
  }

  Registry registry;
  Gauge active_sessions;
  Gauge unauthenticated_connections;
  Counter auth_failures_total;
  Counter reconnects_total;
  Gauge forwarded_port;
  Counter dns_blocked_total;
  Counter dns_forwarded_total;
  CounterVec handshakes_total;  // labels transport, result
  std::array<Counter, 4> path_state_transitions_total;
  Gauge transport_cwnd_bytes;
  Gauge transport_lost_packets;
  Gauge transport_congestion_events;
  Histogram probe_rtt_seconds;
  Counter probes_lost_total;
  Gauge rtt_microseconds;
  Gauge jitter_microseconds;
  Gauge loss_estimate_permille;
  Counter tunnel_tx_packets_total;
  Counter tunnel_tx_bytes_total;
  Counter tunnel_rx_packets_total;
  Counter tunnel_rx_bytes_total;
  Counter padding_bytes_total;
  Counter fec_recovered_total;
  std::array<Counter, 10> tunnel_drops_total;  // indexed by DropReason
  Counter tun_read_packets_total;
  Counter tun_write_packets_total;
  Gauge mtu_current;
  Counter mtu_updates_total;
  Gauge tls_cert_not_after_seconds;
  Gauge tls_cert_public;
  Counter acme_failures_total;
  Counter decoy_connections_total;
};

// The process-wide set, built on the first call (concurrent first calls
// wait for that one build) and never torn down.
MetricRegistry& metrics();

}  // namespace qel::observe
