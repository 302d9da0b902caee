// IP packet routines on the per-packet paths.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_packets.hpp"
#include "qel-core/packet.hpp"
#include "qel-core/padding.hpp"

namespace {

using namespace qel::core;

// Times single packet routines, each called once per iteration on a packet built before the loop.
// Results go through DoNotOptimize, so the compiler cannot drop a call whose value is not used.
// The flow table benchmark at the end also fills a table first and counts heap allocations.
void BM_CheckIpPacket(benchmark::State& state) {
  auto p = qel_bench::tcp_packet(1400);
  for (auto _ : state) {
    auto r = check_ip_packet(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckIpPacket);

void BM_InspectIpHeader(benchmark::State& state) {
  auto p = qel_bench::tcp_packet(1400);
  for (auto _ : state) {
    auto r = inspect_ip_header(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_InspectIpHeader);

void BM_FlowHash(benchmark::State& state) {
  auto p = qel_bench::tcp_packet(1400);
  for (auto _ : state) benchmark::DoNotOptimize(flow_hash(p));
}
BENCHMARK(BM_FlowHash);

void BM_InternetChecksum(benchmark::State& state) {
  // The sum does not look at what the bytes mean: 20 is an IPv4 header alone.
  std::vector<std::uint8_t> p(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(internet_checksum({qel::ByteView(p)}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(20)->Arg(1400);

void BM_TcpResetReply(benchmark::State& state) {
  // A SYN of 60 bytes: 40 of headers and 20 of filler payload.
  auto p = qel_bench::tcp_packet(60, 0x02);
  for (auto _ : state) {
    auto r = tcp_reset_reply(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TcpResetReply);

void BM_IcmpTooBig(benchmark::State& state) {
  auto p = qel_bench::tcp_packet(1400);
  for (auto _ : state) {
    // The packet is 1400 bytes, so it really exceeds the 1280 passed here.
    auto r = icmp_too_big(p, 1280);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IcmpTooBig);

// A lookup of a flow that is not a connection start, with the table
// holding a few recent starts.
void BM_RecentPacketsObserve(benchmark::State& state) {
  RecentPackets rp;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FlowInfo f = *inspect_ip_header(qel_bench::tcp_packet(60, 0x02, 7));
  // The flows differ only in source port, which makes each a separate one. With an argument of 0
  // the loop does not run and the table stays empty.
  for (std::uint16_t i = 0; i < static_cast<std::uint16_t>(state.range(0)); ++i) {
    f.source_port = i;
    (void)rp.observe(f, now);
  }
  // Port 50000 is outside the ports stored above and the flag is ACK, so the lookup matches no
  // recorded start.
  FlowInfo other = *inspect_ip_header(qel_bench::tcp_packet(1400, 0x10, 50000));
  auto before = qel_bench::heap_allocations();
  // now stays fixed, so no entry gets older between iterations.
  for (auto _ : state) benchmark::DoNotOptimize(rp.observe(other, now));
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_RecentPacketsObserve)->Arg(0)->Arg(16)->Arg(64);

}  // namespace
