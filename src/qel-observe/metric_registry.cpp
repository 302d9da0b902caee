/*
 * Defines the program's metric set and renders it as text. The constructor registers the metrics
 * in one registry and keeps their handles as members, which other code counts on directly. encode
 * gathers that registry and passes the families to the text encoder, while metrics() gives the
 * whole process one shared instance. A name used twice or a bad definition stops the process
 * during construction, so such a mistake shows on the first call of metrics().
 */
#include "qel-observe/metric_registry.hpp"

#include <exception>

#include "qel-core/utf8.hpp"
#include "qel-observe/exposition.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::observe {

// The handshakes_total built in the initializer list is never registered; the body replaces it
// with the registered family. probe_rtt_seconds is the opposite case: the handle made here is the
// one registered, so assigning a new histogram to it later would cut it off from the output.
MetricRegistry::MetricRegistry()
    : handshakes_total(std::vector<std::string>{"transport", "result"}),
      probe_rtt_seconds(std::vector<double>(kProbeRttBounds.begin(), kProbeRttBounds.end())) {
  Registry& r = registry;
  // drops and states are needed only until their series handles are stored in the arrays below.
  // The families live on through the copies held by their collectors.
  CounterVec drops = counter_vec(r, "qel_tunnel_drops_total", "Packets not forwarded, by reason.", {"reason"});
  CounterVec states =
      counter_vec(r, "qel_path_state_transitions_total", "Path health state transitions, by new state.", {"state"});

  {
    static constexpr std::string_view kName = "qel_probe_rtt_seconds";
    static constexpr std::string_view kHelp = "Round trip time of control plane probes.";
    // The histogram already exists, so the checks that histogram() would run are made here by
    // hand; register_or_stop looks only for a duplicate name.
    if (auto reason = validate_definition(kName, kHelp, {})) metric_programming_error("valid metric definition", *reason);
    if (auto reason = validate_histogram_bounds(probe_rtt_seconds.upper_bounds())) {
      metric_programming_error("valid metric definition", *reason);
    }
    register_or_stop(r, histogram_collector(kName, kHelp, probe_rtt_seconds));
  }

  // The assignment replaces the member's initial handle with the one the registry reads. Counts
  // made on the earlier handle would not be gathered. The order of these registrations does not
  // affect the output, since gather sorts by name.
  active_sessions = gauge(r, "qel_active_sessions", "Sessions currently established.");
  unauthenticated_connections =
      gauge(r, "qel_unauthenticated_connections", "Connections that have not completed authentication.");
  auth_failures_total = counter(r, "qel_auth_failures_total", "Failed authentications.");
  forwarded_port = gauge(r, "qel_forwarded_port", "Public port forwarded to this client.");
  dns_blocked_total = counter(r, "qel_dns_blocked_total", "Names refused by policy.");
  dns_forwarded_total = counter(r, "qel_dns_forwarded_total", "Names resolved upstream.");
  reconnects_total = counter(r, "qel_reconnects_total", "Paths re-established for an existing session.");
  handshakes_total = counter_vec(r, "qel_handshakes_total", "Transport handshakes, by transport and result.",
                                 {"transport", "result"});
  // Resolving the series once lets later code count by index without looking up a label. Slot i
  // belongs to kPathStateLabels[i], so the table's order must agree with the index callers use.
  for (std::size_t i = 0; i < kPathStateLabels.size(); ++i) {
    path_state_transitions_total[i] = states.with_label_values({kPathStateLabels[i]});
  }
  transport_cwnd_bytes = gauge(r, "qel_transport_cwnd_bytes", "Congestion window of the active path (client).");
  transport_lost_packets =
      gauge(r, "qel_transport_lost_packets", "Transport packets lost on the active path (client).");
  transport_congestion_events =
      gauge(r, "qel_transport_congestion_events", "Congestion events on the active path (client).");
  probes_lost_total = counter(r, "qel_probes_lost_total", "Unanswered health probes.");
  rtt_microseconds = gauge(r, "qel_rtt_microseconds", "Smoothed RTT of the active path (client).");
  jitter_microseconds = gauge(r, "qel_jitter_microseconds", "Smoothed RTT variation of the active path (client).");
  loss_estimate_permille =
      gauge(r, "qel_loss_estimate_permille", "Estimated probe loss of the active path (client).");
  tunnel_tx_packets_total = counter(r, "qel_tunnel_tx_packets_total", "IP packets sent into the tunnel.");
  tunnel_tx_bytes_total = counter(r, "qel_tunnel_tx_bytes_total", "IP bytes sent into the tunnel.");
  tunnel_rx_packets_total = counter(r, "qel_tunnel_rx_packets_total", "IP packets received from the tunnel.");
  tunnel_rx_bytes_total = counter(r, "qel_tunnel_rx_bytes_total", "IP bytes received from the tunnel.");
  padding_bytes_total = counter(r, "qel_padding_bytes_total", "Padding bytes sent.");
  fec_recovered_total = counter(r, "qel_fec_recovered_total", "IP packets rebuilt from a FEC block's parity.");
  // Same pairing as for the path states: the array needs a slot for each entry of
  // kDropReasonLabels, in the same order.
  for (std::size_t i = 0; i < kDropReasonLabels.size(); ++i) {
    tunnel_drops_total[i] = drops.with_label_values({kDropReasonLabels[i]});
  }
  tun_read_packets_total = counter(r, "qel_tun_read_packets_total", "Packets read from the TUN device.");
  tun_write_packets_total = counter(r, "qel_tun_write_packets_total", "Packets written to the TUN device.");
  mtu_current = gauge(r, "qel_mtu_current", "Tunnel MTU currently in effect (client).");
  mtu_updates_total = counter(r, "qel_mtu_updates_total", "Tunnel MTU changes.");
  tls_cert_not_after_seconds =
      gauge(r, "qel_tls_cert_not_after_seconds", "Unix time the presented certificate expires (server).");
  tls_cert_public = gauge(r, "qel_tls_cert_public", "1 while the presented certificate is publicly trusted (server).");
  acme_failures_total =
      counter(r, "qel_acme_failures_total", "Failed attempts to obtain a certificate over ACME (server).");
  decoy_connections_total = counter(r, "qel_decoy_connections_total",
                                    "Connections that were not QEL clients, answered as a web server (server).");
}

std::string MetricRegistry::encode() const {
  std::string out;
  try {
    auto families = registry.gather();
    encode_text(families, out);
  } catch (const std::exception& e) {
    // A failure is logged and not passed on, so the caller receives whatever out holds at that
    // point.
    log_warn(kMetricsTarget, {Field{"error", e.what()}}, "encoding metrics failed");
  }
  // One invalid byte sequence discards the whole text, so a caller gets either valid UTF-8 or an
  // empty string.
  if (!utf8_valid(out)) return {};
  return out;
}

MetricRegistry& metrics() {
  // Leaked on purpose: tasks may still count while the process exits.
  static MetricRegistry* const instance = new MetricRegistry();
  return *instance;
}

}  // namespace qel::observe
