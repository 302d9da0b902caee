#pragma once
// The one error of every transport operation. It travels as the typed root
// of a qel::Error, so callers match the cause after context has been added:
//   if (auto* te = transport_error(err)) { ... te->kind ... }

#include <optional>
#include <string>

#include "qel-core/control.hpp"
#include "qel-core/error.hpp"

namespace qel::transport {

struct TransportError {
  enum class Kind : std::uint8_t {
    ClosedByPeer,         // the node closed with a close code
    ConnectionLost,       // the carrier died for another reason
    DatagramTooLarge,
    DatagramUnsupported,
    QueueFull,
    StreamClosed,         // control channel taken already, or gone
    Frame,                // undecodable control bytes
    Connect,              // a tunnel could not be opened
    Config,               // unusable transport settings
    Io,                   // an operating-system failure
  };

  Kind kind = Kind::ConnectionLost;
  core::CloseCode reason{};                 // ClosedByPeer
  std::string text;                         // detail of ClosedByPeer; text of ConnectionLost, Connect, Config, Io
  std::optional<core::ControlDecodeError> frame;  // Frame

  static TransportError closed_by_peer(core::CloseCode code, std::string detail) {
    return {Kind::ClosedByPeer, code, std::move(detail), std::nullopt};
  }
  static TransportError connection_lost(std::string text) { return {Kind::ConnectionLost, {}, std::move(text), {}}; }
  static TransportError datagram_too_large() { return {Kind::DatagramTooLarge, {}, {}, {}}; }
  static TransportError datagram_unsupported() { return {Kind::DatagramUnsupported, {}, {}, {}}; }
  static TransportError queue_full() { return {Kind::QueueFull, {}, {}, {}}; }
  static TransportError stream_closed() { return {Kind::StreamClosed, {}, {}, {}}; }
  static TransportError bad_frame(core::ControlDecodeError e) { return {Kind::Frame, {}, {}, std::move(e)}; }
  static TransportError connect(std::string text) { return {Kind::Connect, {}, std::move(text), {}}; }
  static TransportError config(std::string text) { return {Kind::Config, {}, std::move(text), {}}; }
  static TransportError io(std::string text) { return {Kind::Io, {}, std::move(text), {}}; }

  // "closed by peer: Superseded newer session", "connect failed: ...", ...
  std::string display() const;
  // ClosedByPeer { reason: Superseded, detail: "x" }, Connect("x"), QueueFull, ...
  std::string debug() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

std::string_view transport_error_kind_name(TransportError::Kind kind);

// The error value carrying `e` as its typed root, displayed as e.display().
Error to_error(TransportError e);
inline std::unexpected<Error> fail(TransportError e) { return std::unexpected(to_error(std::move(e))); }

// The transport error at the root of `e`, if it has one.
inline const TransportError* transport_error(const Error& e) { return e.root_as<TransportError>(); }
// Whether the root of `e` is a transport error of this kind.
inline bool is_transport_error(const Error& e, TransportError::Kind kind) {
  const auto* te = transport_error(e);
  return te && te->kind == kind;
}

}  // namespace qel::transport

template <>
struct fmt::formatter<qel::transport::TransportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::transport::TransportError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
