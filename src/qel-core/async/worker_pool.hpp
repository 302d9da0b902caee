#pragma once
// Blocking work off the async threads. run() queues a blocking function on a
// pool thread and resumes the awaiting task with its result. A function that
// throws, or that never runs because the pool stopped first, reaches the
// awaiter as an error (TaskFailed / TaskAborted), never as a hang.
//
// A function that has started cannot be interrupted: if the awaiting task is
// cancelled, it stops waiting at once and the function runs to its end on
// its own (it owns what it captured by value; capture nothing by reference
// that the awaiting task may free).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel-core/async/completion.hpp"
#include "qel-core/async/task.hpp"  // TaskValue
#include "qel-core/async/thread_start.hpp"

namespace qel::core {

class WorkerPool {
 public:
  // The pool, or the system's refusal of one of its threads (those
  // already started are stopped first). The only way to make one: a
  // refused thread is never an exception.
  static Result<std::unique_ptr<WorkerPool>> start(std::size_t threads, const ThreadSpawner& spawn = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // As stop().
  ~WorkerPool();

  // Queues `f()` for a pool thread at once (not when awaited). Yields its value, or its error if it
  // returns a Result. Throws boost::system::system_error(operation_aborted)
  // if the awaiting coroutine is cancelled.
  template <class F>
  auto run(F f) -> asio::awaitable<Result<TaskValue<std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    using V = TaskValue<R>;
    auto done = std::make_shared<detail::Completion<V>>();
    submit(Job<F, R, V>(std::move(f), done));
    return detail::Completion<V>::take(std::move(done));
  }

  // Lets running functions finish, fails queued ones with TaskAborted and
  // joins the threads. Later run() calls fail the same way. Called from one
  // of the pool's own functions, it joins the other threads and lets the
  // calling one end by itself once its function returns (it no longer
  // touches the pool, which may be gone by then).
  void stop();

 private:
  template <class F, class R, class V>
  class Job {
   public:
    Job(F f, std::shared_ptr<detail::Completion<V>> done) : f_(std::move(f)), done_(std::move(done)) {}
    Job(Job&& o) noexcept : f_(std::move(o.f_)), done_(std::move(o.done_)) {}
    Job& operator=(Job&&) = delete;
    // A job destroyed unrun (the pool stopped) must still answer its awaiter.
    ~Job() {
      if (done_) done_->set(std::unexpected(Error::typed(TaskAborted{}, "the blocking task was cancelled before it ran")));
    }
    void operator()() {
      auto done = std::move(done_);
      try {
        if constexpr (std::is_void_v<R>) {
          f_();
          done->set(Result<void>{});
        } else if constexpr (std::is_same_v<R, Result<V>>) {
          done->set(f_());
        } else {
          done->set(Result<V>(f_()));
        }
      } catch (...) {
        done->set(std::unexpected(detail::task_exception_error(std::current_exception(), false)));
      }
    }

   private:
    F f_;
    std::shared_ptr<detail::Completion<V>> done_;
  };

  // What the threads use: shared with them, so a thread left to end by
  // itself outlives the pool safely.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
  };

  struct Unstarted {};
  explicit WorkerPool(Unstarted) {}
  // Starts the threads; on a refusal those started are stopped again.
  Result<void> launch(std::size_t threads, const ThreadSpawner& spawn);
  void submit(std::move_only_function<void()> job);
  static void work(const std::shared_ptr<Shared>& sh);

  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
};

}  // namespace qel::core
