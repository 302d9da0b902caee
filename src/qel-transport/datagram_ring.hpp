#pragma once
// Bounded FIFO of datagrams that keeps its buffers: a push copies into a
// slot's buffer (or a recycled one), a pop hands the buffer out, and
// recycle() takes it back for a later push. So the datagram path makes no
// heap allocation per datagram once the buffers exist. One producer handle
// and one consumer handle; either going closes the ring, after which the
// consumer still drains what is queued. A producer that found the ring full
// can wait for room; it is woken once the ring drained to three quarters,
// so a steady sender wakes once per quarter ring, not once per datagram.
// Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/wait_list.hpp"
#include "qel-core/bytes.hpp"

namespace qel::transport {

// A growable FIFO on one circular array: steady pushing and popping never
// allocates (std::deque frees and allocates a block every few items).
template <class T>
class GrowRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return items_[head_]; }
  void push_back(T&& v) {
    if (count_ == items_.size()) grow();
    items_[(head_ + count_) & (items_.size() - 1)] = std::move(v);
    ++count_;
  }
  // The moved-out front.
  T pop_front() {
    T v = std::move(items_[head_]);
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
    return v;
  }
  void clear() {
    while (count_ > 0) (void)pop_front();
  }

 private:
  void grow() {
    std::vector<T> bigger(items_.empty() ? 16 : items_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(items_[(head_ + i) & (items_.size() - 1)]);
    items_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<T> items_;  // size a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Keeps up to `limit` spare buffers for reuse. Not synchronised.
class BufferPool {
 public:
  // Room for a datagram of a tunnel packet and its frame head.
  static constexpr std::size_t kReserve = 2048;
  explicit BufferPool(std::size_t limit) : limit_(limit) { spare_.reserve(limit); }
  // An empty buffer with room for `n` bytes.
  Bytes take(std::size_t n) {
    Bytes b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.clear();
    if (b.capacity() < n) b.reserve(std::max(n, kReserve));
    return b;
  }
  void give(Bytes b) {
    if (spare_.size() < limit_ && b.capacity() > 0) spare_.push_back(std::move(b));
  }
  std::size_t spare() const { return spare_.size(); }

 private:
  std::size_t limit_;
  std::vector<Bytes> spare_;
};

class DatagramRing {
 public:
  using Time = core::Clock::SteadyTime;
  struct Item {
    Bytes bytes;
    Time at{};
  };

  // Spare buffers are kept up to the capacity, at most 512.
  explicit DatagramRing(std::size_t capacity)
      : slots_(std::max<std::size_t>(capacity, 1)),
        resume_at_(slots_.size() - slots_.size() / 4),
        pool_(std::min<std::size_t>(slots_.size(), 512)) {}

  // Copies `data` in; full or closed leave the ring as it was.
  core::TrySend push(ByteView data, Time at = {}) {
    std::lock_guard lock(mu_);
    if (closed_) return core::TrySend::closed;
    if (count_ == slots_.size()) return core::TrySend::full;
    Item& slot = slots_[(head_ + count_) % slots_.size()];
    if (slot.bytes.capacity() < data.size()) {
      pool_.give(std::move(slot.bytes));
      slot.bytes = pool_.take(data.size());
    }
    slot.bytes.assign(data.begin(), data.end());
    slot.at = at;
    ++count_;
    data_.wake_one();
    return core::TrySend::sent;
  }

  // The oldest item, swapped with `out`: the buffer `out` held stays in the
  // ring for a later push.
  bool try_pop_swap(Item& out) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    std::swap(out, slots_[head_]);
    advance_locked();
    return true;
  }

  // The oldest datagram if one is queued; never waits.
  std::optional<Bytes> try_pop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    std::optional<Bytes> out(std::move(slots_[head_].bytes));
    advance_locked();
    return out;
  }

  // The oldest datagram; nothing once the ring is closed and drained.
  // Throws boost::system::system_error(operation_aborted) if cancelled.
  static boost::asio::awaitable<std::optional<Bytes>> pop(std::shared_ptr<DatagramRing> ring) {
    std::optional<Bytes> out;
    auto ready = [&] { return ring->closed_ || ring->count_ > 0; };
    auto take = [&] {
      if (ring->count_ == 0) return;
      out = std::move(ring->slots_[ring->head_].bytes);
      ring->advance_locked();
    };
    auto w = core::detail::wait_to_take(ring->mu_, ring->data_, ready, take);
    co_await std::move(w);
    co_return out;
  }

  // Completes at once when the ring has room, is closed or its waits were
  // stopped; otherwise once it drained to three quarters of its capacity,
  // was closed or had its waits stopped. Throws
  // boost::system::system_error(operation_aborted) if cancelled.
  static boost::asio::awaitable<void> room(std::shared_ptr<DatagramRing> ring) {
    if (!ring->blocks_sender()) co_return;
    auto ready = [&] { return ring->closed_ || ring->waits_stopped_ || ring->count_ <= ring->resume_at_; };
    auto nothing = [] {};
    auto w = core::detail::wait_to_take(ring->mu_, ring->room_, ready, nothing);
    co_await std::move(w);
  }

  // Whether a push would be refused as full now and a room wait would park.
  bool blocks_sender() const {
    std::lock_guard lock(mu_);
    return !closed_ && !waits_stopped_ && count_ == slots_.size();
  }

  // The producer's side is ending: room waits end now and park no more,
  // while pushes and pops go on as before.
  void stop_waits() {
    std::lock_guard lock(mu_);
    waits_stopped_ = true;
    room_.wake_all();
  }

  // A buffer handed out by pop(), for reuse.
  void recycle(Bytes b) {
    std::lock_guard lock(mu_);
    pool_.give(std::move(b));
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    data_.wake_all();
    room_.wake_all();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::size_t capacity() const { return slots_.size(); }
  std::size_t spare() const {
    std::lock_guard lock(mu_);
    return pool_.spare();
  }

 private:
  void advance_locked() {
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == resume_at_) room_.wake_all();
  }

  mutable std::mutex mu_;
  std::vector<Item> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t resume_at_;
  bool closed_ = false;
  bool waits_stopped_ = false;
  BufferPool pool_;
  core::detail::WaitList data_;
  core::detail::WaitList room_;
};

// One end of a ring; dropping it closes the ring.
class DatagramRingEnd {
 public:
  explicit DatagramRingEnd(std::shared_ptr<DatagramRing> ring) : ring_(std::move(ring)) {}
  DatagramRingEnd(DatagramRingEnd&&) noexcept = default;
  DatagramRingEnd& operator=(DatagramRingEnd&& o) noexcept {
    DatagramRingEnd old(std::move(*this));
    ring_ = std::move(o.ring_);
    return *this;
  }
  ~DatagramRingEnd() {
    if (ring_) ring_->close();
  }
  DatagramRing* operator->() const { return ring_.get(); }
  DatagramRing& operator*() const { return *ring_; }
  const std::shared_ptr<DatagramRing>& shared() const { return ring_; }
  explicit operator bool() const { return ring_ != nullptr; }

 private:
  std::shared_ptr<DatagramRing> ring_;
};

// The producer and the consumer end of a new ring.
inline std::pair<DatagramRingEnd, DatagramRingEnd> make_datagram_ring(std::size_t capacity) {
  auto ring = std::make_shared<DatagramRing>(capacity);
  return {DatagramRingEnd(ring), DatagramRingEnd(ring)};
}

}  // namespace qel::transport
