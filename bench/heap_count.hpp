#pragma once
// Counts every global operator new in the benchmark binary, so the
// per-packet benchmarks can report heap allocations per iteration.

#include <cstdint>

namespace qel_bench {
std::uint64_t heap_allocations();
}
