// Data frame encode and decode, with and without the padding decision.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_packets.hpp"
#include "qel-core/frame.hpp"
#include "qel-core/padding.hpp"

namespace {

using namespace qel::core;

// Times building a data frame in place and reading one back, and counts the heap allocations made
// in the loop. The encoders share a pattern: a packet is placed behind send headroom, room is
// reserved, the allocation count is taken, and each iteration sets the length back before encoding
// again. The padding variants first ask a PaddingPolicy how much to add, using a simulated clock
// and a cheap random sequence.
void BM_EncodeDataFrame(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(static_cast<std::size_t>(state.range(0)));
  qel::Bytes buf = make_send_buffer(packet);
  // Reserved before the count is taken: the largest case, 1400 bytes with 40 of padding, can then
  // grow in place, and resize keeps the capacity.
  buf.reserve(2048);
  const std::size_t len = buf.size();
  const std::size_t pad = static_cast<std::size_t>(state.range(1));
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    buf.resize(len);  // a fresh packet in the reused buffer
    auto frame = encode_data_frame(buf, pad);
    benchmark::DoNotOptimize(frame.data());
    // Makes the compiler treat the frame bytes as read, so the writes to the reused buffer are not
    // dropped.
    benchmark::ClobberMemory();
  }
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_EncodeDataFrame)->Args({1400, 0})->Args({1400, 40})->Args({200, 0})->Args({200, 900});

// The uplink's per-packet work: the padding decision for the packet and
// the frame encoding, for a packet of an established flow.
void BM_EncodeWithPadding(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(static_cast<std::size_t>(state.range(0)));
  qel::Bytes buf = make_send_buffer(packet);
  buf.reserve(2048);
  const std::size_t len = buf.size();
  PaddingPolicy policy(true, 10);
  // Time is stepped by hand, so reading the real clock is not part of the measured cost.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint32_t r = 0x12345678;
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    // A linear congruential step that wraps modulo 2^32; it gives the policy a new value per
    // packet for almost no time.
    r = r * 1664525u + 1013904223u;
    now += std::chrono::microseconds(1);
    buf.resize(len);
    // The policy must see the IP packet itself, so the headroom in front is cut off.
    std::size_t p = policy.padding_for(qel::ByteView(buf).subspan(kSendHeadroom), 1452, r, now);
    auto frame = encode_data_frame(buf, p);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_EncodeWithPadding)->Arg(1400)->Arg(200)->Arg(60);

// The same while connections start: every 8th packet is a SYN of a new flow,
// so the flow table inserts, marks and expires entries.
void BM_EncodeWithPaddingConnectionStarts(benchmark::State& state) {
  std::vector<qel::Bytes> bufs;
  for (std::uint16_t i = 0; i < 256; ++i) {
    // Each run of 8 packets shares a port and opens with the SYN: i = 8 is a SYN from port 1001,
    // and 9 to 15 are its ACK segments. The 256 buffers cover ports 1000 to 1031.
    auto p = qel_bench::tcp_packet(1400, (i % 8 == 0) ? 0x02 : 0x10, static_cast<std::uint16_t>(1000 + i / 8));
    bufs.push_back(make_send_buffer(p));
    bufs.back().reserve(2048);
  }
  const std::size_t len = bufs[0].size();
  PaddingPolicy policy(true, 10);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::uint32_t r = 1;
  std::size_t i = 0;
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    r = r * 1664525u + 1013904223u;
    now += std::chrono::microseconds(50);
    // The mask works because there are 256 buffers. They come round again after 256 steps of 50
    // microseconds, 12.8 ms of simulated time.
    qel::Bytes& buf = bufs[i++ & 255];
    buf.resize(len);
    std::size_t p = policy.padding_for(qel::ByteView(buf).subspan(kSendHeadroom), 1452, r, now);
    auto frame = encode_data_frame(buf, p);
    benchmark::DoNotOptimize(frame.data());
  }
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_EncodeWithPaddingConnectionStarts);

void BM_DecodeDataFrame(benchmark::State& state) {
  auto packet = qel_bench::tcp_packet(1400);
  qel::Bytes buf = make_send_buffer(packet);
  buf.reserve(2048);
  // frame is a view into buf, so buf must stay alive and unchanged while the loop decodes it.
  qel::ByteView frame = encode_data_frame(buf, static_cast<std::size_t>(state.range(0)));
  auto before = qel_bench::heap_allocations();
  for (auto _ : state) {
    auto d = decode_data_frame(frame);
    benchmark::DoNotOptimize(d);
  }
  qel_bench::report_allocations(state, before);
}
BENCHMARK(BM_DecodeDataFrame)->Arg(0)->Arg(40);

}  // namespace
