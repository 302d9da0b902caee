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
  // Waits for the result and takes it; a second take gets an error. A take
  // cancelled (or losing a race) leaves the result for the next one.
  static asio::awaitable<Result<T>> take(std::shared_ptr<Completion> self) {
    std::unique_ptr<Result<T>> out;
    auto ready = [&] { return self->result_.has_value() || self->taken_; };
    auto take = [&] {
      if (!self->result_) return;
      self->taken_ = true;
      out = std::make_unique<Result<T>>(std::move(*self->result_));
      self->result_.reset();
    };
    auto w = wait_to_take(self->mu_, self->waiters_, ready, take);
    co_await std::move(w);
    if (!out) co_return fail("the task's result was already taken");
    co_return std::move(*out);
  }
  // Waits for the result to be set, taking nothing.
  static asio::awaitable<void> wait(std::shared_ptr<Completion> self) {
    auto ready = [&] { return self->result_.has_value() || self->taken_; };
    auto take = [] {};
    auto w = wait_to_take(self->mu_, self->waiters_, ready, take);
    co_await std::move(w);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Result<T>> result_;
  bool taken_ = false;
  WaitList waiters_;
};

}  // namespace detail
}  // namespace qel::core
