#pragma once
// A coroutine task whose failure is a crash of that task only: an exception
// escaping it writes "crash.txt" and the ERROR line (no box off the UI
// thread), and the task ends; the program goes on.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace qel::gui::shell {

// True when body ended normally. Cancellation is an ordinary end, not a
// failure, and passes through.
boost::asio::awaitable<bool> guarded_task(std::string name, boost::asio::awaitable<void> body);

}  // namespace qel::gui::shell
