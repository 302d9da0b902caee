#pragma once
// The ngtcp2 side of one QUIC client connection, without sockets, timers or
// threads: packets and the time go in, packets come out through a sink, and
// expiry() says when on_expiry() is due. Not thread-safe: the driver
// (quic_connection.hpp) serialises every call under its mutex.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/datagram_ring.hpp"
#include "qel-transport/hop/hop_socket.hpp"

struct ngtcp2_conn;

namespace qel::transport::quic {

// Nanoseconds on a steady clock; ngtcp2's timestamp.
using Timestamp = std::uint64_t;
inline constexpr Timestamp kNoExpiry = UINT64_MAX;

// How the connection ended, as the tunnel maps it.
struct CloseInfo {
  enum class Kind : std::uint8_t {
    PeerApplication,  // the node closed at the application level
    Other,            // timed out, reset, locally closed, transport errors
  };
  Kind kind = Kind::Other;
  std::uint64_t code = 0;
  std::string reason;  // raw reason bytes of an application close
  std::string text;    // display text for everything else
};

// Receives stream events; called under the driver's mutex, so it may call
// the *_locked operations.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Returns how many of the bytes it keeps for a reader: their flow-control
  // credit goes back only through release_credit, so a node can never have
  // more unread bytes with us than a stream's window. The rest is credited
  // at once.
  virtual std::size_t on_stream_data(std::int64_t id, ByteView data, bool fin) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_remote_stream_open(std::int64_t id) = 0;
};

// Where written packets go: `packets` holds one or more packets of
// `segment` bytes each, the last possibly shorter (one segmented send).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // False when the path takes nothing more now (a full socket buffer): the
  // batch was kept by the sink and writing stops until the driver writes
  // again.
  virtual bool send(ByteView packets, std::size_t segment) = 0;
};

struct QuicCounters {
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Datagrams dropped as no packet of this connection.
  std::uint64_t stray_packets = 0;
};

struct QuicStatsSnapshot {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  std::uint16_t mtu = 0;
  QuicCounters counters;
};

class QuicCore {
 public:
  static constexpr std::size_t kDatagramReceiveQueue = 4096;
  static constexpr std::size_t kMaxUdpPayload = 1452;
  // Packets per segmented send.
  static constexpr std::size_t kMaxSegments = 16;

  // The failure is the display text of ngtcp2's or GnuTLS's refusal.
  static Result<std::unique_ptr<QuicCore>> create(const udp_endpoint& local, const udp_endpoint& remote,
                                                  const std::string& server_name, const QuicSettings& config,
                                                  Timestamp now);
  ~QuicCore();
  QuicCore(const QuicCore&) = delete;
  QuicCore& operator=(const QuicCore&) = delete;

  // One UDP payload from `from`; whatever socket it came in on, it belongs
  // to the current path. What is no packet of this connection (empty, no
  // readable header, a connection id not ours, or refused by ngtcp2 as a
  // packet only) is dropped and counted, and the connection stands.
  // A packet that ends the connection with our error sends its close to
  // the sink.
  void on_packet(const udp_endpoint& from, ByteView data, PacketSink& sink, Timestamp now);
  // Runs ngtcp2's timers (retransmission, idle, keep-alive).
  void on_expiry(PacketSink& sink, Timestamp now);
  // When on_expiry is due next; kNoExpiry once closed.
  Timestamp expiry() const;
  // Writes everything that may go now: stream data, datagrams, ACKs.
  void write(PacketSink& sink, Timestamp now);
  // The path's local end moved to a new socket.
  void move_local(const udp_endpoint& local, Timestamp now);

  std::optional<std::int64_t> open_uni_stream();
  std::optional<std::int64_t> open_bidi_stream();
  // The bytes are kept until the node acknowledged them.
  bool write_stream(std::int64_t id, Bytes data, bool fin);
  // Application close: one CONNECTION_CLOSE packet to the sink, then closed.
  void close_application(std::uint64_t code, std::string_view reason, PacketSink& sink, Timestamp now);
  void set_handler(StreamHandler* handler) { handler_ = handler; }
  // Stream events that arrived before a handler asked for them, in order.
  // Their credit waits for the delivery.
  void deliver_pending();
  // Gives back the credit of bytes a handler kept and its reader has taken.
  void release_credit(std::int64_t id, std::size_t n);

  bool handshake_done() const { return handshake_done_; }
  bool closed() const { return close_.has_value(); }
  const std::optional<CloseInfo>& close_info() const { return close_; }
  // Whether anything callers may wait for changed since the last call.
  bool take_changed() { return std::exchange(changed_, false); }

  std::string alpn() const;
  Result<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label) const;

  std::optional<std::size_t> max_datagram_payload() const;
  enum class DatagramResult : std::uint8_t { Queued, Unsupported, TooLarge, Closed };
  DatagramResult queue_datagram(ByteView prefix, ByteView payload);
  std::size_t datagram_bytes_queued() const { return datagrams_out_bytes_; }
  // Received datagrams; closed when the connection ends.
  const std::shared_ptr<DatagramRing>& datagrams_in() const { return datagram_in_; }

  QuicStatsSnapshot stats() const;

  struct Callbacks;  // ngtcp2 callback trampolines

 private:
  struct Stream {
    std::deque<Bytes> chunks;        // unacknowledged data, never moved
    std::uint64_t front_offset = 0;  // stream offset of chunks.front()
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;    // stream offset sent so far
    std::uint64_t queued = 0;  // stream offset written by the caller
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
  };
  struct PendingEvent {
    enum class Kind : std::uint8_t { Data, Reset, Open } kind;
    std::int64_t id;
    Bytes data;
    bool fin = false;
    std::uint64_t code = 0;
  };
  // What one round of the write loop produced: a packet, nothing but go on,
  // no stream ready (datagrams next), nothing more to write, an error.
  enum class Step : std::uint8_t { Packet, Skip, Idle, Done, Failed };

  // Length of the connection ids we issue.
  static constexpr std::size_t kScidLength = 17;

  QuicCore(const udp_endpoint& local, const udp_endpoint& remote);
  // Why `data` is no packet of this connection, or nothing when ngtcp2
  // should read it.
  std::optional<std::string_view> stray_reason(ByteView data) const;
  void drop_stray(std::string_view why);
  Step write_stream_packet(std::uint8_t* out, std::size_t room, Timestamp now, std::size_t& len);
  Step write_datagram_packet(std::uint8_t* out, std::size_t room, Timestamp now, std::size_t& len);
  void pop_datagram();
  void count_congestion();
  void migrate(Timestamp now);
  void fail(int liberr, PacketSink* sink, Timestamp now);
  // The one place a CONNECTION_CLOSE is written.
  void write_close(const void* ccerr, PacketSink* sink, Timestamp now);
  void finish(CloseInfo info);
  void stream_reset_event(std::int64_t id, std::uint64_t code);
  // Hands data to the handler and credits what it did not keep.
  void deliver_data(std::int64_t id, ByteView data, bool fin);

  udp_endpoint remote_;
  udp_endpoint local_;
  ngtcp2_conn* conn_ = nullptr;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::map<std::int64_t, Stream> streams_;
  GrowRing<Bytes> datagrams_out_;
  BufferPool datagram_buffers_{1024};  // sent datagrams' buffers, for reuse
  std::size_t datagrams_out_bytes_ = 0;
  std::uint64_t next_datagram_id_ = 0;
  unsigned datagram_stall_ = 0;
  std::optional<CloseInfo> close_;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool changed_ = false;
  bool migrate_pending_ = false;
  Timestamp last_recovery_ts_ = 0;
  QuicCounters counters_;
  StreamHandler* handler_ = nullptr;
  std::vector<PendingEvent> pending_events_;
  bool delivering_ = false;
  std::vector<std::uint8_t> send_buf_;
  std::shared_ptr<DatagramRing> datagram_in_;
};

SocketAddr to_socket_addr(const udp_endpoint& ep);
udp_endpoint to_udp_endpoint(const SocketAddr& a);

}  // namespace qel::transport::quic
