#include "qel-core/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "qel-core/async/io_strand.hpp"

namespace qel::core::detail {
TaskControl::TaskControl(asio::any_io_executor ex) : strand_(strand_for(ex)) {}

void TaskControl::start(const std::shared_ptr<TaskControl>& self, asio::awaitable<void> body) {
  asio::any_io_executor strand = self->strand_;
  // The handler keeps the signal as long as the coroutine lives.
  struct KeepSignal {
    std::shared_ptr<asio::cancellation_signal> signal;
    void operator()(std::exception_ptr) const {}
  };
  auto slot = self->signal_->slot();
  asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(slot, KeepSignal{self->signal_}));
}

void TaskControl::abort(const std::shared_ptr<TaskControl>& self) {
  self->abort_requested_.store(true);
  std::lock_guard lock(self->mu_);
  if (!self->strand_) return;
  asio::post(self->strand_, [self] {
    if (!self->finished_) self->signal_->emit(asio::cancellation_type::all);
  });
}

void TaskControl::ended() {
  finished_ = true;
  signal_.reset();
  std::lock_guard lock(mu_);
  strand_ = asio::any_io_executor();
}

Error task_exception_error(std::exception_ptr e, bool aborted) {
  if (aborted) return Error::typed(TaskAborted{}, "the task was aborted");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::typed(TaskFailed{}, x.what());
  } catch (...) {
    return Error::typed(TaskFailed{}, "the task threw an unknown exception");
  }
}

Error task_context_gone_error() { return Error::typed(TaskAborted{}, "the task's context shut down before it ended"); }

Error empty_handle_error() { return Error::typed(TaskAborted{}, "no task: the handle was moved from"); }

}  // namespace qel::core::detail

namespace qel::core {

// Work started from a task's strand shares that strand: it is serialised
// with the task as a strand nested in the task's would be, without the
// nested strand's type-erased, allocating inner executor.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  auto ex = detail::plain_executor(executor);
  if (ex.target<detail::IoStrand>()) return ex;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(std::move(ex));
}

}  // namespace qel::core
