#pragma once
// Child tasks. spawn() starts an awaitable on its own strand and returns a
// JoinHandle: join() gives the task's result, with a thrown exception or an
// abort turned into an error value; abort() cancels the task. Dropping a
// JoinHandle detaches the task (it runs on and frees itself when done); a
// ScopedTask aborts it instead, for children that must not outlive their
// owner. race() runs two awaitables, keeps the first to finish and cancels
// the other; until_cancelled() runs one until a token is cancelled. Like any
// Asio object, a handle must not outlive its execution context.
//
// Coroutines that share an io_context run by several threads should run on a
// strand, as spawned tasks do: Asio's cancellation signals are not
// thread-safe, and race() emits one into its losing arm.

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/async/completion.hpp"
#include "qel-core/error.hpp"

namespace qel::core {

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

// What race() yields for an arm of type T (void arms yield std::monostate).
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class V>
struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  bool finished = false;             // used on the strand only
  std::atomic<bool> abort_requested{false};
  std::shared_ptr<Completion<V>> done = std::make_shared<Completion<V>>();
};

// The error an awaiter sees for a task that ended by an exception.
Error task_exception_error(std::exception_ptr e, bool aborted);

// co_spawn needs a default-constructible value; a pointer also keeps g++ 12
// from misreading the empty value it passes on failure as uninitialised.
template <class T, class V>
asio::awaitable<std::unique_ptr<Result<V>>> run_task(asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    co_return std::make_unique<Result<void>>();
  } else if constexpr (std::is_same_v<T, Result<V>>) {
    co_return std::make_unique<Result<V>>(co_await std::move(aw));
  } else {
    co_return std::make_unique<Result<V>>(co_await std::move(aw));
  }
}

template <class T>
asio::awaitable<std::unique_ptr<RaceValue<T>>> race_arm(asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    co_return std::make_unique<std::monostate>();
  } else {
    co_return std::make_unique<T>(co_await std::move(aw));
  }
}

}  // namespace detail

template <class V>
class JoinHandle {
 public:
  // Waits for the task: its value or error, TaskAborted if it was aborted
  // (and did not finish first), TaskFailed if it threw. Once only. Throws
  // boost::system::system_error(operation_aborted) if the awaiting coroutine
  // is cancelled; the task runs on.
  asio::awaitable<Result<V>> join() const { return detail::Completion<V>::take(st_->done); }

  // Cancels the task at its next suspension point. Thread-safe, idempotent;
  // no effect once the task finished.
  void abort() const {
    st_->abort_requested.store(true);
    asio::post(st_->strand, [st = st_] {
      if (!st->finished) st->signal.emit(asio::cancellation_type::all);
    });
  }
  bool is_finished() const { return st_->done->is_set(); }

 private:
  template <class T>
  friend JoinHandle<TaskValue<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> aw);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<V>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<V>> st_;
};

// Starts `aw` on a new strand of `ex`.
template <class T>
JoinHandle<TaskValue<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  using V = TaskValue<T>;
  auto st = std::make_shared<detail::TaskState<V>>(std::move(ex));
  asio::co_spawn(st->strand, detail::run_task<T, V>(std::move(aw)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e, std::unique_ptr<Result<V>> r) {
                   st->finished = true;
                   if (e) {
                     st->done->set(std::unexpected(detail::task_exception_error(e, st->abort_requested.load())));
                   } else {
                     st->done->set(std::move(*r));
                   }
                 }));
  return JoinHandle<V>(std::move(st));
}

template <class Context, class T>
  requires std::is_base_of_v<asio::execution_context, Context>
JoinHandle<TaskValue<T>> spawn(Context& ctx, asio::awaitable<T> aw) {
  return spawn(asio::any_io_executor(ctx.get_executor()), std::move(aw));
}

// A child task owned by one holder: aborted when the holder drops it.
template <class V>
class ScopedTask {
 public:
  explicit ScopedTask(JoinHandle<V> h) : handle_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      if (handle_) handle_->abort();
      handle_ = std::move(o.handle_);
      o.handle_.reset();
    }
    return *this;
  }
  ~ScopedTask() {
    if (handle_) handle_->abort();
  }
  asio::awaitable<Result<V>> join() const { return handle_->join(); }
  void abort() const { handle_->abort(); }
  bool is_finished() const { return handle_->is_finished(); }
  // Gives the task up without aborting it.
  JoinHandle<V> release() && {
    JoinHandle<V> h = std::move(*handle_);
    handle_.reset();
    return h;
  }

 private:
  std::optional<JoinHandle<V>> handle_;
};

// Runs both on the current executor; the first to finish wins and the other
// is cancelled and waited for. If the winner threw, race() rethrows it. A
// loser that finished before its cancellation took effect has its result
// dropped.
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using Out = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::race_arm(std::move(a)), asio::deferred),
                                                       asio::co_spawn(ex, detail::race_arm(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return Out(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

// Runs `aw` until `token` is cancelled: its value, or nothing if the token
// was cancelled first (`aw` is then cancelled and waited for).
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> until_cancelled(CancelToken token, asio::awaitable<T> aw) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await race(token.cancelled(), std::move(aw));
  if (r.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

}  // namespace qel::core
