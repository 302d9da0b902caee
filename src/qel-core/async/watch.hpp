#pragma once
// Watch channel: one current value with a version counter. Receivers see the
// latest value, never a backlog; `changed()` wakes on a version newer than the
// one the receiver last saw. Closed by close() or when the last sender goes;
// receivers still get the last value, then `changed()` returns false.
// Thread-safe: senders and receivers may live on different threads and
// executors. A single receiver object belongs to one task at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qel-core/async/wait_list.hpp"

namespace qel::core {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t senders = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : st_(o.st_) { attach(); }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() { detach(); }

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
    st_->closed = true;
    st_->waiters.wake_all();
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() { detail::attach_sender(*st_); }
  void detach() {
    if (st_) detail::detach_sender(*st_);
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; marks it seen.
  T get() const {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mu);
    return st_->version;
  }
  // A value newer than the last one seen is waiting.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

  // Waits for a value newer than the last one seen and marks it seen: true
  // when there is one, false when the channel is closed and nothing is new.
  asio::awaitable<bool> changed() {
    auto st = st_;
    co_await detail::wait_on(st->mu, st->waiters, [&] { return st->version != seen_ || st->closed; });
    std::lock_guard lock(st->mu);
    if (st->version == seen_) co_return false;
    seen_ = st->version;
    co_return true;
  }

  // The first value (current one included) for which `pred` holds, marked
  // seen; nothing if the channel closes first. `pred` runs under the lock.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        seen_ = st->version;
        if (pred(std::as_const(st->value))) co_return st->value;
        if (st->closed) co_return std::nullopt;
      }
      co_await detail::wait_on(st->mu, st->waiters, [&] { return st->version != seen_ || st->closed; });
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  mutable std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  return WatchReceiver<T>(st_, st_->version);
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
