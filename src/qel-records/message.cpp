/*
 * Converts between the service's own types and their wire forms. The names come from the enum
 * tables in the header, a phase variant is flattened into a WirePhase, and whole messages go
 * through the shared JSON reader and writer.
 */
#include "qel-records/message.hpp"

namespace qel::records {

std::string_view disconnect_reason_name(DisconnectReason r) { return json::enum_name(r); }

std::optional<DisconnectReason> disconnect_reason_from_code(std::uint8_t code) {
  // The names table sets the range: with ten names, 9 is accepted and 10 gives no reason.
  if (code >= json::Enum<DisconnectReason>::names.size()) return std::nullopt;
  return static_cast<DisconnectReason>(code);
}

std::string_view transport_kind_name(TransportKind k) { return json::enum_name(k); }

WirePhase WirePhase::from_status(const records::Phase& phase, std::optional<DisconnectReason> reason) {
  WirePhase out;
  out.reason = reason;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Idle>) out.state = PhaseState::Idle;
        else if constexpr (std::is_same_v<P, phase::Enrolling>) out.state = PhaseState::Enrolling;
        else if constexpr (std::is_same_v<P, phase::Connecting>) out.state = PhaseState::Connecting;
        else if constexpr (std::is_same_v<P, phase::Connected>) {
          out.state = PhaseState::Connected;
          out.transport = p.transport;
        } else {
          // Takes whatever alternative is left, so a new phase that has a text member would
          // silently be sent as reconnecting.
          out.state = PhaseState::Reconnecting;
          out.text = p.text;
        }
      },
      phase);
  return out;
}

std::string Message::serialize() const { return json::write_text(*this); }

Result<Message> Message::deserialize(std::string_view text) { return json::read_text<Message>(text); }

}  // namespace qel::records
