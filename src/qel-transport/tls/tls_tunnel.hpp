#pragma once
// The TLS kind of a tunnel: the state shared by the tunnel, its stream's
// writer and reader tasks and the two control callables, and the queue ends
// the tunnel holds. The tasks themselves are in tls/tunnel_stream.cpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/datagram_ring.hpp"
#include "qel-transport/errors.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

// Capacities of the four queues between the tunnel and its stream tasks.
inline constexpr std::size_t kControlOutCapacity = 32;
inline constexpr std::size_t kDatagramOutCapacity = 512;
inline constexpr std::size_t kControlInCapacity = 32;
inline constexpr std::size_t kDatagramInCapacity = 1024;

// Why a TLS tunnel ended: the node's close frame, or a loss with a text.
struct PeerClose {
  core::CloseCode code;
  std::string detail;
};
struct Loss {
  std::string text;
};
using CloseReason = std::variant<PeerClose, Loss>;

class TlsTunnelState {
 public:
  explicit TlsTunnelState(core::Clock& clock);

  core::Clock& clock() const { return clock_; }

  // The ring the tunnel queues datagrams on: its room waits end with the
  // tunnel.
  void watch_datagram_out(std::shared_ptr<DatagramRing> ring);
  // Ends the room waits of the watched ring.
  void stop_room_waits() const;

  // Keeps the first reason recorded; sets closing every time; ends the room
  // waits.
  void set_close_reason(CloseReason reason);
  // ConnectionLost "connection closed" while nothing is recorded.
  TransportError close_reason() const;

  bool closing() const { return closing_flag_.load(std::memory_order_acquire); }
  bool finished() const { return finished_flag_.load(std::memory_order_acquire); }
  core::WatchReceiver<bool> subscribe_closing() const { return closing_.subscribe(); }
  core::WatchReceiver<bool> subscribe_finished() const { return finished_.subscribe(); }
  void set_finished();

  // Wakes the writer: an item was queued, a queue end went, or closing.
  void wake_writer() const { writer_wake_.notify_one(); }
  asio::awaitable<void> writer_woken() const { return writer_wake_.notified(); }

  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> datagrams_written{0};
  std::atomic<std::uint64_t> datagrams_read{0};

 private:
  core::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<CloseReason> reason_;
  std::shared_ptr<DatagramRing> datagram_out_;
  std::atomic<bool> closing_flag_{false};
  std::atomic<bool> finished_flag_{false};
  core::WatchSender<bool> closing_;
  core::WatchSender<bool> finished_;
  core::Notify writer_wake_;
};

// What the writer takes from control_out.
struct ControlItem {
  Bytes bytes;  // one encoded control message
};
struct CloseItem {
  core::CloseCode code;
  std::string reason;
};
using OutgoingItem = std::variant<ControlItem, CloseItem>;


// A queue sender that wakes the writer after each item and when it goes, so
// the writer needs no wait on several queues at once.
template <class T>
class WriterInlet {
 public:
  WriterInlet(core::QueueSender<T> tx, std::shared_ptr<TlsTunnelState> state)
      : tx_(std::move(tx)), state_(std::move(state)) {}
  WriterInlet(const WriterInlet&) = default;
  WriterInlet(WriterInlet&& o) noexcept : tx_(std::exchange(o.tx_, std::nullopt)), state_(std::move(o.state_)) {}
  WriterInlet& operator=(const WriterInlet&) = delete;
  WriterInlet& operator=(WriterInlet&&) = delete;
  ~WriterInlet() {
    if (!tx_) return;
    tx_.reset();
    state_->wake_writer();
  }

  core::TrySend try_send(T&& value) {
    auto r = tx_->try_send(std::move(value));
    if (r == core::TrySend::sent) state_->wake_writer();
    return r;
  }
  asio::awaitable<bool> send(T value) {
    bool sent = co_await tx_->send(std::move(value));
    if (sent) state_->wake_writer();
    co_return sent;
  }

 private:
  std::optional<core::QueueSender<T>> tx_;
  std::shared_ptr<TlsTunnelState> state_;
};

// The tunnel's end of datagram_out: each datagram is copied into a reused
// buffer with the time it was queued, then the writer is woken. Dropping it
// closes the ring and wakes the writer.
class DatagramInlet {
 public:
  DatagramInlet(DatagramRingEnd ring, std::shared_ptr<TlsTunnelState> state)
      : ring_(std::move(ring)), state_(std::move(state)) {
    state_->watch_datagram_out(ring_.shared());
  }
  DatagramInlet(DatagramInlet&&) noexcept = default;
  DatagramInlet& operator=(DatagramInlet&&) = delete;
  ~DatagramInlet() {
    if (!ring_) return;
    ring_ = DatagramRingEnd(nullptr);
    state_->wake_writer();
  }
  core::TrySend try_send(ByteView payload, core::Clock::SteadyTime queued_at) {
    auto r = ring_->push(payload, queued_at);
    if (r == core::TrySend::sent) state_->wake_writer();
    return r;
  }
  bool blocked() const { return ring_->blocks_sender(); }
  asio::awaitable<void> room() const { return DatagramRing::room(ring_.shared()); }

 private:
  DatagramRingEnd ring_;
  std::shared_ptr<TlsTunnelState> state_;
};

class TlsTunnel final : public Tunnel {
 public:
  TlsTunnel(SocketAddr node_address, std::shared_ptr<TlsTunnelState> state, WriterInlet<OutgoingItem> control_out,
            DatagramInlet datagram_out, DatagramRingEnd datagram_in, ChannelBinding channel_binding,
            ControlChannel control = {})
      : Tunnel(std::move(control)),
        node_address_(node_address),
        state_(std::move(state)),
        control_out_(std::move(control_out)),
        datagram_out_(std::move(datagram_out)),
        datagram_in_(std::move(datagram_in)),
        channel_binding_(channel_binding) {}

  const std::shared_ptr<TlsTunnelState>& state() const { return state_; }

  TransportKind transport() const override { return TransportKind::TlsTcp; }
  SocketAddr remote_address() const override { return node_address_; }
  std::optional<std::size_t> max_datagram_size() const override { return kTlsMaxDatagram; }
  // Never waits: a full queue is refused with QueueFull, and send_blocked
  // and send_room let the sender wait before it gets there.
  Result<void> send_datagram(ByteView payload) override;
  bool send_blocked() const override { return datagram_out_.blocked(); }
  asio::awaitable<void> send_room() override { return datagram_out_.room(); }
  asio::awaitable<Result<Bytes>> recv_datagram() override;
  std::optional<Bytes> try_recv_datagram() override { return datagram_in_->try_pop(); }
  // Takes back a buffer recv_datagram returned, for a later datagram.
  void recycle_datagram(Bytes buffer) override { datagram_in_->recycle(std::move(buffer)); }
  void close(core::CloseCode code, std::string_view reason) override;
  asio::awaitable<void> closed() override;
  PathStats path_stats() const override;
  Result<ChannelBinding> export_channel_binding() const override { return channel_binding_; }

 private:
  SocketAddr node_address_;
  std::shared_ptr<TlsTunnelState> state_;
  WriterInlet<OutgoingItem> control_out_;
  DatagramInlet datagram_out_;
  DatagramRingEnd datagram_in_;
  ChannelBinding channel_binding_;
};

}  // namespace qel::transport
