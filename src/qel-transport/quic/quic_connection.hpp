#pragma once
// One QUIC client connection: the sans-I/O core (quic_core.hpp) driven by
// the hopping socket and a timer on the connection's strand. Every core
// call is made under the connection's mutex, so the socket's receive
// handlers and timer and the callers' operations (any thread) are
// serialised. Callers never wait under the mutex: they check state, then
// wait for the change counter to move.

#include <chrono>
#include <cstdint>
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
#include "qel-core/async/notify.hpp"
#include "qel-transport/quic/quic_core.hpp"
#include "qel-transport/hop/hop_socket.hpp"
#include "qel-transport/connector.hpp"

namespace qel::transport::quic {

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  static constexpr std::size_t kDatagramReceiveQueue = QuicCore::kDatagramReceiveQueue;
  static constexpr std::size_t kMaxUdpPayload = QuicCore::kMaxUdpPayload;
  static constexpr std::size_t kMaxSegments = QuicCore::kMaxSegments;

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
  std::optional<std::int64_t> open_uni_stream_locked() { return core_->open_uni_stream(); }
  std::optional<std::int64_t> open_bidi_stream_locked() { return core_->open_bidi_stream(); }
  // The bytes are kept until the node acknowledged them.
  bool write_stream_locked(std::int64_t id, Bytes data, bool fin) { return core_->write_stream(id, std::move(data), fin); }
  void close_application_locked(std::uint64_t code, std::string_view reason);
  // Stream events that arrive before a handler is set, or before it asked
  // for them, wait; deliver_pending_locked() hands them over in order.
  void set_handler_locked(StreamHandler* handler) { core_->set_handler(handler); }
  void deliver_pending_locked() { core_->deliver_pending(); }
  void release_credit_locked(std::int64_t id, std::size_t n) { core_->release_credit(id, n); }
  bool closed_locked() const { return core_->closed(); }
  const std::optional<CloseInfo>& close_info_locked() const { return core_->close_info(); }

  // Application close at once; the reason is the text's bytes.
  void close(std::uint64_t code, std::string_view reason);
  std::optional<CloseInfo> close_info() const;
  // Completes once the connection has ended.
  boost::asio::awaitable<void> closed();
  // The change counter: moves on every event that callers may wait for.
  core::WatchReceiver<std::uint64_t> subscribe() const { return changes_.first.subscribe(); }

  // Datagrams (RFC 9221). nullopt: the node takes none.
  std::optional<std::size_t> max_datagram_payload() const;
  using DatagramResult = QuicCore::DatagramResult;
  // One datagram: `prefix` then `payload`, copied into a reused buffer.
  DatagramResult queue_datagram(ByteView prefix, ByteView payload);
  // Bytes of datagrams waiting to be written.
  std::size_t datagram_bytes_queued() const;
  // Completes once at most `limit` bytes of datagrams wait, or the
  // connection ended.
  boost::asio::awaitable<void> datagram_room(std::size_t limit);
  // The next datagram received; nothing once the connection ended.
  boost::asio::awaitable<std::optional<Bytes>> recv_datagram();
  // A received datagram if one is queued; never waits.
  std::optional<Bytes> try_recv_datagram() { return datagram_in_->try_pop(); }
  // Takes back a buffer recv_datagram returned, for a later datagram.
  void recycle_datagram(Bytes buffer) { datagram_in_->recycle(std::move(buffer)); }

  QuicStatsSnapshot stats() const;
  const udp_endpoint& remote() const { return remote_; }
  const std::shared_ptr<HopSocket>& socket() const { return socket_; }

 private:
  class SocketSink;

  QuicConnection(boost::asio::any_io_executor strand, std::shared_ptr<HopSocket> socket, udp_endpoint remote);
  void after_locked(std::unique_lock<std::mutex>& lock);
  void on_datagram_in(const udp_endpoint& from, ByteView data);
  void on_socket_moved(const udp_endpoint& local);
  void on_timer();
  void write_locked();
  void arm_timer_locked();
  // After each core call: stops the timer and socket once the core closed,
  // wakes a sender waiting for datagram room.
  void settle_locked();
  void schedule_flush();

  boost::asio::any_io_executor strand_;
  std::shared_ptr<HopSocket> socket_;
  udp_endpoint remote_;

  mutable std::mutex mu_;
  std::unique_ptr<QuicCore> core_;
  bool stopped_ = false;  // the core closed and the I/O was stopped
  bool flush_posted_ = false;
  std::optional<std::size_t> room_wanted_;  // a sender waits for this much
  core::Notify room_;

  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;  // under mu_
  Timestamp armed_expiry_ = 0;
  std::pair<core::WatchSender<std::uint64_t>, core::WatchReceiver<std::uint64_t>> changes_;
  std::shared_ptr<DatagramRing> datagram_in_;
};

}  // namespace qel::transport::quic
