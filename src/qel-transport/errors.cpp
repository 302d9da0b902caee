/*
 * Renders a transport error as a message for people or as a dump of its kind and fields, and wraps
 * it as a general Error. Both renderings switch on the kind and read only the fields that kind
 * uses.
 */
#include "qel-transport/errors.hpp"

#include <fmt/format.h>

namespace qel::transport {

std::string_view transport_error_kind_name(TransportError::Kind kind) {
  // Indexed by the enum value: the order must match the declaration of Kind, and a new kind needs
  // its name at the same position.
  static constexpr std::string_view kNames[] = {"ClosedByPeer", "ConnectionLost", "DatagramTooLarge",
                                                "DatagramUnsupported", "QueueFull", "StreamClosed",
                                                "Frame", "Connect", "Config", "Io"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string TransportError::display() const {
  switch (kind) {
    case Kind::ClosedByPeer:
      return fmt::format("closed by peer: {} {}", core::close_code_name(reason), text);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", text);
    case Kind::DatagramTooLarge:
      return "datagram exceeds the path limit";
    case Kind::DatagramUnsupported:
      return "peer does not support datagrams";
    case Kind::QueueFull:
      return "datagram queue is full";
    case Kind::StreamClosed:
      return "control stream closed";
    case Kind::Frame:
      // The optional is tested because a Frame error can be built without a decode error; its
      // detail is then empty.
      return fmt::format("invalid control frame: {}", frame ? frame->display() : std::string());
    case Kind::Connect:
      return fmt::format("connect failed: {}", text);
    case Kind::Config:
      return fmt::format("invalid transport configuration: {}", text);
    case Kind::Io:
      return fmt::format("i/o error: {}", text);
  }
  // Reached only by a value outside the enumerators.
  return "unknown transport error";
}

std::string TransportError::debug() const {
  auto name = transport_error_kind_name(kind);
  switch (kind) {
    case Kind::ClosedByPeer:
      return fmt::format("ClosedByPeer {{ reason: {}, detail: {:?} }}", core::close_code_name(reason), text);
    case Kind::ConnectionLost:
    case Kind::Connect:
    case Kind::Config:
    case Kind::Io:
      return fmt::format("{}({:?})", name, text);
    case Kind::Frame:
      return fmt::format("Frame({})", frame ? frame->display() : std::string());
    default:
      return std::string(name);
  }
}

Error to_error(TransportError e) {
  // Rendered before the move below, which would leave nothing reliable to render.
  std::string text = e.display();
  return Error::typed(std::move(e), std::move(text));
}

}  // namespace qel::transport
