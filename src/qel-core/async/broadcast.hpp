#pragma once
// Broadcast: every receiver gets every value sent after it subscribed, up to
// `capacity` values behind the newest. A receiver that falls further behind
// gets BroadcastLagged with the number of values it missed, then continues
// with the oldest value still kept. Closed when the last sender goes;
// receivers drain what is kept, then get BroadcastClosed. Thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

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

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;    // the newest values, at most `capacity`
  std::uint64_t head = 0;  // sequence number of buffer.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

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
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() { detail::attach_sender(*st_); }
  void detach() {
    if (st_) detail::detach_sender(*st_);
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  // A copy continues from the same place.
  BroadcastReceiver(const BroadcastReceiver& o) : st_(o.st_), next_(o.next_) { attach(); }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  // The next value, a lag report, or closed.
  asio::awaitable<BroadcastRecv<T>> recv() {
    auto st = st_;
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      co_await detail::wait_on(st->mu, st->waiters, [&] { return next_ < st->tail() || st->closed; });
    }
  }

  // As recv(), or nothing when no value is waiting and the channel is open.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(st_->mu);
    if (next_ < st_->head) {
      auto missed = st_->head - next_;
      next_ = st_->head;
      return BroadcastRecv<T>(std::in_place_index<1>, BroadcastLagged{missed});
    }
    if (next_ < st_->tail()) {
      auto& v = st_->buffer[static_cast<std::size_t>(next_ - st_->head)];
      ++next_;
      return BroadcastRecv<T>(std::in_place_index<0>, v);
    }
    if (st_->closed) return BroadcastRecv<T>(std::in_place_index<2>);
    return std::nullopt;
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  // Called with the state's lock held.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {
    ++st_->receivers;
  }
  void attach() {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return BroadcastReceiver<T>(st_, st_->tail());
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
