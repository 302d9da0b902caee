#pragma once
// The test node's QUIC face: an ngtcp2 server whose HTTP/3 side is
// nghttp3's own server connection, so that our client is checked against an
// independent HTTP/3 implementation. It listens on a main port and on a few
// hop ports that all reach the same connection, answers the extended
// CONNECT as scripted, echoes tunnel datagrams with the IP addresses
// swapped (or hands them to a hook), can run the session role over the
// CONNECT stream's DATA, and can break the rules on purpose. Runs on its own
// thread.

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "test_node/certificates.hpp"
#include "test_node/recorder.hpp"
#include "test_node/session_role.hpp"

namespace qel::testnode {

enum class QuicMisbehaviour : std::uint8_t {
  None,
  SecondControlStream,  // a second control stream after the response
  ServerBidiStream,     // a bidirectional stream towards the client
  ResetStream,          // RESET_STREAM on the CONNECT stream
  ApplicationClose,     // CONNECTION_CLOSE with close_code and close_reason
  // Floods, written by hand instead of by nghttp3: a frame that announces
  // 2^40 bytes, then filler for as long as the client's flow control lets
  // (at most flood_bytes).
  HugeResponseHeaders,  // the CONNECT's answer is such a HEADERS frame
  HugeSettings,         // the node's control stream starts with such a SETTINGS frame
  HugeData,             // a 200 answer, then such a DATA frame on the CONNECT stream
  // A 200 answer, then DATA frames of one byte each on the CONNECT stream,
  // as many as the client's flow control lets (at most flood_bytes).
  TinyData,
};

struct QuicFaceOptions {
  std::string address = "127.0.0.1";
  // Main UDP port; 0: ephemeral (a TLS node's TCP port, for races).
  std::uint16_t port = 0;
  // Offered ALPN; empty: none.
  std::string alpn = "h3";
  bool datagrams = true;
  int connect_status = 200;
  std::chrono::milliseconds connect_delay{0};
  bool never_answer = false;  // the CONNECT gets no response
  // Answer nothing at all (not even the handshake).
  bool silent = false;
  std::size_t hop_port_count = 0;
  QuicMisbehaviour misbehaviour = QuicMisbehaviour::None;
  std::chrono::milliseconds misbehaviour_delay{50};
  std::uint64_t flood_bytes = 64 << 20;
  std::uint64_t close_code = 7;
  std::string close_reason = "x";
  // Control bytes sent as DATA right after the response.
  Bytes greeting;
  // Echo datagrams back.
  bool echo = true;
  // Set: the CONNECT stream's DATA carries control messages, answered by the
  // session role with this script (the greeting still goes first).
  std::optional<SessionScript> session;
  // Replaces the echo: each tunnel datagram without its quarter stream id.
  // Runs on the face's thread.
  std::function<void(Bytes datagram)> on_datagram;
  // After each batch of received UDP datagrams, on the face's thread: what
  // on_datagram gathered may go out as one.
  std::function<void()> on_receive_batch;
  // After the session role sent AUTH_OK, on the face's thread.
  std::function<void()> on_established;
  // Each control message decoded from the client, before the session role
  // answers it, on the face's thread.
  std::function<void(const core::ControlMessage& message)> on_control;
  // Share of the client's 1-RTT packets dropped on arrival, in permille,
  // so that the client's own loss counters see it.
  std::uint32_t drop_permille = 0;
};

class QuicFace {
 public:
  static Result<std::unique_ptr<QuicFace>> start(QuicFaceOptions options, const TestCertificates& certificates);
  ~QuicFace();

  std::uint16_t port() const;
  std::vector<std::uint16_t> hop_ports() const;
  // The face's thread: work posted here needs no hand-off to reach it.
  boost::asio::any_io_executor executor() const;

  // What arrived, for assertions.
  struct Record {
    std::vector<std::pair<std::string, std::string>> request_headers;
    Bytes control;                 // DATA payload bytes on the CONNECT stream
    std::vector<core::ControlMessage> messages;  // decoded from control, in order
    std::uint64_t datagrams = 0;   // received
    std::set<std::uint16_t> local_ports;    // node ports that got packets
    std::set<std::uint16_t> client_ports;   // client source ports seen
    std::uint64_t connections = 0;
    // The client's CONNECTION_CLOSE: application close or not, and the code.
    std::optional<std::pair<bool, std::uint64_t>> client_close;
    // Session role: authentication attempts and the AUTH_OK identifier.
    std::vector<AuthAttempt> auth;
    std::optional<std::array<std::uint8_t, 16>> session_id;
    std::uint64_t packets = 0;  // 1-RTT packets received, dropped ones included
    std::uint64_t dropped = 0;
    std::uint64_t flooded = 0;  // flood bytes the client's flow control took
  };
  Record record() const;

  // Sends control bytes as one DATA frame on the CONNECT stream.
  void send_control(Bytes bytes);
  // Ends the node's side of the CONNECT stream (FIN after what is queued).
  void end_stream();
  // One tunnel datagram (without the quarter stream id) on the current
  // CONNECT stream; dropped when there is none.
  void send_datagram(Bytes datagram);
  // Several in one hand-off to the face's thread.
  void send_datagrams(std::vector<Bytes> datagrams);
  // Encodes and sends control messages as one DATA frame.
  void send_control(const std::vector<core::ControlMessage>& messages);
  // Application close of the current connection.
  void close_connection(std::uint64_t code, std::string reason);

  struct Impl;

 private:
  explicit QuicFace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::testnode
