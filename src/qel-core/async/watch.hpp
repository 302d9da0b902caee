#pragma once
// Watch channel: one current value with a version counter. Receivers see the
// latest value, never a backlog; `changed()` wakes on a version newer than the
// one the receiver last saw. Closed by close() or when the last sender goes;
// receivers still get the last value, then `changed()` returns false.
// Thread-safe: senders and receivers may live on different threads and
// executors. A single receiver object belongs to one task at a time; it may
// be moved (or dropped) while that task waits on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qel-core/async/sender_handle.hpp"
#include "qel-core/async/wait_list.hpp"

namespace qel::core {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  void close_locked() {
    closed = true;
    waiters.wake_all();
  }
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t senders = 0;
  WaitList waiters;
};
// The last version a receiver saw. Held apart from the receiver object, so a
// wait in progress keeps it while the receiver moves. Guarded by the state's mutex.
struct WatchCursor {
  std::uint64_t seen;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  // Replaces the value, bumps the version and wakes the receivers. Ignored
  // once the channel is closed.
  void send(T value) {
    modify([&value](T& v) { v = std::move(value); });
  }
  // Edits the value in place under the channel's lock, then as send().
  template <class F>
  void modify(F&& f) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    std::forward<F>(f)(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }
  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  void close() {
    std::lock_guard lock(st_->mu);
    st_->close_locked();
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  detail::SenderHandle<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy has seen what this one has, and goes on on its own.
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), cur_(std::make_shared<detail::WatchCursor>(o.seen())) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(cur_, o.cur_);
    return *this;
  }

  // The current value; marks it seen.
  T get() const {
    std::lock_guard lock(st_->mu);
    cur_->seen = st_->version;
    return st_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }
  // A value newer than the last one seen is waiting.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != cur_->seen;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  // Waits for a value newer than the last one seen and marks it seen: true
  // when there is one, false when the channel is closed and nothing is new.
  asio::awaitable<bool> changed() { return changed_on(st_, cur_); }

  // The first value (current one included) for which `pred` holds, marked
  // seen; nothing if the channel closes first. `pred` runs under the lock.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    return wait_for_on(st_, cur_, std::move(pred));
  }

 private:
  using State = detail::WatchState<T>;
  using Cursor = detail::WatchCursor;
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<State> st, std::uint64_t seen)
      : st_(std::move(st)), cur_(std::make_shared<Cursor>(seen)) {}
  std::uint64_t seen() const {
    std::lock_guard lock(st_->mu);
    return cur_->seen;
  }

  static asio::awaitable<bool> changed_on(std::shared_ptr<State> st, std::shared_ptr<Cursor> cur) {
    bool fresh = false;
    auto ready = [&] { return st->version != cur->seen || st->closed; };
    auto take = [&] {
      fresh = st->version != cur->seen;
      cur->seen = st->version;
    };
    auto w = detail::wait_to_take(st->mu, st->waiters, ready, take);
    co_await std::move(w);
    co_return fresh;
  }

  template <class Pred>
  static asio::awaitable<std::optional<T>> wait_for_on(std::shared_ptr<State> st, std::shared_ptr<Cursor> cur, Pred pred) {
    std::unique_ptr<T> found;
    // Values that do not match are passed over (marked seen) as they come;
    // a match is marked seen only by the wait that returns it.
    auto ready = [&] {
      if (pred(std::as_const(st->value))) return true;
      cur->seen = st->version;
      return st->closed;
    };
    auto take = [&] {
      if (!pred(std::as_const(st->value))) return;
      cur->seen = st->version;
      found = std::make_unique<T>(st->value);
    };
    auto w = detail::wait_to_take(st->mu, st->waiters, ready, take);
    co_await std::move(w);
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Cursor> cur_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return WatchReceiver<T>(st_.shared(), st_->version);
}

// A channel holding `initial` at version 0; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  WatchReceiver<T> rx(st, 0);
  return {std::move(tx), std::move(rx)};
}

}  // namespace qel::core
