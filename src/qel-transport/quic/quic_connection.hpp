#pragma once
// One QUIC client connection on ngtcp2 with its GnuTLS backend. Every
// ngtcp2 call is made under the connection's mutex, so the socket's
// receive handlers and timer (on the connection's strand) and the callers'
// operations (any thread) are serialised. Callers never wait under the
// mutex: they check state, then wait for the change counter to move.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "qel-core/async/queue.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/datagram_ring.hpp"
#include "qel-transport/hop/hop_socket.hpp"
#include "qel-transport/connector.hpp"

struct ngtcp2_conn;

namespace qel::transport::quic {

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

// Receives stream events; called under the connection's mutex, so it may
// call the *_locked operations.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void on_stream_data(std::int64_t id, ByteView data, bool fin) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_remote_stream_open(std::int64_t id) = 0;
};

struct QuicCounters {
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct QuicStatsSnapshot {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t cwnd = 0;
  std::uint16_t mtu = 0;
  QuicCounters counters;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Bytes the datagram send buffer holds at most.
  static constexpr std::size_t kDatagramSendBuffer = 2097152;
  static constexpr std::size_t kDatagramReceiveQueue = 4096;
  static constexpr std::size_t kMaxUdpPayload = 1452;
  // Packets per segmented send.
  static constexpr std::size_t kMaxSegments = 16;

  // Makes the connection and starts the handshake. The failure is the
  // display text of ngtcp2's or GnuTLS's refusal.
  static Result<std::shared_ptr<QuicConnection>> start(boost::asio::any_io_executor strand,
                                                       std::shared_ptr<HopSocket> socket, udp_endpoint remote,
                                                       const std::string& server_name, const QuicSettings& config);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Waits for the handshake: nothing, or the close text.
  boost::asio::awaitable<std::optional<std::string>> handshake();
  // The ALPN protocol the node chose, empty when none.
  std::string alpn() const;
  Result<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label) const;

  // Runs f under the mutex, then sends what it queued.
  template <class F>
  auto locked(F&& f) {
    std::unique_lock lock(mu_);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      after_locked(lock);
    } else {
      auto r = f();
      after_locked(lock);
      return r;
    }
  }
  // Operations for code already under the mutex.
  std::optional<std::int64_t> open_uni_stream_locked();
  std::optional<std::int64_t> open_bidi_stream_locked();
  // The bytes are kept until the node acknowledged them.
  bool write_stream_locked(std::int64_t id, Bytes data, bool fin);
  void close_application_locked(std::uint64_t code, std::string_view reason);
  // Stream events that arrive before a handler is set, or before it asked
  // for them, wait; deliver_pending_locked() hands them over in order.
  void set_handler_locked(StreamHandler* handler) { handler_ = handler; }
  void deliver_pending_locked();
  bool closed_locked() const { return close_.has_value(); }
  const std::optional<CloseInfo>& close_info_locked() const { return close_; }

  // Application close at once; the reason is the text's bytes.
  void close(std::uint64_t code, std::string_view reason);
  std::optional<CloseInfo> close_info() const;
  // Completes once the connection has ended.
  boost::asio::awaitable<void> closed();
  // The change counter: moves on every event that callers may wait for.
  core::WatchReceiver<std::uint64_t> subscribe() const { return changes_.first.subscribe(); }

  // Datagrams (RFC 9221). nullopt: the node takes none.
  std::optional<std::size_t> max_datagram_payload() const;
  enum class DatagramResult : std::uint8_t { Queued, Unsupported, TooLarge, Closed };
  // One datagram: `prefix` then `payload`, copied into a reused buffer.
  DatagramResult queue_datagram(ByteView prefix, ByteView payload);
  std::size_t datagram_buffer_free() const;
  // The next datagram received; nothing once the connection ended.
  boost::asio::awaitable<std::optional<Bytes>> recv_datagram();
  // Takes back a buffer recv_datagram returned, for a later datagram.
  void recycle_datagram(Bytes buffer) { datagram_in_->recycle(std::move(buffer)); }

  QuicStatsSnapshot stats() const;
  const udp_endpoint& remote() const { return remote_; }
  const std::shared_ptr<HopSocket>& socket() const { return socket_; }

  struct Callbacks;  // ngtcp2 callback trampolines

 private:
  struct Stream {
    std::deque<Bytes> chunks;   // unacknowledged data, never moved
    std::uint64_t front_offset = 0;  // stream offset of chunks.front()
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;     // stream offset sent so far
    std::uint64_t queued = 0;   // stream offset written by the caller
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;
  };

  explicit QuicConnection(boost::asio::any_io_executor strand, std::shared_ptr<HopSocket> socket, udp_endpoint remote);
  void after_locked(std::unique_lock<std::mutex>& lock);
  std::optional<std::size_t> max_datagram_payload_locked() const;
  void on_datagram_in(const udp_endpoint& from, ByteView data);
  void on_socket_moved(const udp_endpoint& local);
  void migrate_locked();
  void on_timer();
  void write_locked();
  void arm_timer_locked();
  void fail_locked(int liberr);
  void finish_locked(CloseInfo info);
  void bump_locked();
  void stream_reset_event(std::int64_t id, std::uint64_t code);
  std::uint64_t now_ns() const;
  void schedule_flush();

  boost::asio::any_io_executor strand_;
  std::shared_ptr<HopSocket> socket_;
  udp_endpoint remote_;
  udp_endpoint local_;

  mutable std::mutex mu_;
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
  bool flush_posted_ = false;
  std::uint64_t last_recovery_ts_ = 0;
  QuicCounters counters_;
  StreamHandler* handler_ = nullptr;
  struct PendingEvent {
    enum class Kind : std::uint8_t { Data, Reset, Open } kind;
    std::int64_t id;
    Bytes data;
    bool fin = false;
    std::uint64_t code = 0;
  };
  std::vector<PendingEvent> pending_events_;
  bool delivering_ = false;
  bool migrate_pending_ = false;  // the handler asked for events
  std::vector<std::uint8_t> send_buf_;

  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;  // under mu_
  std::uint64_t armed_expiry_ = 0;
  std::pair<core::WatchSender<std::uint64_t>, core::WatchReceiver<std::uint64_t>> changes_;
  std::shared_ptr<DatagramRing> datagram_in_;
};

}  // namespace qel::transport::quic
