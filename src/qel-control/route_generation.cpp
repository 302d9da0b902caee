/*
 * Holds the route-change count in one process-wide atomic, so threads can read and raise it
 * without a lock.
 */
#include "qel-control/route_generation.hpp"

#include <atomic>

namespace qel::control {

namespace {
std::atomic<std::uint64_t> g_generation{0};
}

std::uint64_t route_generation() { return g_generation.load(); }
void advance_route_generation() { g_generation.fetch_add(1); }

}  // namespace qel::control
