/*
 * Turns a disconnect reason and an optional detail into the text of the Reconnecting phase.
 */
#include "qel-records/status.hpp"

#include <fmt/format.h>

namespace qel::records {

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view disconnect_reason_text(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::ProbesUnanswered: return "health probes unanswered";
    case DisconnectReason::HeavyLoss: return "heavy packet loss, changing transport";
    case DisconnectReason::TransportChangeRequested: return "changing transport as asked";
    case DisconnectReason::NetworkChanged: return "the network changed";
    case DisconnectReason::ServerClosed: return "the server closed the connection";
    case DisconnectReason::ConnectionLost: return "connection lost";
    case DisconnectReason::ConnectFailed: return "connect failed";
    case DisconnectReason::Superseded: return "another device is using this identity";
    case DisconnectReason::KillSwitch: return "kill switch";
    case DisconnectReason::Other: return "path ended";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "path ended";
}

std::string reconnecting_text(DisconnectReason r, std::string_view detail) {
  auto text = disconnect_reason_text(r);
  if (detail.empty() || detail == text) return std::string(text);
  // A transport error's own text often starts with the reason already
  // ("connection lost: ..."); it is not said twice.
  if (detail.starts_with(text) && detail.substr(text.size()).starts_with(": ")) return std::string(detail);
  // ConnectionLost with "timed out" gives "connection lost: timed out". A detail that starts with
  // the reason but has no ": " right after it is joined here too.
  return fmt::format("{}: {}", text, detail);
}

}  // namespace qel::records
