#include <benchmark/benchmark.h>

#include "qel-observe/log.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-observe/metric_registry.hpp"

namespace {

using namespace qel::observe;

// One shared counter; with several threads this is the contended case.
void BM_CounterInc(benchmark::State& state) {
  static MetricRegistry* m = new MetricRegistry();
  Counter c = m->tunnel_tx_packets_total;
  for (auto _ : state) c.inc();
  benchmark::DoNotOptimize(c.get());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(4);

// The packet path's drop count through the set, as the uplink task does it.
void BM_DropCounterThroughSet(benchmark::State& state) {
  const MetricRegistry& m = metrics();
  auto reason = DropReason::NoRoute;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reason);
    m.tunnel_drop(reason).inc();
  }
}
BENCHMARK(BM_DropCounterThroughSet);

void BM_CounterIncBy(benchmark::State& state) {
  MetricRegistry m;
  Counter c = m.tunnel_tx_bytes_total;
  std::uint64_t n = 1400;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    c.inc_by(n);
  }
}
BENCHMARK(BM_CounterIncBy);

void BM_GaugeSet(benchmark::State& state) {
  MetricRegistry m;
  Gauge g = m.rtt_microseconds;
  std::int64_t v = 0;
  for (auto _ : state) g.set(++v);
}
BENCHMARK(BM_GaugeSet);

void BM_HistogramObserve(benchmark::State& state) {
  static MetricRegistry* m = new MetricRegistry();
  Histogram h = m->probe_rtt_seconds;
  double v = 0.0137;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    h.observe(v);
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(4);

void BM_Encode(benchmark::State& state) {
  MetricRegistry m;
  m.handshake("quic", "ok").inc();
  for (auto _ : state) benchmark::DoNotOptimize(m.encode());
}
BENCHMARK(BM_Encode);

// A debug line that the filter hides: the cost left in release code.
void BM_LogFilteredOut(benchmark::State& state) {
  CaptureDispatcher capture(service_filter(Level::Info));
  ScopedDispatcher scope(capture);
  int i = 0;
  for (auto _ : state) log_debug("qel_client::manager", "packet {}", ++i);
}
BENCHMARK(BM_LogFilteredOut);

}  // namespace
