#include "qel-core/async/notify.hpp"

#include <cstdint>
#include <mutex>

#include "qel-core/async/wait_list.hpp"

namespace qel::core {
namespace detail {
// A notify_one() that finds a waiter hands it a permit (`handed`); one that
// finds none stores at most one (`stored`). A woken waiter takes its permit
// when it resumes; whoever comes first may take it, and a waiter that finds
// none waits again. notify_waiters() bumps `round`, which every waiter that
// began before it sees.
struct NotifyState {
  std::mutex mu;
  std::size_t handed = 0;
  bool stored = false;
  std::uint64_t round = 0;
  WaitList waiters;
};
}  // namespace detail

namespace {
// What a waiter does with the state, for both forms of the wait.
struct NotifyWaiter {
  detail::NotifyState& st;
  std::uint64_t round;
  explicit NotifyWaiter(detail::NotifyState& s) : st(s) {
    std::lock_guard lock(st.mu);
    round = st.round;
  }
  bool ready() const { return st.round != round || st.handed > 0 || st.stored; }
  void take() {
    if (st.round != round) return;  // woken by notify_waiters(): nothing to take
    if (st.handed > 0) --st.handed;
    else st.stored = false;
  }
  // A waiter woken and cancelled before it resumed passes a handed permit on,
  // or stores it when nobody else waits.
  void leave() {
    if (st.handed == 0 || st.waiters.wake_one()) return;
    --st.handed;
    st.stored = true;
  }
};

asio::awaitable<void> wait_notified(std::shared_ptr<detail::NotifyState> st) {
  NotifyWaiter w(*st);
  auto ready = [&] { return w.ready(); };
  auto take = [&] { w.take(); };
  auto leave = [&] { w.leave(); };
  auto wait = detail::wait_to_take(st->mu, st->waiters, ready, take, leave);
  co_await std::move(wait);
}

asio::awaitable<bool> wait_notified_until(std::shared_ptr<detail::NotifyState> st, Clock& clock,
                                          Clock::SteadyTime deadline) {
  NotifyWaiter w(*st);
  auto ready = [&] { return w.ready(); };
  auto take = [&] { w.take(); };
  auto leave = [&] { w.leave(); };
  auto wait = detail::wait_to_take_until(st->mu, st->waiters, clock, deadline, ready, take, leave);
  co_return co_await std::move(wait);
}
}  // namespace

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(st_->mu);
  if (st_->waiters.wake_one()) ++st_->handed;
  else st_->stored = true;
}

void Notify::notify_waiters() const {
  std::lock_guard lock(st_->mu);
  ++st_->round;
  st_->waiters.wake_all();
}

asio::awaitable<void> Notify::notified() const { return wait_notified(st_); }

asio::awaitable<bool> Notify::notified_until(Clock& clock, Clock::SteadyTime deadline) const {
  return wait_notified_until(st_, clock, deadline);
}

}  // namespace qel::core
