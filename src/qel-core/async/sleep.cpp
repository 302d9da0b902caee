/*
 * Both sleeps end in sleep_until, which parks a wait node on a manual clock's sleeper list or
 * awaits a steady timer for other clocks. On the manual path the clock's wake and a cancellation
 * complete the same node, and the first one decides the result.
 */
#include "qel-core/async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qel-core/async/wait_list.hpp"

namespace qel::core {
namespace {

class NodeSleeper final : public Sleeper {
 public:
  explicit NodeSleeper(std::shared_ptr<detail::WaitNode> n) : node_(std::move(n)) {}
  void wake() override { node_->complete({}); }
  // Also false after a cancellation, since that completes the node too.
  bool pending() const override { return !node_->done(); }

 private:
  std::shared_ptr<detail::WaitNode> node_;
};

asio::awaitable<void> manual_sleep(ManualClock& clock, Clock::SteadyTime deadline) {
  if (deadline <= clock.now()) co_return;
  auto install = [&clock, deadline](const std::shared_ptr<detail::WaitNode>& node, asio::cancellation_slot& slot) {
    detail::cancel_on(slot, node);
    clock.add_sleeper(deadline, std::make_shared<NodeSleeper>(node));
  };
  auto sleep = detail::suspend(install);
  // Thrown to match the timer path, where use_awaitable turns an error into an exception.
  if (auto ec = co_await std::move(sleep)) throw boost::system::system_error(ec);
}

}  // namespace

asio::awaitable<void> sleep_until(Clock& clock, Clock::SteadyTime deadline) {
  if (auto* manual = clock.manual()) {
    co_await manual_sleep(*manual, deadline);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Not a coroutine: the deadline counts from this call, not from the co_await. A negative duration
// counts as zero.
asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d) {
  auto now = clock.now();
  // Saturates: "sleep for ever" must not wrap into the past.
  auto deadline = d >= Clock::SteadyTime::max() - now ? Clock::SteadyTime::max() : now + std::max(d, Clock::Duration::zero());
  return sleep_until(clock, deadline);
}

}  // namespace qel::core
