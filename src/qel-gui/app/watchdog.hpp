#pragma once
// The tunnel health watchdog: a connection to a named node that is up for
// the service but carries nothing is found by checking the control plane
// through it, and escalates in a fixed order: check once more, give the
// system its own name servers back, move from UDP to TCP, move to another
// node or give the connection up. A connection reconnecting for 45 s is
// moved as well.

#include <cstdint>
#include <string_view>

#include "qel-gui/app/logic.hpp"

namespace qel::gui::app {

inline constexpr auto kRecheckSpacing = std::chrono::seconds(8);
inline constexpr auto kExhaustedRecheckSpacing = std::chrono::seconds(30);
inline constexpr auto kUnresponsiveAfter = std::chrono::seconds(45);
inline constexpr std::uint8_t kMaxNodeMoves = 2;

// Transport code of a phase: 0 quic, 1 tls_tcp, 2 split_http, 3 native_udp.
std::uint8_t transport_code(records::TransportKind kind);
// The names in the watchdog's logs and the "unusable" event; empty for 255.
std::string_view watchdog_transport_name(std::uint8_t code);
// The names in the "ok" event: "quic", "tcp", else empty.
std::string_view ok_transport_name(std::uint8_t code);

std::string switch_notice_text(TextLanguage lang, std::string_view reason, const std::string& node_name);
std::string give_up_text(TextLanguage lang);

// Steps A and B: usability, the first-connected mark, checks started and
// their results taken.
void watch_tunnel(App& app, FrameHost& host);
// Step C: moving to another node, or giving up.
void consider_node_move(App& app, FrameHost& host);

}  // namespace qel::gui::app
