#pragma once
// Suspended waits shared by the async primitives. A wait is completed exactly
// once, either by its owner's wake or by the waiter's own cancellation,
// whichever claims it first, and it always resumes on the waiter's executor
// (never inline, so no lock of ours is held when user code runs).
//
// Owners guard a WaitList with their own mutex; a cancelled wait only marks
// its node, and the list drops dead nodes lazily, so the cancellation path
// never touches the owner's state (which may already be gone).

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qel::core {
namespace asio = boost::asio;
}

namespace qel::core::detail {

class WaitNode {
 public:
  using ErrorCode = boost::system::error_code;

  // Takes the handler of an Asio operation; keeps its executor busy (as any
  // pending Asio operation does) until the node completes.
  template <class Handler>
  static std::shared_ptr<WaitNode> make(Handler&& handler) {
    auto node = std::make_shared<WaitNode>(Private{});
    node->complete_ = std::make_unique<Completer<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    return node;
  }

  // Completes the wait with `ec` unless it already completed; true if this
  // call did it.
  bool complete(ErrorCode ec) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    auto c = std::move(complete_);
    c->finish(ec);
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

  struct Private {};
  explicit WaitNode(Private) {}

 private:
  struct CompleterBase {
    virtual ~CompleterBase() = default;
    virtual void finish(ErrorCode ec) = 0;
  };
  template <class Handler>
  struct Completer final : CompleterBase {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    explicit Completer(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler, asio::system_executor()))) {}
    void finish(ErrorCode ec) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      work.reset();
    }
    Handler handler;
    asio::executor_work_guard<Executor> work;
  };

  std::atomic<bool> done_{false};
  std::unique_ptr<CompleterBase> complete_;
};

// Pending waits in arrival order. Not synchronised: the owner's mutex guards it.
class WaitList {
 public:
  void push(std::shared_ptr<WaitNode> node) {
    if (nodes_.size() >= purge_at_) {
      std::erase_if(nodes_, [](const auto& n) { return n->done(); });
      purge_at_ = std::max<std::size_t>(16, nodes_.size() * 2);
    }
    nodes_.push_back(std::move(node));
  }
  // Wakes the oldest live wait; false if there was none.
  bool wake_one() {
    while (!nodes_.empty()) {
      auto node = std::move(nodes_.front());
      nodes_.pop_front();
      if (node->complete({})) return true;
    }
    return false;
  }
  void wake_all() {
    auto nodes = std::exchange(nodes_, {});
    for (auto& n : nodes) n->complete({});
  }
  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& node : nodes_) n += node->done() ? 0 : 1;
    return n;
  }

 private:
  std::deque<std::shared_ptr<WaitNode>> nodes_;
  std::size_t purge_at_ = 16;
};

// Makes `node` complete with operation_aborted when the operation's
// cancellation slot fires.
template <class Slot>
void cancel_on(Slot& slot, const std::shared_ptr<WaitNode>& node) {
  if (slot.is_connected()) {
    slot.assign([node](asio::cancellation_type) { node->complete(asio::error::operation_aborted); });
  }
}

// Suspends the calling coroutine until `list` wakes it. `ready` is checked
// under `mu` first (it may consume what it finds, such as a permit); when it
// holds, the coroutine goes on without suspending. Throws
// boost::system::system_error(operation_aborted) when the coroutine is
// cancelled, like every Asio operation awaited with use_awaitable.
template <class Ready>
asio::awaitable<void> wait_on(std::mutex& mu, WaitList& list, Ready ready) {
  {
    std::lock_guard lock(mu);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&mu, &list, &ready](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto node = WaitNode::make(std::move(handler));
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          node->complete({});
          return;
        }
        cancel_on(slot, node);
        list.push(std::move(node));
      },
      asio::use_awaitable);
}

// Sender counting shared by the channels: the last sender to go closes the
// channel and wakes its waiters. State has `mu`, `senders`, `closed` and
// `waiters`.
template <class State>
void attach_sender(State& st) {
  std::lock_guard lock(st.mu);
  ++st.senders;
}
template <class State>
void detach_sender(State& st) {
  std::lock_guard lock(st.mu);
  if (--st.senders == 0) {
    st.closed = true;
    st.waiters.wake_all();
  }
}

}  // namespace qel::core::detail
