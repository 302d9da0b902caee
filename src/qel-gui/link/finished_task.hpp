#pragma once
// Collecting the result of a task that has already finished, on the UI
// thread, without waiting: the join completes at once on a private
// io_context that lives for the call.

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-core/async/task.hpp"

namespace qel::gui {

// Only for a handle whose is_finished() is true.
template <class V>
Result<V> collect_finished(const core::JoinHandle<V>& handle) {
  boost::asio::io_context io;
  std::unique_ptr<Result<V>> out;
  boost::asio::co_spawn(
      io,
      [](core::JoinHandle<V> h, std::unique_ptr<Result<V>>& o) -> boost::asio::awaitable<void> {
        auto joining = h.join();
        o = std::make_unique<Result<V>>(co_await std::move(joining));
      }(handle, out),
      boost::asio::detached);
  io.run();
  if (!out) return fail("the task had not finished");
  return std::move(*out);
}

// A task that ended by an abort or an exception rather than with its own result.
inline bool ended_abnormally(const Error& e) { return e.is<core::TaskAborted>() || e.is<core::TaskFailed>(); }

}  // namespace qel::gui
