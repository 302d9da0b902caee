// Forward error correction: the parity XOR, the encoder and the receiving
// window's recovery.

#include <benchmark/benchmark.h>

#include "bench_packets.hpp"
#include "qel-core/fec.hpp"

namespace {

using namespace qel::core;

void BM_XorInto(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  qel::Bytes a(n, 0x11), b(n, 0x22);
  for (auto _ : state) {
    xor_into(a.data(), b.data(), n);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_XorInto)->Arg(1400)->Arg(16 * 1024)->Arg(1 << 20);

void BM_FecAccumulate(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(1400);
  FecEncoder enc(static_cast<unsigned>(state.range(0)));
  // Two groups first, so that both parity buffers have grown.
  for (int i = 0; i < 2 * state.range(0); ++i) (void)fec_accumulate(enc, packet);
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    auto pos = fec_accumulate(enc, packet);
    benchmark::DoNotOptimize(pos);
  }
  qel_bench::report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_FecAccumulate)->Arg(10)->Arg(16);

// The uplink's protected send: accumulate, complete the kind-1 frame in
// place and build the parity frame of each completed group.
void BM_FecSendPath(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(1400);
  qel::Bytes buf = qel::core::make_send_buffer(packet);
  const std::size_t len = buf.size();
  FecEncoder enc(10);
  qel::Bytes parity_frame;
  parity_frame.reserve(2048);
  for (int i = 0; i < 20; ++i) (void)fec_accumulate(enc, packet);
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    buf.resize(len);
    auto pos = fec_accumulate(enc, qel::ByteView(buf).subspan(kSendHeadroom));
    auto out = frame_too_big_reply(buf, 1420, 1452, pos.group, pos.index);
    benchmark::DoNotOptimize(out);
    if (pos.completed) {
      encode_fec_parity_frame(parity_frame, pos.completed->group, pos.completed->count, pos.completed->parity);
      benchmark::DoNotOptimize(parity_frame.data());
    }
  }
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_FecSendPath);

// Receiving groups of 10 with one packet lost in each: per iteration one
// whole group goes through the window and its lost packet is rebuilt.
void BM_FecWindowRecover(benchmark::State& state) {
  std::vector<qel::Bytes> group;
  for (int i = 0; i < 10; ++i) group.push_back(qel_bench::tcp_packet(1300 + static_cast<std::size_t>(i) * 10));
  FecEncoder enc(10);
  qel::Bytes parity;
  for (const auto& p : group) {
    auto pos = fec_accumulate(enc, p);
    if (pos.completed) parity.assign(pos.completed->parity.begin(), pos.completed->parity.end());
  }
  FecWindow window;
  std::uint8_t g = 0;
  std::size_t rebuilt = 0;
  // Warm the ring's buffers once round, as a running downlink has.
  for (int round = 0; round < 2 * 256; ++round) {
    for (std::uint8_t i = 1; i < 10; ++i) (void)window.on_data(g, i, group[i]);
    (void)window.on_parity(g++, 10, parity);
  }
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    for (std::uint8_t i = 1; i < 10; ++i) (void)window.on_data(g, i, group[i]);
    auto r = window.on_parity(g++, 10, parity);
    rebuilt += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  qel_bench::report_allocations(state, before);
  if (rebuilt != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a group was not rebuilt");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10);
}
BENCHMARK(BM_FecWindowRecover);

void BM_DecodeFecDataFrame(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(1400);
  qel::Bytes frame = make_send_buffer(packet);
  frame[0] = 0x01;
  frame[1] = 3;
  frame[2] = 4;
  for (auto _ : state) {
    auto d = decode_fec_data_frame(frame);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeFecDataFrame);

}  // namespace
