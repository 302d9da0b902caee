#pragma once
// The node's side of a tunnel session, without I/O: it takes the client's
// control messages and answers per script (HELLO, fast authentication or a
// challenge, AUTH_OK / ENROLL_OK, pushes, PONG, CLOSE). Every face of the
// test node (TLS, QUIC) drives the same role.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"
#include "test_node/device_registry.hpp"
#include "test_node/recorder.hpp"

namespace qel::testnode {

// What the node does with a client that offers fast authentication
// (feature bit 0x80 in its HELLO).
enum class FastAuth {
  Accept,     // expect AUTH_REQUEST signed over the binding alone
  Refuse,     // CLOSE AuthFailed in place of the node's HELLO
  Challenge,  // send AUTH_CHALLENGE anyway
};

struct SessionScript {
  // false: the node answers nothing on its own (it still records); tests
  // drive it through ConnectionHandle.
  bool enabled = true;
  // Never answer the client's HELLO (handshake time-outs).
  bool silent = false;

  // The node's HELLO.
  std::vector<std::uint32_t> versions{1};
  std::uint64_t features = core::kFeaturesBase | core::kFeatureFastAuth;
  std::uint32_t max_datagram = 1361;
  std::size_t padding_before_hello = 0;  // PADDING messages sent just before HELLO
  // Sent in place of the node's HELLO (VersionMismatch, Superseded, ...).
  std::optional<core::CLOSE> close_instead_of_hello;

  FastAuth fast_auth = FastAuth::Accept;
  // The challenge sent; nullopt: random.
  std::optional<std::array<std::uint8_t, 32>> challenge;
  // Keys the node knows; nullopt: every key with a valid signature. An
  // unknown key or a bad signature gets CLOSE AuthFailed.
  std::optional<std::vector<core::PublicKey>> known_keys;
  // Sent after a sound AUTH_REQUEST in place of AUTH_OK.
  std::optional<core::CLOSE> close_after_auth_request;

  // AUTH_OK; session_id nullopt: random.
  std::optional<std::array<std::uint8_t, 16>> session_id;
  bool resumed = false;
  // The answer to a sound ENROLL_REQUEST.
  core::ENROLL_OK enroll_ok;
  // Sent in place of ENROLL_OK.
  std::optional<core::ControlMessage> enroll_answer;
  // Tokens an ENROLL_REQUEST may carry (others get CLOSE AuthFailed);
  // nullopt: any.
  std::optional<std::vector<std::string>> enroll_tokens;
  // Set: the node's enrolled devices (see DeviceRegistry).
  std::shared_ptr<DeviceRegistry> devices;
  // Sent in place of AUTH_CHALLENGE.
  std::optional<core::ControlMessage> instead_of_challenge;

  // Pushed right after AUTH_OK / ENROLL_OK, in order (ROUTE, DNS, MTU,
  // PORT_FORWARD, HOP_PORTS, PATH_REPORT, ...).
  std::vector<core::ControlMessage> after_auth;
  // Sent after the pushes.
  std::optional<core::CLOSE> close_after_pushes;
  bool answer_pings = true;
  // After the node sends a CLOSE: also send a close frame (TLS) or close
  // the stream (QUIC) with the same code, then end the connection.
  bool end_after_close = true;
};

class SessionRole {
 public:
  struct Output {
    std::vector<core::ControlMessage> send;
    std::optional<AuthAttempt> auth;
    std::optional<std::array<std::uint8_t, 16>> session_id;  // set when AUTH_OK goes out
    // A CLOSE is among `send`: end the connection after it (its code).
    std::optional<core::CloseCode> end;
  };

  SessionRole(SessionScript script, std::array<std::uint8_t, 32> channel_binding);

  Output on_message(const core::ControlMessage& message);

  bool established() const { return state_ == State::Established; }

 private:
  enum class State { AwaitHello, AwaitFastAuth, AwaitChallengeAnswer, Established, Closed };

  void answer_hello(const core::HELLO& hello, Output& out);
  void answer_auth(const core::PublicKey& key, const core::Signature& signature, const Bytes* token, Output& out);
  void close(core::CLOSE close, Output& out);

  SessionScript script_;
  std::array<std::uint8_t, 32> binding_{};
  std::array<std::uint8_t, 32> challenge_{};
  State state_ = State::AwaitHello;
};

}  // namespace qel::testnode
