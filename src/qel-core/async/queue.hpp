#pragma once
// Bounded multi-producer, single-consumer queue. send() waits while the
// queue is full; try_send() fails at once. The queue closes when the receiver
// closes it or goes, when a sender calls close(), or when the last sender
// goes; after that sends fail, and the receiver drains what is queued before
// recv() returns nothing. Thread-safe.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qel-core/async/sender_handle.hpp"
#include "qel-core/async/wait_list.hpp"

namespace qel::core {

enum class TrySend { sent, full, closed };

template <class T>
class QueueReceiver;

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  void close_locked() {
    closed = true;
    space.wake_all();
    data.wake_all();
  }
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
  WaitList space;  // senders waiting for room
  WaitList data;   // the receiver waiting for an item
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  // Queues `value`, waiting for room; false if the queue is (or becomes)
  // closed first, and the value is dropped. Throws
  // boost::system::system_error(operation_aborted) if the coroutine is
  // cancelled while waiting; nothing is queued then.
  asio::awaitable<bool> send(T value) { return send_on(st_.shared(), std::move(value)); }

  // Queues `value` if there is room; on failure `value` is left as it was.
  TrySend try_send(T&& value) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return TrySend::closed;
    if (st_->items.size() >= st_->capacity) return TrySend::full;
    push(*st_, std::move(value));
    return TrySend::sent;
  }
  TrySend try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Closes the queue for every sender; what is queued can still be received.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

 private:
  using State = detail::QueueState<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<State> st) : st_(std::move(st)) {}
  static void push(State& st, T&& value) {
    st.items.push_back(std::move(value));
    st.data.wake_one();
    // A woken sender whose room was taken by try_send waits again, so room
    // left over is passed on here.
    if (st.items.size() < st.capacity) st.space.wake_one();
  }
  static asio::awaitable<bool> send_on(std::shared_ptr<State> st, T value) {
    bool sent = false;
    auto ready = [&] { return st->closed || st->items.size() < st->capacity; };
    auto take = [&] {
      if (st->closed) return;
      push(*st, std::move(value));
      sent = true;
    };
    // A sender woken for room it no longer uses passes the room on.
    auto leave = [&] {
      if (!st->closed && st->items.size() < st->capacity) st->space.wake_one();
    };
    auto w = detail::wait_to_take(st->mu, st->space, ready, take, leave);
    co_await std::move(w);
    co_return sent;
  }
  detail::SenderHandle<State> st_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    QueueReceiver old(std::move(*this));
    st_ = std::move(o.st_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  // Closes the queue and drops what is still in it.
  ~QueueReceiver() {
    if (!st_) return;
    std::deque<T> dropped;
    std::lock_guard lock(st_->mu);
    st_->close_locked();
    dropped.swap(st_->items);
  }

  // The oldest item; nothing once the queue is closed and drained. Throws
  // boost::system::system_error(operation_aborted) if the coroutine is
  // cancelled while waiting.
  asio::awaitable<std::optional<T>> recv() { return recv_on(st_); }
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    return pop(*st_);
  }
  // Senders fail from now on; queued items can still be received.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  static std::optional<T> pop(detail::QueueState<T>& st) {
    std::optional<T> v(std::move(st.items.front()));
    st.items.pop_front();
    st.space.wake_one();
    return v;
  }
  static asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::QueueState<T>> st) {
    std::optional<T> out;
    auto ready = [&] { return st->closed || !st->items.empty(); };
    auto take = [&] {
      if (!st->items.empty()) out = pop(*st);
    };
    auto w = detail::wait_to_take(st->mu, st->data, ready, take);
    co_await std::move(w);
    co_return out;
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

// `capacity` is at least 1.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  QueueSender<T> tx(st);
  QueueReceiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace qel::core
