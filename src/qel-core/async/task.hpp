#pragma once
// Child tasks. spawn() starts an awaitable on a strand and returns a
// JoinHandle: join() gives the task's result, with a thrown exception or an
// abort turned into an error value; abort() cancels the task; stop() aborts
// it and waits until it has ended. Dropping a JoinHandle detaches the task
// (it runs on and frees itself when done); a ScopedTask aborts it instead,
// for children that must not outlive their owner. A moved-from handle is
// empty: dropping or aborting it does nothing. A handle may outlive its
// execution context: a task whose context shut down before it ended is
// aborted.
//
// An owner whose child uses the owner's members stops the child before they
// go: `co_await child.stop()`. Dropping a ScopedTask only requests the abort;
// the child unwinds later, on its own strand.
//
// race() and until_cancelled() are in race.hpp, included here.
//
// Coroutines that share an io_context run by several threads should run on a
// strand, as spawned tasks do: Asio's cancellation signals are not
// thread-safe, and race() emits one into its losing arm.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/async/completion.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/error.hpp"

namespace qel::core {

// The strand for work that must run serialised with `ex`: `ex` itself when
// it already is a task's strand (a race arm's executor counts as its
// race's), else a new strand of `ex`. Tasks spawned on it share it.
asio::any_io_executor strand_for(const asio::any_io_executor& ex);

namespace detail {
template <class T>
struct TaskValue {
  using type = T;
};
template <class U>
struct TaskValue<std::expected<U, Error>> {
  using type = U;
};
}  // namespace detail

// What join() yields a value of: T, or U for a task returning Result<U>.
template <class T>
using TaskValue = typename detail::TaskValue<T>::type;

namespace detail {

// The part of a task's state that does not depend on its value type.
class TaskControl {
 public:
  explicit TaskControl(asio::any_io_executor ex);
  // Runs `body` on the task's strand.
  static void start(const std::shared_ptr<TaskControl>& self, asio::awaitable<void> body);
  // Requests cancellation on the task's strand, unless it has ended.
  static void abort(const std::shared_ptr<TaskControl>& self);
  // On the strand, as the task ends (or its context shuts down): the strand
  // is let go, so a handle that outlives the context holds nothing of it.
  void ended();
  bool abort_requested() const { return abort_requested_.load(); }

 private:
  std::mutex mu_;
  asio::any_io_executor strand_;  // the task's strand, until it ends; guarded by mu_
  // Shared with the task's completion handler, as co_spawn keeps the strand
  // in it: it goes with the task, not with the handles. Used on the strand.
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  bool finished_ = false;  // used on the strand only
  std::atomic<bool> abort_requested_{false};
};

template <class V>
struct TaskState : TaskControl {
  explicit TaskState(asio::any_io_executor ex) : TaskControl(std::move(ex)) {}
  std::shared_ptr<Completion<V>> done = std::make_shared<Completion<V>>();
};

// The error an awaiter sees for a task that ended by an exception.
Error task_exception_error(std::exception_ptr e, bool aborted);
Error task_context_gone_error();
Error empty_handle_error();

// Ends the task as aborted if its frame is destroyed unrun (its context shut
// down); a no-op after a result was set.
template <class V>
struct TaskEnd {
  std::shared_ptr<TaskState<V>> st;
  ~TaskEnd() {
    st->done->set(std::unexpected(task_context_gone_error()));
    st->ended();
  }
};

template <class T, class V>
asio::awaitable<void> run_task(asio::awaitable<T> aw, std::shared_ptr<TaskState<V>> st) {
  TaskEnd<V> end{st};
  // A pointer: g++ 12 misreads an empty optional here as uninitialised.
  std::unique_ptr<Result<V>> r;
  try {
    // Scoped, so the task's frame and what it holds are gone before the
    // result is published: stop() returns only after its RAII state ran.
    auto body = std::move(aw);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      r = std::make_unique<Result<V>>();
    } else {
      r = std::make_unique<Result<V>>(co_await std::move(body));
    }
  } catch (...) {
    r = std::make_unique<Result<V>>(std::unexpected(task_exception_error(std::current_exception(), st->abort_requested())));
  }
  st->done->set(std::move(*r));
}

}  // namespace detail

template <class V>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = default;
  JoinHandle& operator=(const JoinHandle&) = default;

  // Waits for the task: its value or error, TaskAborted if it was aborted
  // (and did not finish first), TaskFailed if it threw. Once only. Throws
  // boost::system::system_error(operation_aborted) if the awaiting coroutine
  // is cancelled; the task runs on.
  asio::awaitable<Result<V>> join() const {
    if (!st_) return empty_join();
    return detail::Completion<V>::take(st_->done);
  }

  // Cancels the task at its next suspension point. Thread-safe, idempotent;
  // no effect once the task finished.
  void abort() const {
    if (st_ && !st_->done->is_set()) detail::TaskControl::abort(st_);
  }
  // Aborts the task and waits until it has ended, its RAII state released;
  // its result stays for join(). Throws
  // boost::system::system_error(operation_aborted) if the awaiting coroutine
  // is cancelled; the task still ends on its own.
  asio::awaitable<void> stop() const {
    abort();
    if (!st_) return nothing();
    return detail::Completion<V>::wait(st_->done);
  }
  bool is_finished() const { return !st_ || st_->done->is_set(); }
  // Moved from.
  bool empty() const { return st_ == nullptr; }

 private:
  template <class T>
  friend JoinHandle<TaskValue<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> aw);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<V>> st) : st_(std::move(st)) {}
  static asio::awaitable<Result<V>> empty_join() { co_return std::unexpected(detail::empty_handle_error()); }
  static asio::awaitable<void> nothing() { co_return; }
  std::shared_ptr<detail::TaskState<V>> st_;
};

// Starts `aw` on a new strand of `ex`, or on `ex` itself when that is
// already a task's strand: a child started from its parent's executor is
// serialised with the parent either way.
template <class T>
JoinHandle<TaskValue<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  using V = TaskValue<T>;
  auto st = std::make_shared<detail::TaskState<V>>(detail::plain_executor(ex));
  detail::TaskControl::start(st, detail::run_task<T, V>(std::move(aw), st));
  return JoinHandle<V>(std::move(st));
}

template <class Context, class T>
  requires std::is_base_of_v<asio::execution_context, Context>
JoinHandle<TaskValue<T>> spawn(Context& ctx, asio::awaitable<T> aw) {
  return spawn(asio::any_io_executor(ctx.get_executor()), std::move(aw));
}

// A child task owned by one holder: aborted when the holder drops it or
// assigns another over it. Owners whose child uses their members
// `co_await stop()` before those go.
template <class V>
class ScopedTask {
 public:
  explicit ScopedTask(JoinHandle<V> h) : handle_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;  // the source is left empty
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }

  asio::awaitable<Result<V>> join() const { return handle_.join(); }
  void abort() const { handle_.abort(); }
  asio::awaitable<void> stop() const { return handle_.stop(); }
  bool is_finished() const { return handle_.is_finished(); }
  bool empty() const { return handle_.empty(); }
  // Gives the task up without aborting it; this one is left empty.
  JoinHandle<V> release() && { return std::move(handle_); }

 private:
  JoinHandle<V> handle_;
};

}  // namespace qel::core
