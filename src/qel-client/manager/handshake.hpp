#pragma once
// Version negotiation and peer authentication on a fresh tunnel, and the
// control-channel operations the handshake and the main loop share.
//
// Device HELLO: versions [1], features 0x50F (0x70F with 2 or more
// connections, or on a bonded connection) plus 0x80 when the endpoint is in
// the fast-authentication memory, max datagram = the tunnel's limit.
// Fast: HELLO, AUTH_REQUEST over the binding, then the node's HELLO and
// AUTH_OK. Challenge: HELLO, the node's HELLO, AUTH_CHALLENGE, AUTH_REQUEST
// over binding and challenge, AUTH_OK.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-client/manager/services.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::core {
class RandomSource;
}

namespace qel::client {

// Why a handshake failed.
struct HandshakeError {
  enum class Kind : std::uint8_t {
    Closed,   // the node or the transport closed the tunnel, with a code
    Refused,  // the node cannot serve this device as it is
    Failed,   // anything else
  };
  Kind kind = Kind::Failed;
  core::CloseCode code{};  // Closed
  std::string text;

  static HandshakeError closed(core::CloseCode code, std::string text) { return {Kind::Closed, code, std::move(text)}; }
  static HandshakeError refused(std::string text) { return {Kind::Refused, {}, std::move(text)}; }
  static HandshakeError failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
  // From a transport error: a close by the peer is Closed, the rest Failed.
  static HandshakeError from_transport(const Error& e);

  bool closed_with(core::CloseCode c) const { return kind == Kind::Closed && code == c; }
  // As an error value whose root carries this one.
  Error to_error() const { return Error::typed(*this, text); }
  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

template <class T>
using HandshakeResult = std::expected<T, HandshakeError>;

// The refusal a failure stands for, when it is one: a Refused text, "no
// protocol version in common with the server" (VersionMismatch) or
// "server rejected this peer's key" (AuthFailed).
std::optional<std::string> refusal_text(const HandshakeError& e);
// The same for any error value whose root is a HandshakeError.
std::optional<std::string> refusal_text(const Error& e);

inline constexpr std::uint64_t kHandshakeBodyLimit = 1024;
inline constexpr std::uint64_t kFeatureBonding = 0x200;

// Sends one message, then, when `padding` is on and the send succeeded, a
// PADDING of 0 to 96 bytes.
boost::asio::awaitable<Result<void>> send_control_message(transport::ControlChannel& control,
                                                          const core::ControlMessage& message, bool padding,
                                                          core::RandomSource& random);
// The next message that is not PADDING; a CLOSE or the stream's end is a
// failure.
boost::asio::awaitable<HandshakeResult<core::ControlMessage>> read_control_message(transport::ControlChannel& control);
// The node's HELLO, whose version list must be exactly [1].
boost::asio::awaitable<HandshakeResult<core::HELLO>> expect_control_message(transport::ControlChannel& control);

struct HandshakeInput {
  const core::Identity* identity = nullptr;
  std::uint32_t connections = 1;
  bool bonded = false;  // a bonded connection always offers bonding
  bool control_padding = true;
  EndpointKey key;
  core::RandomSource* random = nullptr;  // none: the system's source
};

struct HandshakeOk {
  core::HELLO hello;
  std::array<std::uint8_t, 16> session_id{};
  bool resumed = false;
  bool fast = false;
  transport::ControlChannel control;
};

// The device's HELLO features for these inputs.
std::uint64_t device_features(std::uint32_t connections, bool bonded, bool fast);

// The exchange itself, without a time limit.
boost::asio::awaitable<HandshakeResult<HandshakeOk>> handshake(transport::Tunnel& tunnel, HandshakeInput input);

// The handshake as a session or a bonded connection runs it: until the
// deadline, then on failure the tunnel is closed (Timeout after the limit,
// else ProtocolError) and a refusal counted; a bonded connection closes with
// ProtocolError in both cases and counts nothing.
boost::asio::awaitable<HandshakeResult<HandshakeOk>> handshake_until(transport::Tunnel& tunnel, HandshakeInput input,
                                                                    core::Clock& clock,
                                                                    core::Clock::SteadyTime deadline);

}  // namespace qel::client
