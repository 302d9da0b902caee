#pragma once
// A node for tests: TLS 1.3 (or 1.2) on 127.0.0.1, an HTTP/2 or HTTP/1.1
// CONNECT, the tunnel stream framing, the session role and a datagram echo
// that swaps the packet's addresses. Misbehaviour is scripted per
// connection. It runs on a thread of its own, so tests drive their client on
// their own event loop and assert on the recorder.
//
//   auto node = TestNode::start({});          // ephemeral port, fresh certificates
//   ... connect a client to 127.0.0.1:(*node)->port() with a pin of
//   (*node)->certificates().leaf_spki_sha256() ...
//   (*node)->recorder().wait_for_connection(0, [](auto& c) { return c.session_id.has_value(); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/error.hpp"
#include "test_node/certificates.hpp"
#include "test_node/recorder.hpp"
#include "test_node/session_role.hpp"
#include "test_node/tunnel_frames.hpp"

namespace qel::testnode {

enum class TlsVersion { Tls12, Tls13 };

struct TlsFace {
  // Protocols the node selects from, in its own order of preference
  // (server precedence); empty: no ALPN. {"http/1.1"} forces HTTP/1.1.
  std::vector<std::string> alpn{"h2", "http/1.1"};
  // The only version the node offers.
  TlsVersion version = TlsVersion::Tls13;
  // Accept TCP, then never answer the TLS handshake.
  bool stall_handshake = false;
  // The session tickets sent after the handshake (TLS 1.3), the HTTP/2
  // SETTINGS and the CONNECT answer leave in one TCP send, as real servers
  // write them; false: each goes out as soon as it is made.
  bool coalesce_connect_answer = true;
  // null: generated at start with default options.
  std::shared_ptr<const TestCertificates> certificates;
};

// How the node answers the CONNECT (both forms unless marked).
struct ConnectReply {
  int status = 200;
  // HTTP/1.1: the whole status line (without CR LF) sent instead of
  // "HTTP/1.1 <status> <reason>".
  std::optional<std::string> status_line;
  std::vector<HeaderField> headers;  // extra response header fields
  std::chrono::milliseconds delay{0};
  bool never_answer = false;
  bool close_instead = false;  // end the TLS connection instead of answering
  // HTTP/1.1: the head.
  bool oversize_head = false;  // header lines past 16 KiB, and no blank line
  bool bare_lf = false;        // LF line ends only
  bool dribble = false;        // one byte per TLS record
  Bytes after_head;            // raw tunnel bytes sent in the same record as the head
  // HTTP/2
  bool end_stream = false;            // the 200 HEADERS carry END_STREAM
  std::optional<std::uint32_t> reset; // RST_STREAM with this code instead of an answer
  bool goaway = false;                // GOAWAY instead of an answer
  // The node's SETTINGS (id, value), in order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> h2_settings{{3, 100}, {4, 16 << 20}};
  std::int32_t h2_connection_window = 16 << 20;
};

enum class EchoMode {
  Off,
  Raw,            // the datagram back unchanged
  SwapAddresses,  // a kind-0 data frame's IP packet back with source and destination swapped; others raw
};

// The node's framing on the tunnel stream.
struct StreamScript {
  // > 0: each control message the node sends goes out in frames of at
  // most this many payload bytes.
  std::size_t control_split = 0;
  // Messages of one answer leave packed in one frame.
  bool pack_control = false;
  // A frame of kind 7 (unknown) before each frame the node sends.
  bool unknown_frames = false;
  // After this many frames sent by the node, write a header and half a
  // payload, then end the connection.
  std::optional<std::size_t> close_mid_frame_after;
  EchoMode echo = EchoMode::SwapAddresses;
};

struct ConnectionScript {
  ConnectReply connect;
  StreamScript stream;
  SessionScript session;
};

class ConnectionHandle;
class Connection;
namespace detail {
struct NodeCore;
}
// Replaces the echo when set (forwarding to a TUN device). Runs on the
// node's thread.
using DatagramHook = std::function<void(ConnectionHandle connection, Bytes datagram)>;
// After the session role sent AUTH_OK on a connection, on the node's thread.
using EstablishedHook = std::function<void(ConnectionHandle connection)>;
// Each control message decoded from a client, before the session role
// answers it, on the node's thread.
using ControlHook = std::function<void(ConnectionHandle connection, const core::ControlMessage& message)>;

struct Config {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  TlsFace tls;
  // Connection i follows scripts[min(i, size - 1)]; empty: defaults.
  std::vector<ConnectionScript> scripts;
  RecordLimits limits;
  DatagramHook on_datagram;
  EstablishedHook on_established;
  ControlHook on_control;
};

class TestNode;

// Live commands to one accepted connection, from any thread. They are
// carried out on the node's thread; on a connection without a tunnel (yet
// or any more) they do nothing.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;

  std::size_t index() const { return index_; }

  void send_control(core::ControlMessage message);
  void send_datagram(Bytes datagram);
  // Several datagrams in one command, written together.
  void send_datagrams(std::vector<Bytes> datagrams);
  void send_frame(std::uint8_t kind, Bytes payload);  // one tunnel frame as given
  void send_raw(Bytes bytes);                         // raw bytes on the tunnel stream
  void send_close_frame(std::uint32_t code, std::string reason);
  // Header and half a payload, then the connection ends.
  void close_mid_frame();
  // HTTP/2: END_STREAM on the CONNECT stream; HTTP/1.1: TLS close_notify.
  void end_stream();
  // TCP closed without any TLS or HTTP/2 goodbye.
  void abort();

 private:
  friend class TestNode;
  friend struct detail::NodeCore;
  friend class Connection;
  ConnectionHandle(std::weak_ptr<detail::NodeCore> node, std::size_t index) : node_(std::move(node)), index_(index) {}
  std::weak_ptr<detail::NodeCore> node_;
  std::size_t index_ = 0;
};

class TestNode {
 public:
  // Binds, generates certificates when none are given and starts serving.
  static qel::Result<std::unique_ptr<TestNode>> start(Config config);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Stops accepting, ends every connection and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  const std::string& address() const;
  const TestCertificates& certificates() const;
  // The node's thread, for work that must run beside its connections.
  boost::asio::any_io_executor executor() const;
  Recorder& recorder();
  const Recorder& recorder() const;

  // Scripts for connections accepted from now on (same rule as Config).
  void set_scripts(std::vector<ConnectionScript> scripts);

  ConnectionHandle connection(std::size_t index) const;

 private:
  explicit TestNode(std::shared_ptr<detail::NodeCore> core);
  std::shared_ptr<detail::NodeCore> core_;
};

}  // namespace qel::testnode
