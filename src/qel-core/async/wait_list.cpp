#include "qel-core/async/wait_list.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qel-core/async/io_strand.hpp"
#include "qel-core/async/race.hpp"

namespace qel::core::detail {
namespace {

// Every wait parked in one execution context. Holds them weakly (their lists
// own them) and destroys the ones still parked when the context shuts down.
class WaitRegistry final : public asio::detail::execution_context_service_base<WaitRegistry> {
 public:
  // The strands' service is made first so it shuts down after this one: a
  // wake let through before the gate closed still finds its strand open.
  explicit WaitRegistry(asio::execution_context& ctx) : execution_context_service_base(ctx) {
    (void)asio::use_service<asio::detail::strand_executor_service>(ctx);
  }

  void add(const std::shared_ptr<WaitNode>& node) {
    node->set_gate(gate_);
    std::lock_guard lock(mu_);
    if (nodes_.size() >= purge_at_) {
      std::erase_if(nodes_, [](const std::weak_ptr<WaitNode>& w) {
        auto n = w.lock();
        return !n || n->done();
      });
      purge_at_ = std::max<std::size_t>(64, nodes_.size() * 2);
    }
    nodes_.push_back(node);
  }

  void shutdown() override {
    // Wakes from threads outside the context (a signal watcher, a worker
    // thread) end before the context goes; later ones find the gate shut.
    gate_->close();
    // Destroying a waiter may run destructors that wake or park others.
    for (;;) {
      std::vector<std::weak_ptr<WaitNode>> nodes;
      {
        std::lock_guard lock(mu_);
        nodes.swap(nodes_);
      }
      auto adopted = gate_->take_adopted(false);
      if (nodes.empty() && adopted.empty()) break;
      for (auto& w : nodes)
        if (auto n = w.lock()) n->abandon();
      for (auto& n : adopted) n->abandon();
    }
    for (auto& n : gate_->take_adopted(true)) n->abandon();
  }

 private:
  std::shared_ptr<ContextGate> gate_ = std::make_shared<ContextGate>();
  std::mutex mu_;
  std::vector<std::weak_ptr<WaitNode>> nodes_;
  std::size_t purge_at_ = 64;
};

// A never-blocking, work-tracking strand executor held inline: what a wait on
// a task's strand resumes through, with no allocation. The resume is marked
// a continuation of the waker: woken from a thread that runs the same
// io_context, the waiter is queued on that thread rather than on the shared
// queue with another thread woken for it, so a packet handed from task to
// task stays on the thread that read it.
using StrandResumer = std::decay_t<decltype(asio::prefer(
    asio::require(std::declval<const IoStrand&>(), asio::execution::blocking.never,
                  asio::execution::relationship.continuation),
    asio::execution::outstanding_work.tracked))>;

template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
  // The waiter's executor as a resume needs it: never running the waiter
  // inline, and counting as work while the wait is parked, as a pending
  // Asio operation does. Made once here, so the resume itself goes straight
  // to execute instead of deriving both properties again. A waiter on a
  // task's strand (also inside a race arm, which runs on its race's strand)
  // gets the strand's own type; any other executor the type-erased form,
  // whose derivations allocate.
  using Resumer = std::decay_t<decltype(asio::prefer(
      asio::require(std::declval<const Executor&>(), asio::execution::blocking.never),
      asio::execution::outstanding_work.tracked))>;
  explicit HandlerNode(Handler h) {
    const auto ex = asio::get_associated_executor(h, asio::system_executor());
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
      // Held here: the strand sits inside the executor object, not behind it.
      const auto plain = plain_executor(ex);
      if (const auto* strand = plain.template target<IoStrand>()) {
        strand_.emplace(asio::prefer(asio::require(*strand, asio::execution::blocking.never,
                                                   asio::execution::relationship.continuation),
                                     asio::execution::outstanding_work.tracked));
      }
    }
    if (!strand_)
      resumer_.emplace(asio::prefer(asio::require(ex, asio::execution::blocking.never),
                                    asio::execution::outstanding_work.tracked));
    handler_.emplace(std::move(h));
  }

 protected:
  void resume(WaitNode::ErrorCode ec) override {
    auto run = [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); };
    handler_.reset();
    if (strand_) execute_once(strand_, std::move(run));
    else execute_once(resumer_, std::move(run));
  }
  void drop() override {
    handler_.reset();
    resumer_.reset();
    strand_.reset();
  }

 private:
  // The executor is let go before the waiter runs: its work count must not
  // outlive the wait.
  template <class Ex, class F>
  static void execute_once(std::optional<Ex>& slot, F&& f) {
    auto ex = std::move(*slot);
    slot.reset();
    ex.execute(std::forward<F>(f));
  }

  std::optional<StrandResumer> strand_;
  std::optional<Resumer> resumer_;
  std::optional<Handler> handler_;
};

}  // namespace

bool ContextGate::enter() noexcept {
  if ((state_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) return true;
  leave();
  return false;
}

void ContextGate::leave() noexcept {
  if (state_.fetch_sub(1, std::memory_order_acq_rel) != (kClosed | 1)) return;
  std::lock_guard lock(mu_);
  ended_.notify_all();
}

void ContextGate::close() {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return (state_.load(std::memory_order_acquire) & ~kClosed) == 0; });
}

void ContextGate::adopt(std::shared_ptr<WaitNode> node) {
  std::lock_guard lock(mu_);
  if (!finished_) adopted_.push_back(std::move(node));
}

std::vector<std::shared_ptr<WaitNode>> ContextGate::take_adopted(bool last) {
  std::lock_guard lock(mu_);
  if (last) finished_ = true;
  return std::exchange(adopted_, {});
}

bool WaitNode::complete(ErrorCode ec) {
  if (done()) return false;
  // The context is ending: its shutdown destroys this waiter, not the waker.
  if (gate_ && !gate_->enter()) {
    gate_->adopt(shared_from_this());
    return false;
  }
  struct Leave {
    ContextGate* gate;
    ~Leave() {
      if (gate) gate->leave();
    }
  } leave{gate_.get()};
  if (done_.exchange(true, std::memory_order_acq_rel)) return false;
  resume(ec);
  return true;
}

void WaitNode::abandon() {
  if (done_.exchange(true, std::memory_order_acq_rel)) return;
  drop();
}

void WaitList::push(std::shared_ptr<WaitNode> node) {
  if (nodes_.size() >= purge_at_) {
    std::erase_if(nodes_, [](const auto& n) { return n->done(); });
    purge_at_ = std::max<std::size_t>(16, nodes_.size() * 2);
  }
  nodes_.push_back(std::move(node));
}

bool WaitList::wake_one() {
  while (!nodes_.empty()) {
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    if (node->complete({})) return true;
  }
  return false;
}

void WaitList::wake_all() {
  auto nodes = std::exchange(nodes_, {});
  for (auto& n : nodes) n->complete({});
}

std::size_t WaitList::live() const {
  std::size_t n = 0;
  for (const auto& node : nodes_) n += node->done() ? 0 : 1;
  return n;
}

void cancel_on(asio::cancellation_slot& slot, const std::shared_ptr<WaitNode>& node) {
  if (slot.is_connected()) {
    slot.assign([node](asio::cancellation_type) { node->complete(asio::error::operation_aborted); });
  }
}

namespace {
// The operation that parks on a new node. Not a coroutine itself, so the
// toolkit's wait awaits it without a coroutine frame of its own.
auto park_on_node(Install install) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [install](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, asio::system_executor());
        auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
        using Node = HandlerNode<decltype(handler)>;
        auto node = std::allocate_shared<Node>(asio::recycling_allocator<Node>(), std::move(handler));
        registry.add(node);
        install(node, slot);
      },
      token);
}
}  // namespace

asio::awaitable<WaitNode::ErrorCode> suspend(Install install) {
  auto op = park_on_node(install);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

namespace {
// Ends a parked wait with timed_out when a manual clock reaches its deadline.
class DeadlineSleeper final : public Sleeper {
 public:
  explicit DeadlineSleeper(std::shared_ptr<WaitNode> n) : node_(std::move(n)) {}
  void wake() override { node_->complete(asio::error::timed_out); }
  bool pending() const override { return !node_->done(); }

 private:
  std::shared_ptr<WaitNode> node_;
};

// Both waits: `clock` null is no deadline.
asio::awaitable<bool> wait_core(std::mutex& mu, WaitList& list, Clock* clock, Clock::SteadyTime deadline,
                                FnRef<bool()> ready, FnRef<void()> take, FnRef<void()> leave) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto* manual = clock ? clock->manual() : nullptr;
  // One timer for the whole wait; each park adds a wait on it. A wait left
  // pending after a wake only finds its node done.
  std::optional<asio::steady_timer> timer;
  bool woken = false;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (cs.cancelled() != asio::cancellation_type::none) {
        if (woken) leave();
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (ready()) {
        take();
        co_return true;
      }
      if (clock && clock->now() >= deadline) {
        if (woken) leave();
        co_return false;
      }
    }
    if (clock && !manual && !timer) timer.emplace(co_await asio::this_coro::executor, deadline);
    auto park = [&](const std::shared_ptr<WaitNode>& node, asio::cancellation_slot& slot) {
      {
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          node->complete({});
          return;
        }
        cancel_on(slot, node);
        list.push(node);
      }
      if (manual) {
        manual->add_sleeper(deadline, std::make_shared<DeadlineSleeper>(node));
      } else if (timer) {
        timer->async_wait([node](boost::system::error_code ec) {
          if (!ec) node->complete(asio::error::timed_out);
        });
      }
    };
    auto parked = park_on_node(park);
    auto [ec] = co_await std::move(parked);
    if (ec == asio::error::timed_out) {
      woken = false;
      continue;  // a permit that came with the deadline is still taken above
    }
    woken = !ec;
    if (ec && cs.cancelled() == asio::cancellation_type::none) throw boost::system::system_error(ec);
  }
}

}  // namespace

asio::awaitable<bool> wait_to_take(std::mutex& mu, WaitList& list, FnRef<bool()> ready, FnRef<void()> take,
                                   FnRef<void()> leave) {
  return wait_core(mu, list, nullptr, {}, ready, take, leave);
}

asio::awaitable<bool> wait_to_take_until(std::mutex& mu, WaitList& list, Clock& clock, Clock::SteadyTime deadline,
                                         FnRef<bool()> ready, FnRef<void()> take, FnRef<void()> leave) {
  return wait_core(mu, list, &clock, deadline, ready, take, leave);
}

asio::awaitable<void> wait_to_take(std::mutex& mu, WaitList& list, FnRef<bool()> ready, FnRef<void()> take) {
  auto nothing = [] {};
  auto w = wait_to_take(mu, list, ready, take, nothing);
  co_await std::move(w);
}

}  // namespace qel::core::detail
