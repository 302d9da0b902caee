#pragma once
// What the test node saw, per accepted connection, for tests to assert on.
// Written by the node's thread, read by tests from theirs: every access
// takes the lock, and waiters wake on each change.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"

namespace qel::testnode {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

enum class ConnectForm { Http1, Http2 };

// The client's CONNECT request as received.
struct ConnectRequest {
  ConnectForm form = ConnectForm::Http2;
  // Every field in arrival order; on HTTP/2 the pseudo-headers keep their
  // ':' names. On HTTP/1.1 the request line is not a field.
  std::vector<HeaderField> fields;
  // HTTP/1.1: the head byte for byte, blank line included.
  std::string raw_head;
  std::string method;     // ":method", or the request line's method
  std::string authority;  // ":authority", or the request target
  std::optional<std::string> scheme, path, protocol;  // HTTP/2 pseudo-headers, absent when not sent
  std::optional<std::string> host;                    // the "host" header
  bool end_stream = false;                            // HTTP/2: the HEADERS frame ended the stream
  // Where the request breaks the classic CONNECT the node expects; empty
  // when it is sound.
  std::vector<std::string> violations;

  // Value of the first field with this name (lower case on HTTP/2).
  std::optional<std::string> field(std::string_view name) const;
};

struct Http2SettingsFrame {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;  // id, value in frame order
  std::optional<std::uint32_t> value(std::uint16_t id) const;
};

struct Http2WindowUpdate {
  std::int32_t stream_id = 0;
  std::int32_t increment = 0;
  friend bool operator==(const Http2WindowUpdate&, const Http2WindowUpdate&) = default;
};

// One AUTH_REQUEST or ENROLL_REQUEST, checked against the node's own
// channel binding (and its challenge, for version 1).
struct AuthAttempt {
  int transcript_version = 0;  // 2: fast (binding only), 1: challenge
  bool enroll = false;
  core::PublicKey public_key{};
  bool signature_valid = false;
  bool accepted = false;
};

struct ConnectionRecord {
  std::size_t index = 0;  // accept order, from 0

  // TLS
  std::string sni;
  std::string tls_version;  // "TLS1.3", "TLS1.2"
  std::string alpn;         // negotiated; empty for none
  std::array<std::uint8_t, 32> channel_binding{};
  bool tls_established = false;

  // CONNECT
  std::optional<ConnectRequest> connect;
  std::optional<int> answered_status;  // what the node answered, if it did
  std::vector<Http2SettingsFrame> h2_settings;  // non-ACK SETTINGS from the client
  std::size_t h2_settings_acks = 0;
  std::vector<Http2WindowUpdate> h2_window_updates;
  std::vector<std::int32_t> h2_rst_streams;  // error codes of RST_STREAM frames
  bool h2_client_end_stream = false;           // END_STREAM on the CONNECT stream

  // Tunnel stream, after the CONNECT
  Bytes tunnel_bytes;  // raw, up to RecordLimits::tunnel_bytes
  std::vector<std::pair<std::uint8_t, std::size_t>> frames;  // kind, payload length of every frame
  std::vector<core::ControlMessage> control;  // decoded from the client, in order
  std::vector<std::string> control_errors;    // decode errors, display text
  std::vector<Bytes> datagrams;               // up to RecordLimits::datagrams
  std::uint64_t datagram_count = 0;
  std::uint64_t datagram_bytes = 0;
  std::optional<core::CLOSE> close_frame;  // a kind-2 frame from the client

  // Session role
  std::optional<core::HELLO> client_hello;
  std::vector<AuthAttempt> auth;
  std::optional<std::array<std::uint8_t, 16>> session_id;  // sent in AUTH_OK
  std::vector<core::ControlMessage> sent_control;          // what the node sent, in order

  // End
  bool ended = false;
  std::string end_reason;  // "closed by client", "tls: ...", "closed by node", ...

  // The client's control messages of one kind.
  template <class T>
  std::vector<T> control_of() const {
    std::vector<T> out;
    for (const auto& m : control)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
};

struct RecordLimits {
  std::size_t tunnel_bytes = std::size_t{1} << 20;
  std::size_t datagrams = 4096;
  std::size_t control = 4096;
  std::size_t frames = 65536;
};

struct Recording {
  std::vector<ConnectionRecord> connections;
};

class Recorder {
 public:
  explicit Recorder(RecordLimits limits = {}) : limits_(limits) {}

  Recording snapshot() const;
  // Copy of one connection's record, if it exists.
  std::optional<ConnectionRecord> connection(std::size_t index) const;
  std::size_t connection_count() const;

  // Evaluates pred under the lock after every change until it holds or the
  // timeout passes; returns whether it held. pred must not call back into
  // the recorder.
  bool wait_until(const std::function<bool(const Recording&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_connection(std::size_t index, const std::function<bool(const ConnectionRecord&)>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // For the node: add a connection, change one.
  std::size_t add_connection();
  void update(std::size_t index, const std::function<void(ConnectionRecord&)>& change);
  const RecordLimits& limits() const { return limits_; }
  // Forgets every record; connections accepted before keep their indices
  // and are not recorded any more.
  void clear();

 private:
  RecordLimits limits_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Recording recording_;
};

}  // namespace qel::testnode
