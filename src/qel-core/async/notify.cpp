#include "qel-core/async/notify.hpp"

#include <mutex>

#include "qel-core/async/wait_list.hpp"

namespace qel::core {
namespace detail {
struct NotifyState {
  std::mutex mu;
  bool permit = false;
  WaitList waiters;
};
}  // namespace detail

namespace {
asio::awaitable<void> wait_notified(std::shared_ptr<detail::NotifyState> st) {
  co_await detail::wait_on(st->mu, st->waiters, [&st] { return std::exchange(st->permit, false); });
}
}  // namespace

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(st_->mu);
  if (!st_->waiters.wake_one()) st_->permit = true;
}

void Notify::notify_waiters() const {
  std::lock_guard lock(st_->mu);
  st_->waiters.wake_all();
}

asio::awaitable<void> Notify::notified() const { return wait_notified(st_); }

}  // namespace qel::core
