/*
 * Awaits a task's body and turns an escaping exception into a failure report under the task's name
 * and a false result.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/shell/task_guard.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "qel-gui/shell/crash_record.hpp"

namespace qel::gui::shell {

boost::asio::awaitable<bool> guarded_task(std::string name, boost::asio::awaitable<void> body) {
  try {
    co_await std::move(body);
    co_return true;
  } catch (const boost::system::system_error& e) {
    // Rethrown so that cancellation reaches the awaiting coroutine and is not recorded as a crash.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    report_failure(fmt::format("{}: {}", name, current_exception_text()));
  } catch (...) {
    report_failure(fmt::format("{}: {}", name, current_exception_text()));
  }
  co_return false;
}

}  // namespace qel::gui::shell
