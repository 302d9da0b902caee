/*
 * Connects the I/O-free QUIC core to a UDP socket, a timer and callers on other threads. Received
 * datagrams, timer expiries and socket moves enter the core under the mutex; callers' operations
 * do the same through locked() or their own lock. Work that leaves something to send posts one
 * flush to the strand, which writes packets and re-arms the timer. Each path then settles: it
 * stops the I/O once the core has closed, wakes a sender waiting for room, and moves the change
 * counter after unlocking. The waiting coroutines re-check the state each time they wake.
 */
#include "qel-transport/quic/quic_connection.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace qel::transport::quic {

namespace asio = boost::asio;

namespace {

Timestamp now_ns() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Hands the core's packets to the socket, as one segmented send per batch.
class QuicConnection::SocketSink final : public PacketSink {
 public:
  // Holds references, so a sink is made on the stack for one core call and must not outlive the
  // connection.
  SocketSink(HopSocket& socket, const udp_endpoint& remote) : socket_(socket), remote_(remote) {}
  bool send(ByteView packets, std::size_t segment) override {
    (void)socket_.send_segments(remote_, packets, segment);
    // The core keeps writing whatever the socket answered; a packet that did not leave is treated
    // like one lost on the network, which QUIC recovers from.
    return true;
  }

 private:
  HopSocket& socket_;
  const udp_endpoint& remote_;
};

QuicConnection::QuicConnection(asio::any_io_executor strand, std::shared_ptr<HopSocket> socket, udp_endpoint remote)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      remote_(remote),
      timer_(strand_),
      changes_(core::make_watch<std::uint64_t>(0)) {}

QuicConnection::~QuicConnection() {
  // Also runs when start() fails to create the core, so the socket passed in is stopped then as
  // well.
  if (socket_) socket_->stop();
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::start(asio::any_io_executor strand,
                                                              std::shared_ptr<HopSocket> socket, udp_endpoint remote,
                                                              const std::string& server_name,
                                                              const QuicSettings& config) {
  std::shared_ptr<QuicConnection> self(new QuicConnection(strand, socket, remote));
  auto core = QuicCore::create(socket->local_endpoint(), remote, server_name, config, now_ns());
  if (!core) return std::unexpected(core.error());
  self->core_ = std::move(*core);
  self->datagram_in_ = self->core_->datagrams_in();

  // The socket belongs to the connection, so handlers holding a shared pointer would form a cycle
  // and keep both alive.
  std::weak_ptr<QuicConnection> weak = self;
  // Starting the socket and writing the first handshake packets happen on the strand. If the
  // caller drops the connection before this runs, nothing is started.
  asio::post(strand, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->socket_->start(
        [weak](const udp_endpoint& from, ByteView data) {
          if (auto c = weak.lock()) c->on_datagram_in(from, data);
        },
        [weak](const udp_endpoint& local) {
          if (auto c = weak.lock()) c->on_socket_moved(local);
        });
    std::unique_lock lock(s->mu_);
    s->write_locked();
    s->after_locked(lock);
  });
  return self;
}

// Needs mu_ held. stopped_ makes the shutdown run once, however many core calls follow the close.
void QuicConnection::settle_locked() {
  if (core_->closed() && !stopped_) {
    stopped_ = true;
    timer_.cancel();
    // Posted because the caller may be on another thread or inside the socket's own receive
    // handler; the captured pointer keeps the socket alive until then.
    asio::post(strand_, [sock = socket_] { sock->stop(); });
  }
  if (room_wanted_ && (core_->closed() || core_->datagram_bytes_queued() <= *room_wanted_)) {
    room_wanted_.reset();
    room_.notify_one();
  }
}

// Takes the lock held and returns with it released. The counter moves after the unlock, so that a
// woken waiter does not run straight into the mutex.
void QuicConnection::after_locked(std::unique_lock<std::mutex>& lock) {
  settle_locked();
  if (!core_->closed()) schedule_flush();
  const bool changed = core_->take_changed();
  lock.unlock();
  if (changed) changes_.first.modify([](std::uint64_t& v) { ++v; });
}

void QuicConnection::schedule_flush() {
  // Many operations share one posted flush: ten datagrams queued before it runs cause one post and
  // can leave in one batch.
  if (flush_posted_) return;
  flush_posted_ = true;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  asio::post(strand_, [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lock(s->mu_);
    // Cleared under the mutex before writing, so that work queued after this flush posts another.
    s->flush_posted_ = false;
    s->write_locked();
    s->arm_timer_locked();
    s->settle_locked();
    const bool changed = s->core_->take_changed();
    lock.unlock();
    if (changed) s->changes_.first.modify([](std::uint64_t& v) { ++v; });
  });
}

void QuicConnection::write_locked() {
  SocketSink sink(*socket_, remote_);
  core_->write(sink, now_ns());
}

void QuicConnection::on_datagram_in(const udp_endpoint& from, ByteView data) {
  std::unique_lock lock(mu_);
  if (core_->closed()) return;
  SocketSink sink(*socket_, remote_);
  core_->on_packet(from, data, sink, now_ns());
  // The socket hands over every datagram of a wake-up before the posted
  // flush runs, so one write answers (and acknowledges) the whole batch.
  if (!core_->closed()) schedule_flush();
  settle_locked();
  const bool changed = core_->take_changed();
  lock.unlock();
  if (changed) changes_.first.modify([](std::uint64_t& v) { ++v; });
}

void QuicConnection::on_socket_moved(const udp_endpoint& local) {
  std::unique_lock lock(mu_);
  if (core_->closed()) return;
  core_->move_local(local, now_ns());
  // Writes at once instead of waiting for the posted flush, so that packets leave from the new
  // address without delay.
  write_locked();
  arm_timer_locked();
  after_locked(lock);
}

void QuicConnection::on_timer() {
  std::unique_lock lock(mu_);
  // The wait has ended; with the flag still set, arm_timer_locked() could take it for a live timer
  // and arm nothing.
  timer_armed_ = false;
  if (core_->closed()) return;
  SocketSink sink(*socket_, remote_);
  core_->on_expiry(sink, now_ns());
  if (!core_->closed()) {
    write_locked();
    arm_timer_locked();
  }
  after_locked(lock);
}

void QuicConnection::arm_timer_locked() {
  const Timestamp expiry = core_->expiry();
  if (expiry == kNoExpiry) return;
  // Re-arming costs a system call per packet: keep an earlier timer, which
  // at worst fires early and is armed again then.
  if (timer_armed_ && armed_expiry_ <= expiry) return;
  // An expiry already past gives a zero wait. If the timer is armed for 50 ms and the core now
  // asks for 30 ms, expires_after() cancels the old wait, whose handler sees operation_aborted and
  // returns; had it asked for 80 ms, the check above would have kept the old one.
  const Timestamp now = now_ns();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_armed_ = true;
  armed_expiry_ = expiry;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto s = weak.lock()) s->on_timer();
  });
}

void QuicConnection::close_application_locked(std::uint64_t code, std::string_view reason) {
  SocketSink sink(*socket_, remote_);
  core_->close_application(code, reason, sink, now_ns());
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  locked([&] { close_application_locked(code, reason); });
}

std::optional<CloseInfo> QuicConnection::close_info() const {
  std::lock_guard lock(mu_);
  return core_->close_info();
}

asio::awaitable<void> QuicConnection::closed() {
  // Subscribed before the first check, so a close between the check and the wait still completes
  // changed().
  auto rx = subscribe();
  for (;;) {
    if (close_info()) co_return;
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<std::optional<std::string>> QuicConnection::handshake() {
  auto rx = subscribe();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The close is checked before the handshake flag: a connection that finished its handshake
      // and then ended reports the failure.
      if (const auto& close = core_->close_info())
        co_return close->kind == CloseInfo::Kind::PeerApplication
            ? fmt::format("closed by peer: {} {}", close->code, close->reason)
            : close->text;
      if (core_->handshake_done()) co_return std::nullopt;
    }
    if (!co_await rx.changed()) co_return std::string("connection dropped");
  }
}

std::string QuicConnection::alpn() const {
  std::lock_guard lock(mu_);
  return core_->alpn();
}

Result<std::array<std::uint8_t, 32>> QuicConnection::export_keying_material(std::string_view label) const {
  std::lock_guard lock(mu_);
  return core_->export_keying_material(label);
}

std::optional<std::size_t> QuicConnection::max_datagram_payload() const {
  std::lock_guard lock(mu_);
  return core_->max_datagram_payload();
}

QuicConnection::DatagramResult QuicConnection::queue_datagram(ByteView prefix, ByteView payload) {
  std::unique_lock lock(mu_);
  const auto r = core_->queue_datagram(prefix, payload);
  if (r == DatagramResult::Queued) schedule_flush();
  return r;
}

std::size_t QuicConnection::datagram_bytes_queued() const {
  std::lock_guard lock(mu_);
  return core_->datagram_bytes_queued();
}

asio::awaitable<void> QuicConnection::datagram_room(std::size_t limit) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (core_->closed() || core_->datagram_bytes_queued() <= limit) co_return;
      // With several waiters the smallest limit is kept: 8000 and then 4000 leaves 4000. A woken
      // sender checks its own limit again at the top of the loop.
      room_wanted_ = std::min(limit, room_wanted_.value_or(limit));
    }
    // A wake-up between the check and this wait is kept as a permit.
    auto woken = room_.notified();
    co_await std::move(woken);
  }
}

asio::awaitable<std::optional<Bytes>> QuicConnection::recv_datagram() {
  // Waits on the ring without taking mu_, so a pending receive does not hold up the core.
  auto r = co_await DatagramRing::pop(datagram_in_);
  co_return r;
}

QuicStatsSnapshot QuicConnection::stats() const {
  std::lock_guard lock(mu_);
  return core_->stats();
}

}  // namespace qel::transport::quic
