#pragma once
// Broadcast: every receiver gets every value sent after it subscribed, up to
// `capacity` values behind the newest. A receiver that falls further behind
// gets BroadcastLagged with the number of values it missed, then continues
// with the oldest value still kept. Closed when the last sender goes;
// receivers drain what is kept, then get BroadcastClosed. Thread-safe. A
// receiver may be moved (or dropped) while a task waits on it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "qel-core/async/sender_handle.hpp"
#include "qel-core/async/wait_list.hpp"

namespace qel::core {

struct BroadcastLagged {
  std::uint64_t missed;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};
struct BroadcastClosed {
  friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};
template <class T>
using BroadcastRecv = std::variant<T, BroadcastLagged, BroadcastClosed>;

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::uint64_t tail() const { return head + buffer.size(); }
  void close_locked() {
    closed = true;
    waiters.wake_all();
  }

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;    // the newest values, at most `capacity`
  std::uint64_t head = 0;  // sequence number of buffer.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;
};
// The next sequence number a receiver reads, held apart from the receiver
// object so a wait in progress keeps it while the receiver moves. Guarded by
// the state's mutex.
struct BroadcastCursor {
  std::uint64_t next;
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  // Sends to every current receiver; returns how many there are (with none,
  // the value is dropped).
  std::size_t send(T value) {
    std::lock_guard lock(st_->mu);
    if (st_->receivers == 0) return 0;
    st_->buffer.push_back(std::move(value));
    if (st_->buffer.size() > st_->capacity) {
      st_->buffer.pop_front();
      ++st_->head;
    }
    st_->waiters.wake_all();
    return st_->receivers;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  detail::SenderHandle<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  // A copy continues from the same place.
  BroadcastReceiver(const BroadcastReceiver& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    cur_ = std::make_shared<Cursor>(o.cur_->next);
    ++st_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(cur_, o.cur_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  // The next value, a lag report, or closed.
  asio::awaitable<BroadcastRecv<T>> recv() { return recv_on(st_, cur_); }

  // As recv(), or nothing when no value is waiting and the channel is open.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!ready(*st_, *cur_)) return std::nullopt;
    return take(*st_, *cur_);
  }

 private:
  using State = detail::BroadcastState<T>;
  using Cursor = detail::BroadcastCursor;
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  // Called with the state's lock held.
  BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next)
      : st_(std::move(st)), cur_(std::make_shared<Cursor>(next)) {
    ++st_->receivers;
  }

  static bool ready(const State& st, const Cursor& cur) { return cur.next < st.tail() || st.closed; }
  // Called with the lock held, when ready().
  static BroadcastRecv<T> take(State& st, Cursor& cur) {
    if (cur.next < st.head) {
      auto missed = st.head - cur.next;
      cur.next = st.head;
      return BroadcastRecv<T>(std::in_place_index<1>, BroadcastLagged{missed});
    }
    if (cur.next < st.tail()) {
      auto& v = st.buffer[static_cast<std::size_t>(cur.next - st.head)];
      ++cur.next;
      return BroadcastRecv<T>(std::in_place_index<0>, v);
    }
    return BroadcastRecv<T>(std::in_place_index<2>);
  }

  static asio::awaitable<BroadcastRecv<T>> recv_on(std::shared_ptr<State> st, std::shared_ptr<Cursor> cur) {
    std::unique_ptr<BroadcastRecv<T>> out;
    auto is_ready = [&] { return ready(*st, *cur); };
    auto do_take = [&] { out = std::make_unique<BroadcastRecv<T>>(take(*st, *cur)); };
    auto w = detail::wait_to_take(st->mu, st->waiters, is_ready, do_take);
    co_await std::move(w);
    co_return std::move(*out);
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Cursor> cur_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return BroadcastReceiver<T>(st_.shared(), st_->tail());
}

// `capacity` (at least 1) is how far a receiver may fall behind.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  std::unique_lock lock(st->mu);
  BroadcastReceiver<T> rx(st, 0);
  lock.unlock();
  return {std::move(tx), std::move(rx)};
}

}  // namespace qel::core
