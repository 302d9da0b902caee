#pragma once
// Suspended waits shared by the async primitives.
//
// A wait is readiness-based: whoever makes a value available (a send, a
// permit, a new version) only wakes the waiter; the waiter takes the value
// itself, in its own coroutine, after it resumes and only if it has not been
// cancelled meanwhile. So a wait cancelled by a race it lost, or by an abort,
// leaves the value where it was for the next taker (as one case of Go's
// select proceeds and the others take nothing).
//
// A parked wait belongs to its execution context: when the context shuts
// down (an io_context is destroyed), every wait still parked there is
// destroyed unrun, like Asio's own pending operations, so the RAII state of
// the parked coroutine is released.
//
// Owners guard a WaitList with their own mutex; a cancelled wait only marks
// its node, and the list drops dead nodes lazily, so the cancellation path
// never touches the owner's state (which may already be gone).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "qel-core/async/clock.hpp"

namespace qel::core {
namespace asio = boost::asio;
}

namespace qel::core::detail {

// A non-owning reference to a callable, so the wait machinery is compiled
// once instead of per lambda. It does not extend the callable's life: name
// the lambdas a wait uses, as locals of the coroutine that awaits it.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// What a context's end and the wakes of its waiters from other threads
// agree on: the end waits for the wakes in progress, and a wake after it
// touches nothing of the context, which may be freed by then.
class WaitNode;
class ContextGate {
 public:
  bool enter() noexcept;
  void leave() noexcept;
  // Shuts the gate and waits until no wake is in progress.
  void close();
  // A waiter woken after the gate shut: the context's shutdown destroys it,
  // on its own thread, even when the waker held the last reference.
  void adopt(std::shared_ptr<WaitNode> node);
  // What was adopted since the last call; `last` marks the shutdown over
  // (every waiter is done by then, so none is adopted after).
  std::vector<std::shared_ptr<WaitNode>> take_adopted(bool last);

 private:
  static constexpr std::uint32_t kClosed = 1u << 31;
  std::atomic<std::uint32_t> state_{0};  // kClosed | wakes in progress
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<WaitNode>> adopted_;
  bool finished_ = false;
};

// One parked wait. The waiter's resumption lives in the node itself (one
// block, from Asio's per-thread recycling allocator), so a park allocates
// nothing once the thread's cache holds a block.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  using ErrorCode = boost::system::error_code;
  virtual ~WaitNode() = default;

  // Completes the wait with `ec` unless it already completed, or its
  // context has ended: the waiter is resumed on its own executor (never
  // inline, so no lock of ours is held when user code runs). True if this
  // call did it.
  bool complete(ErrorCode ec);
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The context is shutting down: destroys the waiter unrun.
  void abandon();
  // Set once, by the context's registry, when the wait parks.
  void set_gate(std::shared_ptr<ContextGate> gate) { gate_ = std::move(gate); }

 protected:
  // Each runs at most once, and only one of them.
  virtual void resume(ErrorCode ec) = 0;
  virtual void drop() = 0;

 private:
  std::atomic<bool> done_{false};
  std::shared_ptr<ContextGate> gate_;
};

// Pending waits in arrival order. Not synchronised: the owner's mutex guards it.
class WaitList {
 public:
  void push(std::shared_ptr<WaitNode> node);
  // Wakes the oldest live wait; false if there was none.
  bool wake_one();
  void wake_all();
  std::size_t live() const;

 private:
  std::deque<std::shared_ptr<WaitNode>> nodes_;
  std::size_t purge_at_ = 16;
};

// The completion handler for coroutines the toolkit spawns, which report
// their ends themselves. Unlike asio::detached it has no executor, so
// co_spawn keeps none with the cancellation handler it installs in our
// signal: a signal that outlives its context then holds nothing of it, and
// an emit reaches the coroutine at once.
struct Unreported {
  void operator()(std::exception_ptr) const {}
};

// Makes `node` complete with operation_aborted when `slot` fires.
void cancel_on(asio::cancellation_slot& slot, const std::shared_ptr<WaitNode>& node);

// Suspends the calling coroutine on a new node, which `install` gets with the
// operation's cancellation slot and stores where its waker finds it (or
// completes at once). Returns the code the node completed with. The node is
// registered with the coroutine's execution context, which destroys it unrun
// on shutdown.
using Install = FnRef<void(const std::shared_ptr<WaitNode>&, asio::cancellation_slot&)>;
asio::awaitable<WaitNode::ErrorCode> suspend(Install install);

// The toolkit's one wait. Under `mu`: when `ready()` holds and the calling
// coroutine is not cancelled, runs `take()` and returns true; otherwise parks on
// `list` until woken, then checks again. When the coroutine is cancelled it
// throws boost::system::system_error(operation_aborted), having taken
// nothing; if it had been woken, it first runs `leave()` under `mu` (a list
// woken one waiter at a time passes the wake on there).
asio::awaitable<bool> wait_to_take(std::mutex& mu, WaitList& list, FnRef<bool()> ready, FnRef<void()> take,
                                   FnRef<void()> leave);
asio::awaitable<void> wait_to_take(std::mutex& mu, WaitList& list, FnRef<bool()> ready, FnRef<void()> take);

// The same wait bounded by `deadline` on `clock`: true once it took, false
// when the deadline came first (having taken nothing). One parked node serves
// both the wake and the deadline, so waiting for "a wake or a time" costs no
// second coroutine and allocates nothing once the thread's caches are warm.
asio::awaitable<bool> wait_to_take_until(std::mutex& mu, WaitList& list, Clock& clock, Clock::SteadyTime deadline,
                                         FnRef<bool()> ready, FnRef<void()> take, FnRef<void()> leave);

}  // namespace qel::core::detail
