#pragma once
// Packets for the per-packet benchmarks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_count.hpp"

namespace qel_bench {

inline constexpr std::size_t kTcpHeadersLen = 40;  // IPv4 and TCP headers without options

// An IPv4 TCP segment of `total` bytes (at least the two headers) from
// 192.0.2.1:40000 to 198.51.100.7:443 with the given TCP flags.
inline std::vector<std::uint8_t> tcp_packet(std::size_t total, std::uint8_t flags = 0x10,
                                            std::uint16_t sport = 40000) {
  // Writing the headers into a shorter buffer would corrupt the heap.
  if (total < kTcpHeadersLen) {
    std::fprintf(stderr, "tcp_packet: %zu bytes cannot hold the headers\n", total);
    std::abort();
  }
  std::vector<std::uint8_t> p(total, 0x5A);
  const std::uint8_t hdr[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7};
  for (int i = 0; i < 20; ++i) p[i] = hdr[i];
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = 0x01;
  p[23] = 0xBB;
  p[32] = 0x50;
  p[33] = flags;
  return p;
}

// Reports heap allocations per iteration; call once after the loop with the
// count taken before it.
inline void report_allocations(benchmark::State& state, std::uint64_t before) {
  double n = static_cast<double>(heap_allocations() - before);
  state.counters["allocs/iter"] = benchmark::Counter(n / static_cast<double>(state.iterations()));
}

}  // namespace qel_bench
