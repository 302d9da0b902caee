/*
 * Pins the text that the metric set encodes to, byte for byte where it matters, so that a changed
 * name, help text, label or order shows up as a failed test. Most tests build their own
 * MetricRegistry, write through its handles and then search or compare the result of encode(), so
 * their counts start at zero. The shared instance behind metrics() outlives a single test, so its
 * test compares against a value read beforehand. The tests of help text and bad definitions use a
 * bare Registry instead, with metrics defined on the spot.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "qel-observe/exposition.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-observe/metric_families.hpp"

namespace {

using namespace qel::observe;

// Written by hand from the metric table: families in name order, series in
// label-value order, histogram bounds as listed then +Inf.
// qel_handshakes_total has no series yet and so no lines at all.
constexpr std::string_view kZeroExposition = R"(# HELP qel_acme_failures_total Failed attempts to obtain a certificate over ACME (server).
# TYPE qel_acme_failures_total counter
qel_acme_failures_total 0
# HELP qel_active_sessions Sessions currently established.
# TYPE qel_active_sessions gauge
qel_active_sessions 0
# HELP qel_auth_failures_total Failed authentications.
# TYPE qel_auth_failures_total counter
qel_auth_failures_total 0
# HELP qel_decoy_connections_total Connections that were not QEL clients, answered as a web server (server).
# TYPE qel_decoy_connections_total counter
qel_decoy_connections_total 0
# HELP qel_dns_blocked_total Names refused by policy.
# TYPE qel_dns_blocked_total counter
qel_dns_blocked_total 0
# HELP qel_dns_forwarded_total Names resolved upstream.
# TYPE qel_dns_forwarded_total counter
qel_dns_forwarded_total 0
# HELP qel_fec_recovered_total IP packets rebuilt from a FEC block's parity.
# TYPE qel_fec_recovered_total counter
qel_fec_recovered_total 0
# HELP qel_forwarded_port Public port forwarded to this client.
# TYPE qel_forwarded_port gauge
qel_forwarded_port 0
# HELP qel_jitter_microseconds Smoothed RTT variation of the active path (client).
# TYPE qel_jitter_microseconds gauge
qel_jitter_microseconds 0
# HELP qel_loss_estimate_permille Estimated probe loss of the active path (client).
# TYPE qel_loss_estimate_permille gauge
qel_loss_estimate_permille 0
# HELP qel_mtu_current Tunnel MTU currently in effect (client).
# TYPE qel_mtu_current gauge
qel_mtu_current 0
# HELP qel_mtu_updates_total Tunnel MTU changes.
# TYPE qel_mtu_updates_total counter
qel_mtu_updates_total 0
# HELP qel_padding_bytes_total Padding bytes sent.
# TYPE qel_padding_bytes_total counter
qel_padding_bytes_total 0
# HELP qel_path_state_transitions_total Path health state transitions, by new state.
# TYPE qel_path_state_transitions_total counter
qel_path_state_transitions_total{state="connecting"} 0
qel_path_state_transitions_total{state="degraded"} 0
qel_path_state_transitions_total{state="failed"} 0
qel_path_state_transitions_total{state="healthy"} 0
# HELP qel_probe_rtt_seconds Round trip time of control plane probes.
# TYPE qel_probe_rtt_seconds histogram
qel_probe_rtt_seconds_bucket{le="0.0005"} 0
qel_probe_rtt_seconds_bucket{le="0.001"} 0
qel_probe_rtt_seconds_bucket{le="0.002"} 0
qel_probe_rtt_seconds_bucket{le="0.005"} 0
qel_probe_rtt_seconds_bucket{le="0.01"} 0
qel_probe_rtt_seconds_bucket{le="0.02"} 0
qel_probe_rtt_seconds_bucket{le="0.05"} 0
qel_probe_rtt_seconds_bucket{le="0.1"} 0
qel_probe_rtt_seconds_bucket{le="0.2"} 0
qel_probe_rtt_seconds_bucket{le="0.5"} 0
qel_probe_rtt_seconds_bucket{le="1"} 0
qel_probe_rtt_seconds_bucket{le="2"} 0
qel_probe_rtt_seconds_bucket{le="+Inf"} 0
qel_probe_rtt_seconds_sum 0
qel_probe_rtt_seconds_count 0
# HELP qel_probes_lost_total Unanswered health probes.
# TYPE qel_probes_lost_total counter
qel_probes_lost_total 0
# HELP qel_reconnects_total Paths re-established for an existing session.
# TYPE qel_reconnects_total counter
qel_reconnects_total 0
# HELP qel_rtt_microseconds Smoothed RTT of the active path (client).
# TYPE qel_rtt_microseconds gauge
qel_rtt_microseconds 0
# HELP qel_tls_cert_not_after_seconds Unix time the presented certificate expires (server).
# TYPE qel_tls_cert_not_after_seconds gauge
qel_tls_cert_not_after_seconds 0
# HELP qel_tls_cert_public 1 while the presented certificate is publicly trusted (server).
# TYPE qel_tls_cert_public gauge
qel_tls_cert_public 0
# HELP qel_transport_congestion_events Congestion events on the active path (client).
# TYPE qel_transport_congestion_events gauge
qel_transport_congestion_events 0
# HELP qel_transport_cwnd_bytes Congestion window of the active path (client).
# TYPE qel_transport_cwnd_bytes gauge
qel_transport_cwnd_bytes 0
# HELP qel_transport_lost_packets Transport packets lost on the active path (client).
# TYPE qel_transport_lost_packets gauge
qel_transport_lost_packets 0
# HELP qel_tun_read_packets_total Packets read from the TUN device.
# TYPE qel_tun_read_packets_total counter
qel_tun_read_packets_total 0
# HELP qel_tun_write_packets_total Packets written to the TUN device.
# TYPE qel_tun_write_packets_total counter
qel_tun_write_packets_total 0
# HELP qel_tunnel_drops_total Packets not forwarded, by reason.
# TYPE qel_tunnel_drops_total counter
qel_tunnel_drops_total{reason="invalid"} 0
qel_tunnel_drops_total{reason="no_path"} 0
qel_tunnel_drops_total{reason="no_route"} 0
qel_tunnel_drops_total{reason="policy"} 0
qel_tunnel_drops_total{reason="rate_limited"} 0
qel_tunnel_drops_total{reason="send_error"} 0
qel_tunnel_drops_total{reason="spoofed"} 0
qel_tunnel_drops_total{reason="stale_source"} 0
qel_tunnel_drops_total{reason="too_big"} 0
qel_tunnel_drops_total{reason="tun_error"} 0
# HELP qel_tunnel_rx_bytes_total IP bytes received from the tunnel.
# TYPE qel_tunnel_rx_bytes_total counter
qel_tunnel_rx_bytes_total 0
# HELP qel_tunnel_rx_packets_total IP packets received from the tunnel.
# TYPE qel_tunnel_rx_packets_total counter
qel_tunnel_rx_packets_total 0
# HELP qel_tunnel_tx_bytes_total IP bytes sent into the tunnel.
# TYPE qel_tunnel_tx_bytes_total counter
qel_tunnel_tx_bytes_total 0
# HELP qel_tunnel_tx_packets_total IP packets sent into the tunnel.
# TYPE qel_tunnel_tx_packets_total counter
qel_tunnel_tx_packets_total 0
# HELP qel_unauthenticated_connections Connections that have not completed authentication.
# TYPE qel_unauthenticated_connections gauge
qel_unauthenticated_connections 0
)";

// The lines of text that start with prefix, joined with "\n".
std::string lines_starting(const std::string& text, std::string_view prefix) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The search result is used unchecked, so text has to end in a newline, as the encoded
    // exposition does. Then end is a real position and end + 1 is the start of the next line or
    // the size of text, which ends the loop.
    auto end = text.find('\n', pos);
    std::string_view line(text.data() + pos, end - pos);
    // The newline goes back on after each match, the last one included, so expected strings end in
    // "\n" too.
    if (line.starts_with(prefix)) out.append(line).append("\n");
    pos = end + 1;
  }
  return out;
}

// Compares the whole text, so a metric added to the registry needs its HELP, TYPE and zero lines
// in kZeroExposition at its place in name order. A labelled metric shows up here only for label
// values that have a series from the start, like the drop reasons and path states.
TEST(MetricExposition, FreshSetListsEveryMetricAtZero) {
  MetricRegistry m;
  EXPECT_EQ(m.encode(), kZeroExposition);
}

TEST(MetricExposition, HandlesWriteIntoTheReportedSeries) {
  MetricRegistry m;
  m.tunnel_drop(DropReason::NoRoute).inc();
  m.tunnel_drop(DropReason::Policy).inc_by(3);
  // The argument is a state number, not a position in the output: "degraded" is the second line of
  // its family there because series are sorted by label text.
  m.path_state_transition(2).inc();  // degraded
  m.tunnel_tx_bytes_total.inc_by(1500);
  m.forwarded_port.set(51820);
  // A gauge may go below zero, and the sign has to reach the text.
  m.tls_cert_not_after_seconds.set(-5);
  auto text = m.encode();
  // The searched strings end in a newline so that the whole value is compared; without it, "1"
  // would also match 10 or 15.
  EXPECT_NE(text.find("qel_tunnel_drops_total{reason=\"no_route\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("qel_tunnel_drops_total{reason=\"policy\"} 3\n"), std::string::npos);
  // A reason nobody counted stays at 0, which shows that the increments above did not land in a
  // neighbouring series.
  EXPECT_NE(text.find("qel_tunnel_drops_total{reason=\"no_path\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("qel_path_state_transitions_total{state=\"degraded\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("qel_tunnel_tx_bytes_total 1500\n"), std::string::npos);
  EXPECT_NE(text.find("qel_forwarded_port 51820\n"), std::string::npos);
  EXPECT_NE(text.find("qel_tls_cert_not_after_seconds -5\n"), std::string::npos);
  // Counters are exact integers, even past 2^53.
  m.padding_bytes_total.inc_by(18446744073709551615ull);
  // This is 2^64 - 1, the largest value of 64 bits. Passed through a double it would round up to
  // 2^64 and end in 616 instead of 615.
  EXPECT_NE(m.encode().find("qel_padding_bytes_total 18446744073709551615\n"), std::string::npos);
}

TEST(MetricExposition, HandshakesAppearOnceCounted) {
  MetricRegistry m;
  // Searches for the bare name, so this also rules out HELP and TYPE lines for a family without
  // series.
  EXPECT_EQ(m.encode().find("qel_handshakes_total"), std::string::npos);
  m.handshake("quic", "ok").inc();
  m.handshake("tls", "failed").inc();
  // The same label values lead to the same series again, not to a second one: the increment above
  // and the one through child add up to 2. The transport is passed first, although the text lists
  // result first.
  auto child = m.handshake("quic", "ok");
  child.inc();
  // Labels in name order; series by label values.
  EXPECT_EQ(lines_starting(m.encode(), "qel_handshakes_total"),
            "qel_handshakes_total{result=\"failed\",transport=\"tls\"} 1\n"
            "qel_handshakes_total{result=\"ok\",transport=\"quic\"} 2\n");
  // The family's header lines come with its first series.
  EXPECT_NE(m.encode().find("# HELP qel_handshakes_total Transport handshakes, by transport and result.\n"
                            "# TYPE qel_handshakes_total counter\n"),
            std::string::npos);
}

TEST(MetricExposition, LabelValuesAreEscapedAndKeptValidText) {
  MetricRegistry m;
  // Holds the three characters that need an escape inside a label value: quote, backslash and
  // newline.
  m.handshake("a\"b\\c\nd", "ok").inc();
  // The byte 0xFF never occurs in UTF-8, so this value cannot be written out as it is.
  m.handshake("quic\xff", "ok").inc();
  auto text = m.encode();
  EXPECT_NE(text.find(R"(qel_handshakes_total{result="ok",transport="a\"b\\c\nd"} 1)"), std::string::npos);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. It takes the place of the bad byte
  // and the rest of the value stays.
  EXPECT_NE(text.find("transport=\"quic\xEF\xBF\xBD\"} 1"), std::string::npos);
}

TEST(MetricExposition, HistogramBucketEdges) {
  MetricRegistry m;
  // Bounds are inclusive, so this sample already counts in the bucket le="0.002".
  m.probe_rtt_seconds.observe(0.002);  // exactly on a bound
  // A duration is recorded in seconds, here 2.5, which only the +Inf bucket takes in.
  m.probe_rtt_seconds.observe(std::chrono::milliseconds(2500));  // above 2 s
  m.probe_rtt_seconds.observe(0.0);
  // Buckets are cumulative. The sample 0.0 counts from the first bound on, giving 1; 0.002 joins
  // at its own bound, giving 2; 2.5 joins at +Inf, giving 3, the same as the count. The sum is 0 +
  // 0.002 + 2.5 = 2.502.
  EXPECT_EQ(lines_starting(m.encode(), "qel_probe_rtt_seconds_"),
            "qel_probe_rtt_seconds_bucket{le=\"0.0005\"} 1\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.001\"} 1\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.002\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.005\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.01\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.02\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.05\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.1\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.2\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"0.5\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"1\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"2\"} 2\n"
            "qel_probe_rtt_seconds_bucket{le=\"+Inf\"} 3\n"
            "qel_probe_rtt_seconds_sum 2.502\n"
            "qel_probe_rtt_seconds_count 3\n");
  // NaN would poison the sum for good; it is not counted.
  m.probe_rtt_seconds.observe(std::numeric_limits<double>::quiet_NaN());
  // Both count and sum must stay as they were: a sample counted but left out of the sum would skew
  // the average.
  EXPECT_EQ(m.probe_rtt_seconds.sample_count(), 3u);
  EXPECT_DOUBLE_EQ(m.probe_rtt_seconds.sample_sum(), 2.502);
}

TEST(MetricExposition, FloatTexts) {
  EXPECT_EQ(format_float(0.0005), "0.0005");
  // Whole numbers carry no decimal point, which matches the bucket label le="1" above.
  EXPECT_EQ(format_float(1.0), "1");
  // Negative zero loses its sign, so a zero has one spelling only.
  EXPECT_EQ(format_float(-0.0), "0");
  EXPECT_EQ(format_float(1e-05), "1e-05");
  // Positive infinity is written with its sign, as in the label of the last histogram bucket.
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(MetricExposition, HelpTextIsEscaped) {
  Registry r;
  // Help text has fewer escapes than a label value: backslash and newline are escaped, while
  // quotes stay as they are because nothing encloses the text.
  counter(r, "x_total", "back\\slash\nnew line \"quoted\"").inc();
  std::vector<MetricFamily> families = r.gather();
  std::string out;
  encode_text(families, out);
  EXPECT_EQ(out,
            "# HELP x_total back\\\\slash\\nnew line \"quoted\"\n"
            "# TYPE x_total counter\n"
            "x_total 1\n");
}

TEST(MetricRegistryProcess, SameInstanceAndClonedHandlesStillCount) {
  MetricRegistry& first = metrics();
  Counter kept = first.fec_recovered_total;
  // The instance is shared by the whole process and other tests may have counted on it, so the
  // check below is against before + 1 and not against 1.
  auto before = kept.get();
  MetricRegistry& second = metrics();
  EXPECT_EQ(&first, &second);
  kept.inc();
  // The copied handle refers to the same counter as the member, so counting through either shows
  // in both.
  EXPECT_TRUE(second.fec_recovered_total.same_as(kept));
  EXPECT_NE(second.encode().find(fmt::format("qel_fec_recovered_total {}\n", before + 1)), std::string::npos);
}

using MetricRegistryDeathTest = ::testing::Test;

TEST_F(MetricRegistryDeathTest, BadDefinitionsStopTheProcess) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of going on from a bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A space is not allowed in a metric name. The second argument is matched against what the dying
  // process writes to stderr, so rewording the message breaks these tests.
  EXPECT_DEATH(
      {
        Registry r;
        counter(r, "bad name", "help");
      },
      "valid metric definition");
  // An empty help text is refused even when the name is good.
  EXPECT_DEATH(
      {
        Registry r;
        gauge(r, "ok_name", "");
      },
      "valid metric definition");
  // Label names must differ within one metric.
  EXPECT_DEATH(
      {
        Registry r;
        counter_vec(r, "ok_total", "help", {"a", "a"});
      },
      "valid metric definition");
  // Histogram bounds must rise strictly, so an equal pair is refused as well.
  EXPECT_DEATH(
      {
        Registry r;
        histogram(r, "h_seconds", "help", {0.1, 0.1});
      },
      "valid metric definition");
  // A name can be taken once per Registry, also when the second metric is of another kind.
  EXPECT_DEATH(
      {
        Registry r;
        counter(r, "twice_total", "help");
        gauge(r, "twice_total", "help");
      },
      "metric registered once");
  // The definition is good here; the call fails because it gives one value for two labels.
  EXPECT_DEATH(
      {
        Registry r;
        auto v = counter_vec(r, "pair_total", "help", {"a", "b"});
        v.with_label_values({"only one"});
      },
      "label values match");
}

}  // namespace
