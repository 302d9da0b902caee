/*
 * Checks that metric updates from many threads are neither lost nor split. Threads take handles
 * from one MetricRegistry, wait at a latch and then update together; after the join the exact
 * totals are compared. The first test also encodes the registry during the writes, and the second
 * has all threads ask for the same labelled counter at once.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <thread>
#include <vector>

#include "qel-observe/metric_registry.hpp"

namespace {

using namespace qel::observe;

TEST(MetricConcurrency, UpdatesFromManyThreadsAreAllCounted) {
  MetricRegistry m;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each task keeps its own clones, as long-lived tasks do.
      Counter packets = m.tunnel_rx_packets_total;
      Counter bytes = m.tunnel_rx_bytes_total;
      Counter drop = m.tunnel_drop(DropReason::StaleSource);
      Counter quic_ok = m.handshake("quic", "ok");
      Gauge sessions = m.active_sessions;
      Histogram rtt = m.probe_rtt_seconds;
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        packets.inc();
        bytes.inc_by(100);
        drop.inc();
        // Four threads add 3 and four subtract 1, so the gauge ends at 4 * 20000 * 3 - 4 * 20000 =
        // 160000 and passes through both directions on the way.
        sessions.add(t % 2 == 0 ? 3 : -1);
        // Half land in the 0.5 bucket, half above every bound (both exact
        // in binary, so the sum is exact too).
        rtt.observe(i % 2 == 0 ? 0.5 : 4.0);
        // True for i = 0, 1000 and so on up to 19000, which is 20 times per thread and 160 in all.
        if (i % 1000 == 0) quic_ok.inc();
      }
    });
  }
  // Reading while others write must be safe (no consistent snapshot needed).
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(m.encode().empty());
  for (auto& th : threads) th.join();

  constexpr std::uint64_t total = std::uint64_t{kThreads} * kRounds;
  EXPECT_EQ(m.tunnel_rx_packets_total.get(), total);
  EXPECT_EQ(m.tunnel_rx_bytes_total.get(), total * 100);
  EXPECT_EQ(m.tunnel_drop(DropReason::StaleSource).get(), total);
  // A sibling with another label value must stay at zero, so updates don't leak between children.
  EXPECT_EQ(m.tunnel_drop(DropReason::Spoofed).get(), 0u);
  EXPECT_EQ(m.handshake("quic", "ok").get(), std::uint64_t{kThreads} * (kRounds / 1000));
  EXPECT_EQ(m.active_sessions.get(), std::int64_t{kThreads / 2} * kRounds * 3 - std::int64_t{kThreads / 2} * kRounds);
  // Each count includes the buckets below it. Of the 160000 samples, the 80000 at 0.5 first show
  // at index 9 and are still alone at index 11, since 4.0 lies above that bound; only the last
  // entry has all.
  auto counts = m.probe_rtt_seconds.cumulative_counts();
  EXPECT_EQ(counts[8], 0u);           // 0.2
  EXPECT_EQ(counts[9], total / 2);    // 0.5
  EXPECT_EQ(counts[11], total / 2);   // 2
  EXPECT_EQ(counts.back(), total);    // +Inf
  // 80000 * 0.5 + 80000 * 4.0 = 360000.
  EXPECT_DOUBLE_EQ(m.probe_rtt_seconds.sample_sum(), (total / 2) * 0.5 + (total / 2) * 4.0);
  auto text = m.encode();
  EXPECT_NE(text.find(fmt::format("qel_tunnel_rx_packets_total {}\n", total)), std::string::npos);
  EXPECT_NE(text.find(fmt::format("qel_probe_rtt_seconds_count {}\n", total)), std::string::npos);
}

TEST(MetricConcurrency, ConcurrentResolutionGivesOneChild) {
  MetricRegistry m;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<Counter> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = m.handshake("tls", "ok");
      // Incrementing right after the lookup exposes a lost race: had a thread been given a child
      // that was then discarded, the total would be below 8.
      got[t].inc();
    });
  }
  for (auto& th : threads) th.join();
  for (auto& c : got) EXPECT_TRUE(c.same_as(got[0]));
  EXPECT_EQ(got[0].get(), std::uint64_t{kThreads});
}

}  // namespace
