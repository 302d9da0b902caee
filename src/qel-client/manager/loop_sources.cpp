/*
 * Feeds and drains the event sources of a control loop. A reader task queues each result and then
 * notifies, so whoever wakes finds the value already there; wait_woken does the sleeping and
 * first_ready picks a source.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/loop_sources.hpp"

#include "qel-core/async/random.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"

namespace qel::client {

boost::asio::awaitable<void> read_control(transport::ControlChannel& control, core::QueueSender<Received> tx,
                                          core::Notify wake, std::uint64_t limit) {
  for (;;) {
    auto receiving = control.recv(limit);
    Received r = co_await std::move(receiving);
    // Worked out before the move below, after which r no longer tells whether it was the end or an
    // error.
    const bool last = !r || !*r;
    auto sending = tx.send(std::move(r));
    if (!co_await std::move(sending)) co_return;
    wake.notify_one();
    if (last) co_return;
  }
}

boost::asio::awaitable<void> stop_children(std::vector<core::JoinHandle<void>>& children) {
  // All are signalled before the first join, so they wind down side by side instead of one after
  // another.
  for (auto& c : children) c.abort();
  for (auto& c : children) {
    auto joining = c.join();
    (void)co_await std::move(joining);
  }
  children.clear();
}

std::optional<std::size_t> first_ready(core::RandomSource& random, std::size_t count,
                                       const std::function<bool(std::size_t)>& ready) {
  if (count == 0) return std::nullopt;
  const auto start = static_cast<std::size_t>(random.uniform(0, count - 1));
  for (std::size_t k = 0; k < count; ++k) {
    // With 3 sources and a start of 2 the order is 2, 0, 1.
    const std::size_t source = (start + k) % count;
    if (ready(source)) return source;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> wait_woken(const core::Notify& wake, core::Clock& clock, core::Clock::SteadyTime until) {
  auto woken = wake.notified_until(clock, until);
  (void)co_await std::move(woken);
}

}  // namespace qel::client
