#pragma once
// A process-wide count of route changes: in the service, the route batches
// run on the tunnel adapter; in the window, each change of the number of
// tunnel routes the service reports. Whoever keeps connections open (the
// control-plane client) compares it with the value it saw, so connections
// made over old routes are dropped.

#include <cstdint>

namespace qel::control {

std::uint64_t route_generation();
// Raised by one for every batch, whatever its per-route outcomes, or for
// every change the window hears of.
void advance_route_generation();

}  // namespace qel::control
