#pragma once
// A process-wide count of the route batches run on the tunnel adapter.
// Whoever keeps connections open (the control-plane client) compares it
// with the value it saw, so connections made over old routes are dropped.

#include <cstdint>

namespace qel::client {

std::uint64_t route_generation();
// Raised by one for every batch, whatever its per-route outcomes.
void advance_route_generation();

}  // namespace qel::client
