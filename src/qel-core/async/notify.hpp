#pragma once
// Notify: wakes waiting tasks without carrying a value. notify_one() wakes
// the oldest waiter or, with none waiting, stores one permit that the next
// notified() takes at once (permits do not pile up). notify_waiters() wakes
// everyone waiting now and stores nothing. Copies share the same state.
// Thread-safe.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"

namespace qel::core {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  void notify_one() const;
  void notify_waiters() const;
  // Throws boost::system::system_error(operation_aborted) when the awaiting
  // coroutine is cancelled; a cancelled wait takes no permit.
  boost::asio::awaitable<void> notified() const;
  // Waits for a permit until `deadline` on `clock`: true if it took one,
  // false if the deadline came first. Cancellation as for notified().
  boost::asio::awaitable<bool> notified_until(Clock& clock, Clock::SteadyTime deadline) const;

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace qel::core
