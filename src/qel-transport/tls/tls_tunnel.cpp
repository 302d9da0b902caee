/*
 * Gives callers their side of a TLS tunnel: payloads go into queues that the stream tasks empty,
 * and received datagrams come out of a ring those tasks fill. How the tunnel ended lives in one
 * shared state, where the first recorded reason is what later failures report. Closing and
 * finished are separate stages: closing stops new sends, finished releases whoever awaits
 * closed().
 */
#include "qel-transport/tls/tls_tunnel.hpp"

namespace qel::transport {

TlsTunnelState::TlsTunnelState(core::Clock& clock)
    : clock_(clock), closing_(core::make_watch(false).first), finished_(core::make_watch(false).first) {}

void TlsTunnelState::watch_datagram_out(std::shared_ptr<DatagramRing> ring) {
  {
    std::lock_guard lock(mu_);
    datagram_out_ = std::move(ring);
  }
  // Closing may have begun before the ring was stored, when set_close_reason found none to stop.
  if (closing()) stop_room_waits();
}

void TlsTunnelState::stop_room_waits() const {
  std::shared_ptr<DatagramRing> ring;
  {
    // The pointer is copied out so that stop_waits runs without mu_ held.
    std::lock_guard lock(mu_);
    ring = datagram_out_;
  }
  if (ring) ring->stop_waits();
}

void TlsTunnelState::set_close_reason(CloseReason reason) {
  {
    std::lock_guard lock(mu_);
    // After a PeerClose, the writer's later Loss "closed" changes nothing here.
    if (!reason_) reason_ = std::move(reason);
  }
  // Stored after the reason, so whoever sees closing() true also finds a reason in close_reason().
  closing_flag_.store(true, std::memory_order_release);
  closing_.send(true);
  stop_room_waits();
  wake_writer();
}

TransportError TlsTunnelState::close_reason() const {
  std::lock_guard lock(mu_);
  if (!reason_) return TransportError::connection_lost("connection closed");
  if (const auto* peer = std::get_if<PeerClose>(&*reason_)) return TransportError::closed_by_peer(peer->code, peer->detail);
  return TransportError::connection_lost(std::get<Loss>(*reason_).text);
}

void TlsTunnelState::set_finished() {
  finished_flag_.store(true, std::memory_order_release);
  finished_.send(true);
}

Result<void> TlsTunnel::send_datagram(ByteView payload) {
  if (payload.size() > kTlsMaxDatagram) return fail(TransportError::datagram_too_large());
  if (state_->closing()) return fail(state_->close_reason());
  switch (datagram_out_.try_send(payload, state_->clock().now())) {
    case core::TrySend::sent:
      return {};
    case core::TrySend::closed:
      return fail(state_->close_reason());
    case core::TrySend::full:
      // Dropped, and said so: the uplink counts it as a send error.
      return fail(TransportError::queue_full());
  }
  return {};
}

asio::awaitable<Result<Bytes>> TlsTunnel::recv_datagram() {
  auto item = co_await DatagramRing::pop(datagram_in_.shared());
  if (!item) co_return fail(state_->close_reason());
  co_return std::move(*item);
}

void TlsTunnel::close(core::CloseCode code, std::string_view reason) {
  OutgoingItem item = CloseItem{code, std::string(reason)};
  // With the queue full or gone this close item cannot reach the writer, so closing is set
  // directly and its code and reason are not sent.
  if (control_out_.try_send(std::move(item)) != core::TrySend::sent) state_->set_close_reason(Loss{"closed"});
  // A sender waiting for room must not wait for a writer that may be stuck
  // on the socket: the tunnel is ending.
  state_->stop_room_waits();
}

asio::awaitable<void> TlsTunnel::closed() {
  auto rx = state_->subscribe_finished();
  co_await rx.wait_for([](bool finished) { return finished; });
}

PathStats TlsTunnel::path_stats() const {
  PathStats s;
  s.bytes_sent = state_->bytes_written.load(std::memory_order_relaxed);
  s.bytes_received = state_->bytes_read.load(std::memory_order_relaxed);
  s.datagrams_sent = state_->datagrams_written.load(std::memory_order_relaxed);
  s.datagrams_received = state_->datagrams_read.load(std::memory_order_relaxed);
  return s;
}

}  // namespace qel::transport
