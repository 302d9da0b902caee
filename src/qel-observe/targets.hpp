#pragma once
// Log targets that more than one component must spell the same way.

#include <string_view>

namespace qel::observe {

// Our QUIC UDP socket code (send/receive, port hopping sockets) logs under
// this target; every filter holds it at error level.
inline constexpr std::string_view kUdpSocketTarget = "qel_transport::udp";

inline constexpr std::string_view kMetricsTarget = "qel_observe::metrics";

inline constexpr std::string_view kAccountTarget = "qel_client::account";
inline constexpr std::string_view kConfigTarget = "qel_client::config";
inline constexpr std::string_view kFirewallTarget = "qel_client::firewall";
inline constexpr std::string_view kSystemTarget = "qel_client::system";
inline constexpr std::string_view kGuiTarget = "qel_gui";

}  // namespace qel::observe
