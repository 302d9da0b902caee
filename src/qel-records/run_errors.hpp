#pragma once
// Small error values and helpers of a run: the control plane's end of a
// session as a typed error, the command line's "no node" error, owned
// copies of fixed texts, and waiting for a change of a run's watch.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-records/wire_error.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-core/error.hpp"

namespace qel::records {

// An error whose typed root is the SessionEnd, shown with its text.
Error session_end_error(SessionEnd end);

Error no_node_error();

std::string owned_message(std::string_view text);

// Waits for a value newer than the one the receiver last saw (then seen);
// fails when every sender is gone and nothing new is left.
template <class T>
boost::asio::awaitable<Result<void>> watch_changed(core::WatchReceiver<T>& receiver) {
  auto waiting = receiver.changed();
  bool changed = co_await std::move(waiting);
  if (!changed) co_return fail("the watch is closed");
  co_return Result<void>{};
}

}  // namespace qel::records
