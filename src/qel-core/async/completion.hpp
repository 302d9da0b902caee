#pragma once
// One result, set once by a producer on any thread and awaited by the task
// that wants it. Shared by join handles and the worker pool.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qel-core/async/wait_list.hpp"
#include "qel-core/error.hpp"

namespace qel::core {

// Typed roots of the errors a task's awaiter sees when the task did not
// deliver a result of its own.
struct TaskAborted {};  // aborted, or dropped before it ran
struct TaskFailed {};   // threw; the error text is the exception's

namespace detail {

template <class T>
class Completion {
 public:
  // First call wins; false if a result was already set.
  bool set(Result<T> r) {
    std::lock_guard lock(mu_);
    if (result_ || taken_) return false;
    result_.emplace(std::move(r));
    waiters_.wake_all();
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return result_.has_value() || taken_;
  }
  // Waits for the result and takes it; a second take gets an error.
  static asio::awaitable<Result<T>> take(std::shared_ptr<Completion> self) {
    co_await wait_on(self->mu_, self->waiters_, [&] { return self->result_.has_value() || self->taken_; });
    std::lock_guard lock(self->mu_);
    if (!self->result_) co_return fail("the task's result was already taken");
    self->taken_ = true;
    Result<T> r = std::move(*self->result_);
    self->result_.reset();
    co_return r;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Result<T>> result_;
  bool taken_ = false;
  WaitList waiters_;
};

}  // namespace detail
}  // namespace qel::core
