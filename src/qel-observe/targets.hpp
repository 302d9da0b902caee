#pragma once
// Log targets that more than one component must spell the same way.

#include <string_view>

namespace qel::observe {

// Our QUIC UDP socket code (send/receive, port hopping sockets) logs under
// this target; every filter holds it at error level.
inline constexpr std::string_view kUdpSocketTarget = "qel_transport::udp";

inline constexpr std::string_view kMetricsTarget = "qel_observe::metrics";

}  // namespace qel::observe
